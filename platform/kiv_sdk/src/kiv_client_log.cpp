#include "kiv_client_log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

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
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[24] = {};
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S.", &local);
    std::printf("%s%ld %d %s\n", stamp, static_cast<long>(now.tv_usec), level, message.c_str());
    std::fflush(stdout);
}

}  // namespace tarn::kiv
