/*
 * Formats timestamped log records and writes them to standard error or to an appended file, one
 * write and flush at a time under a lock. Create publishes the process logger through the atomic
 * gInstance and Destroy clears it; each deletes the instance it displaces. Reopening after
 * rotation happens in two steps: RequestReopen only raises an atomic flag, and the next Log
 * consumes that flag under the write lock before it writes.
 */
#include "kiv_logger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <ctime>

#include "kiv_safe_path.h"

namespace tarn::kiv {

std::atomic<Logger*> Logger::gInstance{nullptr};
std::atomic<bool> Logger::gReopenRequested{false};

namespace {
// Indexed by level value, so the order must match KivLogLevel, from trace (0) to error (4).
constexpr const char* kLevelWords[] = {"trace", "debug", "info", "warn", "error"};
constexpr int kLevelCount = static_cast<int>(sizeof(kLevelWords) / sizeof(kLevelWords[0]));
static_assert(std::atomic<bool>::is_always_lock_free, "RequestReopen runs in signal handlers");

// Appends to path (created with mode 0666 less the umask), never through
// another user's link in a sticky directory.
FILE* OpenLogFile(const std::string& path)
{
    const int fd = OpenNoForeignSymlinks(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    // When fdopen fails the descriptor is still open, so it is closed here and fdopen's errno is
    // kept for the caller.
    if (file == nullptr && fd >= 0) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}
}  // namespace

std::string FormatUtcOffset(long offsetSeconds)
{
    // Example: -19800 seconds gives 330 minutes, printed as "-05:30"; leftover seconds are
    // dropped.
    const long minutes = std::labs(offsetSeconds) / 60;
    char text[32];
    std::snprintf(text, sizeof(text), "%c%02ld:%02ld", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::string FormatLogRecord(int level, std::string_view text)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    char head[96];
    // Microseconds are zero-padded to six digits (42 becomes "000042"), and the level word is
    // padded to five columns.
    std::snprintf(head, sizeof(head), "%s.%06ld%s %-5s ", stamp, static_cast<long>(now.tv_usec),
                  FormatUtcOffset(local.tm_gmtoff).c_str(), Logger::LevelWord(level));
    std::string record(head);
    record.append(text);
    record.push_back('\n');
    return record;
}

Logger::Logger(int minLevel, FILE* out, std::string filePath)
    : mMinLevel(minLevel), mOut(out), mFilePath(std::move(filePath))
{
}

Logger::~Logger()
{
    // Only a stream this logger opened is closed; standard error is left open.
    if (!mFilePath.empty() && mOut != nullptr) {
        std::fclose(mOut);
    }
}

Logger* Logger::Create(int minLevel, const std::string& filePath)
{
    FILE* out = stderr;
    if (!filePath.empty()) {
        out = OpenLogFile(filePath);
        if (out == nullptr) {
            return nullptr;
        }
    }
    auto* logger = new Logger(minLevel, out, filePath);
    // exchange publishes the new logger and returns the old one in a single step.
    delete gInstance.exchange(logger);
    return logger;
}

void Logger::Destroy()
{
    delete gInstance.exchange(nullptr);
}

void Logger::RequestReopen()
{
    gReopenRequested.store(true);
}

const char* Logger::LevelWord(int level)
{
    return level >= 0 && level < kLevelCount ? kLevelWords[level] : "unknown";
}

int Logger::LevelFromWord(std::string_view word)
{
    for (int level = 0; level < kLevelCount; ++level) {
        if (word == kLevelWords[level]) {
            return level;
        }
    }
    return -1;
}

void Logger::ReopenIfRequested()
{
    // The flag is cleared even for a standard-error logger, so that request is used up with no
    // effect.
    if (!gReopenRequested.exchange(false) || mFilePath.empty()) {
        return;
    }
    FILE* reopened = OpenLogFile(mFilePath);
    if (reopened == nullptr) {
        // Keep writing to the old file rather than losing records.
        std::fputs(FormatLogRecord(KIV_LOG_ERROR, "Cannot reopen the log file " + mFilePath + ".").c_str(), mOut);
        return;
    }
    // The old stream is closed only after the new one has opened.
    std::fclose(mOut);
    mOut = reopened;
}

void Logger::Log(int level, const std::string& text)
{
    // The record is formatted before the lock is taken, so under contention records from different
    // threads can land slightly out of timestamp order.
    const std::string record = FormatLogRecord(level, text);
    std::lock_guard<std::mutex> guard(mWriteLock);
    ReopenIfRequested();
    std::fwrite(record.data(), 1, record.size(), mOut);
    std::fflush(mOut);
}

}  // namespace tarn::kiv
