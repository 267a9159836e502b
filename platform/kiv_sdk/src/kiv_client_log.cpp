#include "kiv_client_log.h"

#include <cstdio>

#include "kiv_logger.h"

namespace tarn::kiv {

KivClientLog& KivClientLog::Instance()
{
    static KivClientLog log;
    return log;
}

void KivClientLog::Log(int level, const std::ostringstream& text)
{
    const std::string message = text.str();
    if (KivClientLogFunc func = mLogFunc.load()) {
        func(level, message.c_str());
        return;
    }
    // Without a host's log function: the service log's record shape.
    const std::string record = FormatLogRecord(level, message);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarn::kiv
