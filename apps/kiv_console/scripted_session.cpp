/*
 * Reads lines from a descriptor in chunks and runs each complete one through the console, waiting
 * on the input and the signal descriptor together so that a stop signal ends the session even
 * while no input arrives. RunScriptedSession keeps the bytes after the last line end until more
 * arrive, passes each full line to RunLine, which handles exit lines and stop outcomes, and runs
 * an unterminated last line at end of input. A line over the limit is dropped along with the rest
 * of it up to the next line end, and it marks the session failed.
 */
#include "scripted_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console_signals.h"
#include "kiv_logger.h"

namespace tarn::kiv {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
// A longer line is refused rather than held in memory without bound.
constexpr size_t kMaxLineBytes = 1024 * 1024;

// Runs one complete line; false when it asks the session to end, with why.
bool RunLine(CliSession& session, const std::string& line, bool& failed, SessionEnd& end)
{
    if (IsExitLine(line)) {
        end = SessionEnd::EXIT_LINE;
        return false;
    }
    const LineOutcome outcome = RunConsoleLine(session, line, WriteStdout);
    // failed only ever goes from false to true here, so one failing line marks the whole session
    // even when later lines succeed.
    failed = failed || outcome.failed;
    if (outcome.stop) {
        end = SessionEnd::SIGNAL;
        return false;
    }
    return true;
}

bool WaitForInput(int fd, SessionEnd& end)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {ConsoleSignals::Fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            KIV_SVC_LOG(KIV_LOG_ERROR, "Waiting for console input failed, errno:" << errno << ".");
            end = SessionEnd::END_OF_INPUT;
            return false;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int signal = ConsoleSignals::Take();
            if (IsStopSignal(signal)) {
                KIV_SVC_LOG(KIV_LOG_INFO, "Console input stopped by signal " << signal << ".");
                end = SessionEnd::SIGNAL;
                return false;
            }
        }
        // Any event on the input counts, including hang-up or error; the read that follows then
        // returns 0 or fails, and the session ends.
        if (fds[0].revents != 0) {
            return true;
        }
    }
}
}  // namespace

SessionEnd RunScriptedSession(int fd, CliSession& session, bool& failed)
{
    std::string pending;
    bool skippingLongLine = false;
    SessionEnd end = SessionEnd::END_OF_INPUT;
    char chunk[kReadChunk];
    for (;;) {
        if (!WaitForInput(fd, end)) {
            return end;
        }
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        // EAGAIN covers a non-blocking descriptor whose data was gone by the time of the read; the
        // loop waits again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(got));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            // The first line end after an oversized line closes that line's skipped tail, which is
            // dropped rather than run as a line of its own.
            if (skippingLongLine) {
                skippingLongLine = false;
            } else if (!RunLine(session, line, failed, end)) {
                return end;
            }
        }
        if (pending.size() > kMaxLineBytes) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Console line longer than " << kMaxLineBytes << " bytes skipped.");
            pending.clear();
            skippingLongLine = true;
            failed = true;
        }
    }
    // An unterminated tail of an oversized line is not run either.
    if (!pending.empty() && !skippingLongLine && !RunLine(session, pending, failed, end)) {
        return end;
    }
    return SessionEnd::END_OF_INPUT;
}

}  // namespace tarn::kiv
