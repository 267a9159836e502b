#ifndef KIV_SERVICE_LOG_CAPTURE_H
#define KIV_SERVICE_LOG_CAPTURE_H

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kiv_logger.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {

// One record of the service log, split into the parts of its prefix
// "[file:line][function] message".
struct ServiceLogRecord {
    std::string level;  // "trace" .. "error"
    std::string file;   // source base name
    std::string function;
    std::string message;  // may span several lines
};

// Publishes a service logger that writes into a file of a temporary
// directory, and reads the records back. The logger is removed again when
// the capture goes away.
class ServiceLogCapture {
public:
    explicit ServiceLogCapture(int minLevel = KIV_LOG_TRACE) : mDir("kiv_log")
    {
        mPath = mDir.File("service.log");
        mCreated = Logger::Create(minLevel, mPath) != nullptr;
    }
    ~ServiceLogCapture() { Logger::Destroy(); }
    ServiceLogCapture(const ServiceLogCapture&) = delete;
    ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;

    bool Valid() const { return mCreated; }

    std::vector<ServiceLogRecord> Records() const
    {
        static const std::regex kRecordStart(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d (\w+) +\[([^:\]]*):\d+\]\[([^\]]*)\] (.*)$)");
        std::vector<ServiceLogRecord> records;
        std::istringstream text(TempDir::ReadFile(mPath));
        std::string line;
        while (std::getline(text, line)) {
            std::smatch match;
            if (std::regex_match(line, match, kRecordStart)) {
                records.push_back({match[1], match[2], match[3], match[4]});
            } else if (!records.empty()) {
                records.back().message += "\n" + line;
            }
        }
        return records;
    }

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const ServiceLogRecord& record : Records()) {
            messages.push_back(record.message);
        }
        return messages;
    }

    // The messages of the records of one level ("error", ...).
    std::vector<std::string> Messages(const std::string& level) const
    {
        std::vector<std::string> messages;
        for (const ServiceLogRecord& record : Records()) {
            if (record.level == level) {
                messages.push_back(record.message);
            }
        }
        return messages;
    }

    // Removes the records written so far.
    void Clear() const { mDir.WriteFile("service.log", ""); }

private:
    TempDir mDir;
    std::string mPath;
    bool mCreated = false;
};

}  // namespace tarn::kiv::test

#endif
