/*
 * Runs one console line at a time while still reacting to signals. The line runs on a worker
 * thread that raises an eventfd when it returns, and the calling thread polls that eventfd
 * together with the ConsoleSignals pipe. Ctrl-C cancels the session's line. A stop signal cancels
 * every agent line and starts a grace timer, and a timeout or a second stop signal ends the
 * process at once. Heap left over after each line is handed back with malloc_trim.
 */
#include "console_line.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "console_signals.h"
#include "kiv_logger.h"

namespace tarn::kiv {

namespace {
// How long a line may take to end after the console was asked to stop; a
// command that ignores cancellation must not keep the service alive.
constexpr int kStopGraceMs = 10000;

[[noreturn]] void ExitNow(int signal)
{
    KIV_SVC_LOG(KIV_LOG_ERROR, "A console line did not end after signal " << signal << "; exiting at once.");
    // _Exit runs no destructors or exit handlers, so the running line thread is not joined. The
    // status follows the shell convention: SIGTERM (15) gives 143.
    std::_Exit(128 + signal);
}
}  // namespace

bool IsExitLine(const std::string& line)
{
    std::vector<std::string> words;
    // Only a line that splits cleanly into the single word exit or quit counts; exit now is run as
    // an ordinary line.
    return CliSplitLine(line, words) == CliSplitResult::OK && words.size() == 1 &&
           (words[0] == "exit" || words[0] == "quit");
}

void WriteStdout(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ReturnFreeMemory()
{
    malloc_trim(0);
}

LineOutcome RunConsoleLine(CliSession& session, const std::string& line, const CliOutput& output,
                           const CliProgress& progress)
{
    LineOutcome outcome;
    const int done = eventfd(0, EFD_CLOEXEC);
    if (done < 0) {
        // Cancellation is cleared before every line, so a Ctrl-C that arrived during an earlier
        // line does not cancel this one.
        session.ClearCancel();
        // Without a way to watch signals, the line still runs.
        outcome.failed = session.RunLine(line, output, progress) != 0;
        ReturnFreeMemory();
        return outcome;
    }
    int result = 0;
    session.ClearCancel();
    std::thread runner([&] {
        result = session.RunLine(line, output, progress);
        const uint64_t one = 1;
        // This write makes the eventfd counter non-zero, which makes fds[0] readable for the poll
        // below. It comes after result is set, and the join below makes result visible to this
        // thread.
        [[maybe_unused]] const ssize_t written = write(done, &one, sizeof(one));
    });
    int stopSignal = 0;
    for (;;) {
        pollfd fds[2] = {{done, POLLIN, 0}, {ConsoleSignals::Fd(), POLLIN, 0}};
        // The poll waits without limit until a stop signal has been seen, then at most
        // kStopGraceMs for the line to end.
        const int ready = poll(fds, 2, stopSignal != 0 ? kStopGraceMs : -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            ExitNow(stopSignal);
        }
        if (ready < 0 || (fds[0].revents & POLLIN) != 0) {
            break;  // the line ended (or signals cannot be watched: wait for it)
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        const int signal = ConsoleSignals::Take();
        // IsStopSignal also accepts SIGINT, but during a line SIGINT is checked first and only
        // cancels. Other signals, such as SIGWINCH, are taken and dropped.
        if (signal == SIGINT) {
            session.Cancel();
        } else if (IsStopSignal(signal)) {
            if (stopSignal != 0) {
                ExitNow(signal);
            }
            stopSignal = signal;
            outcome.stop = true;
            KIV_SVC_LOG(KIV_LOG_INFO, "Signal " << signal << ": cancelling the running line and stopping.");
            CliAgentCancelAll();
        }
    }
    runner.join();
    close(done);
    ReturnFreeMemory();
    outcome.failed = result != 0;
    return outcome;
}

}  // namespace tarn::kiv
