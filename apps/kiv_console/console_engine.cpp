/*
 * Thin bridge from the console to the embedded SDK engine. It routes the SDK client log into the
 * service logger and wraps disk registration, engine start and engine shutdown, logging the
 * outcome of start and stop.
 */
#include "console_engine.h"

#include "kiv_logger.h"

#include "kiv_client_log.h"
#include "kiv_sdk_host.h"

namespace tarn::kiv {

namespace {
// Client-log records carry their own "[SDK function:file:line] " prefix and
// have passed the client log's gate already.
void ForwardClientLog(int level, const char* text)
{
    Logger* logger = Logger::gInstance.load();
    // Records without text are dropped, and so is every record that arrives before the service
    // logger exists.
    if (logger != nullptr && text != nullptr) {
        logger->Log(level, text);
    }
}
}  // namespace

void RouteClientLog(int level)
{
    KivClientLog& clientLog = KivClientLog::Instance();
    clientLog.mLogLevel = level;
    clientLog.mLogFunc = ForwardClientLog;
}

int32_t AddDevelopmentDiskFile(const std::string& path, uint64_t bytes)
{
    return KivAddDevelopmentDisk(path, bytes);
}

bool StartEngine(const std::string& dataDir, const std::string& confPath, bool cluster)
{
    // EMBEDDED runs the engine inside this process; with an empty confPath, disks added at run
    // time are not recorded in any file.
    const int32_t result = KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{dataDir, confPath, cluster});
    if (result != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "The cache engine did not start, result:" << result << ".");
        return false;
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Cache engine started, data directory " << dataDir << ".");
    return true;
}

void StopEngine()
{
    KivShutdown();
    KIV_SVC_LOG(KIV_LOG_INFO, "Cache engine stopped.");
}

}  // namespace tarn::kiv
