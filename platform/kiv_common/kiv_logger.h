#ifndef KIV_LOGGER_H
#define KIV_LOGGER_H

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace tarn::kiv {

enum KivLogLevel : int {
    KIV_LOG_TRACE = 0,
    KIV_LOG_DEBUG = 1,
    KIV_LOG_INFO = 2,
    KIV_LOG_WARN = 3,
    KIV_LOG_ERROR = 4,
};

// The service logger. One instance per process, published in gInstance by the
// host at start-up; call sites check that it exists and that its minimum level
// lets the record through before they build any text (see KIV_SVC_LOG).
class Logger {
public:
    static std::atomic<Logger*> gInstance;

    // Creates the process logger writing to standard error, or appending to
    // filePath when it is not empty, and publishes it. Returns null when the
    // file cannot be opened. A previous instance is replaced and deleted.
    static Logger* Create(int minLevel, const std::string& filePath = "");
    static void Destroy();

    // Word of a level ("trace" .. "error"), and the reverse; -1 for an unknown word.
    static const char* LevelWord(int level);
    static int LevelFromWord(std::string_view word);

    int GetMinLevel() const { return mMinLevel.load(std::memory_order_relaxed); }
    void SetMinLevel(int level) { mMinLevel.store(level, std::memory_order_relaxed); }

    // Writes one record (see FormatLogRecord). A reopen asked for by
    // RequestReopen happens first, so the record lands in the new file.
    void Log(int level, const std::string& text);

    // Asks the process logger to close and reopen its file before its next
    // record, as log rotation expects after SIGHUP. Only sets a flag:
    // async-signal-safe. Standard error is never reopened.
    static void RequestReopen();

    ~Logger();

private:
    Logger(int minLevel, FILE* out, std::string filePath);
    void ReopenIfRequested();  // under mWriteLock

    static std::atomic<bool> gReopenRequested;

    std::atomic<int> mMinLevel;
    FILE* mOut;
    const std::string mFilePath;  // empty: standard error
    std::mutex mWriteLock;
};

// The record shape shared by every log of the system: local time with
// microseconds and its offset from UTC ("2026-03-01 12:00:00.000042+01:00"),
// the level word left-aligned in five columns, the text and a newline.
std::string FormatLogRecord(int level, std::string_view text);

// An offset from UTC in seconds (tm_gmtoff) as ISO 8601 writes it: "+01:00".
std::string FormatUtcOffset(long offsetSeconds);

// "dir/kiv_file_util.cpp" -> "kiv_file_util": records name their source file
// by its base name without extension.
constexpr std::string_view SourceBaseName(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    if (slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    const auto dot = path.find_first_of('.');
    return dot == std::string_view::npos ? path : path.substr(0, dot);
}

}  // namespace tarn::kiv

// Logs `message` (anything that streams into an ostringstream, e.g. "a" << n)
// at `level` with the prefix "[file:line][function] ", only when the logger
// exists and its minimum level is at most `level`.
#define KIV_SVC_LOG(level, message)                                                                                    \
    do {                                                                                                               \
        ::tarn::kiv::Logger* kivLogger_ = ::tarn::kiv::Logger::gInstance.load();                                       \
        if (kivLogger_ != nullptr && kivLogger_->GetMinLevel() <= (level)) {                                           \
            std::ostringstream kivLogText_;                                                                            \
            kivLogText_ << "[" << ::tarn::kiv::SourceBaseName(__FILE__) << ":" << __LINE__ << "][" << __func__ << "] " \
                        << message;                                                                                    \
            kivLogger_->Log((level), kivLogText_.str());                                                               \
        }                                                                                                              \
    } while (0)

#define KIV_LOG_TRACE_MSG(message) KIV_SVC_LOG(::tarn::kiv::KIV_LOG_TRACE, message)
#define KIV_LOG_DEBUG_MSG(message) KIV_SVC_LOG(::tarn::kiv::KIV_LOG_DEBUG, message)
#define KIV_LOG_INFO_MSG(message) KIV_SVC_LOG(::tarn::kiv::KIV_LOG_INFO, message)
#define KIV_LOG_WARN_MSG(message) KIV_SVC_LOG(::tarn::kiv::KIV_LOG_WARN, message)
#define KIV_LOG_ERROR_MSG(message) KIV_SVC_LOG(::tarn::kiv::KIV_LOG_ERROR, message)

#endif
