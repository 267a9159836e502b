/*
 * Routes the client log's records into a static list while a LogCapture lives, keeping each
 * record's level and text under a mutex so tests can query them afterwards by minimum level or by
 * substring. The list is static and shared, so the constructor clears what any earlier capture
 * left behind. The destructor sets the log function to null whatever was installed after it, so at
 * most one capture should be alive at a time.
 */
#ifndef KIV_CLIENT_LOG_CAPTURE_H
#define KIV_CLIENT_LOG_CAPTURE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kiv_client_log.h"

namespace tarn::kiv::test {

// Collects the client log's records while it lives.
class LogCapture {
public:
    LogCapture()
    {
        Clear();
        // Records written before this line are not captured.
        KivClientLog::Instance().mLogFunc = Collect;
    }
    ~LogCapture() { KivClientLog::Instance().mLogFunc = nullptr; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static void Clear()
    {
        std::lock_guard<std::mutex> guard(sLock);
        sRecords.clear();
    }
    // Records of level or above.
    static std::vector<std::string> AtLeast(int level)
    {
        std::lock_guard<std::mutex> guard(sLock);
        std::vector<std::string> texts;
        for (const auto& [recordLevel, text] : sRecords) {
            if (recordLevel >= level) {
                texts.push_back(text);
            }
        }
        return texts;
    }
    static size_t Containing(int level, const std::string& part)
    {
        const std::vector<std::string> texts = AtLeast(level);
        // Counts matching records, not occurrences: a record holding part twice counts once.
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& text) { return text.find(part) != std::string::npos; });
    }

private:
    static void Collect(int level, const char* text)
    {
        std::lock_guard<std::mutex> guard(sLock);
        // Copies the text into a std::string, so the caller's buffer need not outlive the call.
        sRecords.emplace_back(level, text);
    }
    static inline std::mutex sLock;
    static inline std::vector<std::pair<int, std::string>> sRecords;
};

}  // namespace tarn::kiv::test

#endif
