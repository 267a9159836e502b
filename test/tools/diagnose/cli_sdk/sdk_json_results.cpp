#include "sdk_json_results.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kiv_client_log.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"

namespace tarn::kiv::diagnose {
namespace {

constexpr int kWarnLevel = 3;

const char* ResultsPath()
{
    const char* path = std::getenv(kJsonResultsEnv);
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

// Local time with its offset from UTC, as the logs write it.
std::string NowIso8601()
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
    return stamp + FormatUtcOffset(local.tm_gmtoff);
}

}  // namespace

bool JsonResultsWanted()
{
    return ResultsPath() != nullptr;
}

void WarnJsonResultFailed(const char* command, const char* reason) noexcept
{
    try {
        KIV_CLIENT_LOG(kWarnLevel, "Cannot record the " << command << " result: " << reason << ".");
    } catch (...) {
        // Nothing more can be said without memory.
    }
}

void AppendJsonResult(const char* command, const JsonObject& figures)
{
    const char* path = ResultsPath();
    if (path == nullptr) {
        return;
    }
    {
        JsonObject record;
        record["command"] = command;
        record["time"] = NowIso8601();
        record.update(figures);
        // Non-finite figures (a division by a zero time) become null.
        const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
        const bool written = fd >= 0 && FileUtil::WriteAll(fd, line.data(), line.size());
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        if (!written) {
            WarnJsonResultFailed(command, (std::string(path) + ": " + std::strerror(err)).c_str());
        }
    }
}

}  // namespace tarn::kiv::diagnose
