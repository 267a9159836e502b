#ifndef KIV_CLIENT_LOG_H
#define KIV_CLIENT_LOG_H

#include <atomic>
#include <sstream>

#include "kiv_logger.h"

namespace tarn::kiv {

// Receives every client-log record instead of standard output when set.
using KivClientLogFunc = void (*)(int level, const char* text);

// The caching SDK's client log: one instance per process, shared by the SDK
// and everything loaded beside it. Callers test the level before they build a
// record (see KIV_CLIENT_LOG); Log writes whatever it is given.
class KivClientLog {
public:
    static KivClientLog& Instance();

    // Writes one record to mLogFunc when set, otherwise to standard output as
    // "<local time>.<microseconds> <level> <text>\n".
    void Log(int level, const std::ostringstream& text);

    std::atomic<KivClientLogFunc> mLogFunc{nullptr};
    std::atomic<int> mLogLevel{1};  // records below this level are skipped by callers

    KivClientLog(const KivClientLog&) = delete;
    KivClientLog& operator=(const KivClientLog&) = delete;

private:
    KivClientLog() = default;
};

}  // namespace tarn::kiv

// Logs `message` (anything that streams into an ostringstream) at `level` as
// "[SDK function:file:line] message" when the client log lets the level through.
#define KIV_CLIENT_LOG(level, message)                                                                                 \
    do {                                                                                                               \
        ::tarn::kiv::KivClientLog& kivClientLog_ = ::tarn::kiv::KivClientLog::Instance();                              \
        if (kivClientLog_.mLogLevel.load(std::memory_order_relaxed) <= (level)) {                                      \
            std::ostringstream kivClientText_;                                                                         \
            kivClientText_ << "[SDK " << __func__ << ":" << ::tarn::kiv::SourceBaseName(__FILE__) << ":" << __LINE__   \
                           << "] " << message;                                                                         \
            kivClientLog_.Log((level), kivClientText_);                                                                \
        }                                                                                                              \
    } while (0)

#endif
