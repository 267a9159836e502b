#include "sdk_json_results.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "kiv_client_log.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"
#include "kiv_safe_path.h"
#include "kiv_version.h"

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

std::string HostName()
{
    char name[256] = "";
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return "";
    }
    return name;
}

// The failure message of the running benchmark: guarded, since its workers
// print from threads of their own.
std::mutex gFailureLock;
std::string gFailure;
bool gRecording = false;

// Appends line to the file open at fd whole or not at all: writers of the
// file take turns (flock), and a write that the file system cut short (full,
// over quota) is taken back, so readers never meet half a line. False with
// errno when nothing was appended.
bool AppendWhole(int fd, const std::string& line)
{
    // A FIFO or device has no size to go back to, and may not lock.
    struct stat status {};
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular) {
        return FileUtil::WriteAll(fd, line.data(), line.size());
    }
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &status) != 0) {
        return false;
    }
    const bool written = FileUtil::WriteAll(fd, line.data(), line.size());
    const int error = errno;
    if (!written) {
        [[maybe_unused]] const int cut = ftruncate(fd, status.st_size);
    }
    flock(fd, LOCK_UN);
    errno = error;
    return written;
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
        // Where and with what the figures were taken, so that records of
        // several machines and versions can be told apart.
        record["version"] = KIV_VERSION;
        record["host"] = HostName();
        record["status"] = "ok";
        record.update(figures);
        // Non-finite figures (a division by a zero time) become null.
        const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        const int fd = OpenNoForeignSymlinks(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                                             0644);
        const bool written = fd >= 0 && AppendWhole(fd, line);
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        if (!written) {
            WarnJsonResultFailed(command, (std::string(path) + ": " + std::strerror(err)).c_str());
        }
    }
}

BenchmarkRecord::BenchmarkRecord(const char* command, const std::vector<std::string>& args, JsonObject options) noexcept
    : mCommand(command)
{
    try {
        mOptions = JsonObject{{"args", args}};
        mOptions.update(options);
    } catch (const std::exception& error) {
        WarnJsonResultFailed(command, error.what());
    }
    std::lock_guard<std::mutex> guard(gFailureLock);
    gFailure.clear();
    gRecording = true;
}

BenchmarkRecord::~BenchmarkRecord()
{
    std::string error;
    {
        std::lock_guard<std::mutex> guard(gFailureLock);
        error.swap(gFailure);
        gRecording = false;
    }
    if (mDone) {
        return;
    }
    RecordJsonResult(mCommand, [&] {
        JsonObject record{{"status", "failed"}, {"error", error.empty() ? "the run stopped" : error}};
        record.update(mOptions);
        return record;
    });
}

void BenchmarkRecord::Succeeded(const std::function<JsonObject()>& figures) noexcept
{
    mDone = true;
    RecordJsonResult(mCommand, [&] {
        JsonObject record = mOptions;
        record.update(figures());
        return record;
    });
}

void BenchmarkRecord::NoteFailure(const char* text) noexcept
{
    try {
        std::lock_guard<std::mutex> guard(gFailureLock);
        if (gRecording && gFailure.empty()) {
            gFailure = text;
            // The printed line ends in ".\n"; the record keeps the sentence.
            while (!gFailure.empty() && (gFailure.back() == '\n' || gFailure.back() == ' ')) {
                gFailure.pop_back();
            }
        }
    } catch (...) {
        // Without memory the record says only that the run stopped.
    }
}

}  // namespace tarn::kiv::diagnose
