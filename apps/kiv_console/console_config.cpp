/*
 * Prepares the process settings for the console. It writes the built-in default configuration
 * under the data directory, loads a configuration file into the KivConfig holder and applies the
 * log level that file names. For the embedded default it also registers a file-backed development
 * disk and sets the daemon fields a configured disk would have. InitializeConsoleConfig must run
 * before AddDevelopmentDisk, which edits the holder's derived mDaemonConfig and reads a key from
 * the Configuration store. CheckConfigFile stands apart: it only reports on a file.
 */
#include "console_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "console_engine.h"
#include "kiv_config.h"
#include "kiv_config_check.h"
#include "kiv_logger.h"

namespace tarn::kiv {

namespace {
constexpr const char* kDevelopmentDiskName = "dev-disk0.img";
constexpr const char* kWcacheMemEvictKey = "veyra.wcache.evict_water_level";
}  // namespace

std::string WriteEmbeddedDefaultConf(const std::string& dataDir)
{
    const std::string dir = dataDir + "/conf";
    // Only the conf level is created here, so dataDir must already exist; a conf folder that is
    // already there is accepted.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot create " << dir << ": " << std::strerror(errno) << ".");
        return "";
    }
    // Rewritten at every start, so the console always runs on the default of
    // its own build.
    const std::string path = dir + "/" + KivConfig::kConfFileName;
    // Truncating replaces whatever an earlier start or an operator left in the file.
    std::ofstream out(path, std::ios::trunc);
    out << kEmbeddedDefaultConf;
    out.close();
    // The stream is checked after close, so an error met while flushing the buffered text fails
    // the call, as a failed open does.
    if (!out) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot write the default configuration to " << path << ".");
        return "";
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Using the embedded default configuration, written to " << path << ".");
    return path;
}

bool InitializeConsoleConfig(const std::string& path)
{
    const Ref<KivConfig> holder = KivConfig::Instance();
    if (!holder) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "The configuration holder could not be created.");
        return false;
    }
    if (holder->Initialize(path) != KivConfig::KIV_CONF_OK) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Configuration initialisation failed, file: " << path << ".");
        return false;
    }
    // The level is set before the dump, so the dump's debug records are kept or dropped by the
    // level the file names.
    ApplyLogLevel(holder->mDaemonConfig.logLevel);
    holder->DumpToLog();
    return true;
}

void ApplyLogLevel(int level)
{
    if (Logger* logger = Logger::gInstance.load(); logger != nullptr) {
        logger->SetMinLevel(level);
    }
    RouteClientLog(level);
}

bool AddDevelopmentDisk(const std::string& dataDir)
{
    const Ref<KivConfig> holder = KivConfig::Instance();
    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    if (!holder || !store) {
        return false;
    }
    const std::string path = dataDir + "/" + kDevelopmentDiskName;
    const int32_t result = AddDevelopmentDiskFile(path, kDevelopmentDiskBytes);
    if (result != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot add the development disk " << path << ", result:" << result << ".");
        return false;
    }
    // What the derivation sets for a configured disk: disk caching on, and the
    // write-cache memory level as the key says (it raises a level of 0 to 90
    // only when no disk is configured).
    KivDaemonConfig& daemon = holder->mDaemonConfig;
    daemon.diskEnable = true;
    // The value is taken as the key holds it, without the derivation's rule that raises a level of
    // 0 when no disk is configured.
    daemon.wcacheMemEvictLevel = static_cast<uint64_t>(store->GetInt(kWcacheMemEvictKey));
    KIV_SVC_LOG(KIV_LOG_INFO, "Development disk " << path << " added, " << kDevelopmentDiskBytes
                                                  << " bytes, write-cache memory water level "
                                                  << daemon.wcacheMemEvictLevel << ".");
    return true;
}

bool CheckConfigFile(const std::string& path)
{
    // Each reported line and the verdict go to standard output, one per line, not to the service
    // log.
    return CheckServiceConfigFile(path, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
}

}  // namespace tarn::kiv
