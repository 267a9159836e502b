/*
 * Implements the host entry points of the SDK on top of the configuration singleton and the engine
 * holder. KivInitialize builds engine options from the configuration and the host's options, then
 * starts the engine. EngineOptionsFromConfig copies daemon, network, cluster and under-file-system
 * settings, maps negative counts to zero, and installs closures over the config. Through those
 * closures the engine reads write-cache water levels live and records disks added at run time.
 * KivSetStandaloneDevice sets the device info that standalone initialization selects its disk by.
 */
#include "kiv_sdk_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "engine_holder.h"
#include "engine_start.h"
#include "kiv_client_log.h"
#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_sdk_api.h"
#include "kiv_sdk_host_options.h"

namespace tarn::kiv {
namespace {

// A count or size of the holder; a negative one is none (0), which the
// engine's start then corrects or refuses like any other.
template <typename To, typename From>
To NoneIfNegative(From value)
{
    // Zero and negatives both give 0, so -3 for ptsCount becomes 0 rather than wrapping to
    // 4294967293.
    return value > 0 ? static_cast<To>(value) : To{0};
}

}  // namespace

engine::EngineOptions EngineOptionsFromConfig(const Ref<KivConfig>& config, const KivHostOptions& host)
{
    const KivDaemonConfig& daemon = config->mDaemonConfig;
    engine::EngineOptions options;
    options.memCap = daemon.memCap;
    options.memReadRatio = daemon.memReadRatio;
    options.memWriteRatio = daemon.memWriteRatio;
    options.diskReadRatio = daemon.diskReadRatio;
    options.diskWriteRatio = daemon.diskWriteRatio;
    options.rcacheMemEvictLevel = daemon.rcacheMemEvictLevel;
    // Closures rather than values, so each use reads the config's current write-cache levels and
    // sees changes made while the engine runs.
    options.memEvictLevel = [config] { return config->WcacheMemEvictLevel(); };
    options.diskEvictLevel = [config] { return config->WcacheDiskEvictLevel(); };
    // The partition count comes from the cluster section, not the daemon one.
    options.ptsCount = NoneIfNegative<uint32_t>(config->mCmConfig.ptsCount);
    options.diskPaths = daemon.diskPaths;
    options.segmentSize = NoneIfNegative<uint64_t>(daemon.segmentSize);
    options.ioEngine = daemon.ioEngine;
    options.batchGetThreadNum = NoneIfNegative<uint32_t>(daemon.batchGetThreadNum);
    options.batchReadWindowKeys = NoneIfNegative<uint32_t>(daemon.batchReadWindowKeys);
    options.batchReadWindowBytesMb = NoneIfNegative<uint32_t>(daemon.batchReadWindowBytesMb);
    options.batchReadPipelineDepth = NoneIfNegative<uint32_t>(daemon.batchReadPipelineDepth);
    options.traceEnable = daemon.traceEnable;
    options.dataDir = host.dataDir;
    // Without a configuration path, record and recordedIn keep their defaults.
    if (!host.confPath.empty()) {
        // The configuration component prepares the backup under a
        // temporary name, builds on an update the next start has not
        // applied yet (so no earlier addition is lost) and publishes it with
        // synced renames.
        options.addedDisks.record = [config, confPath = host.confPath](const std::string& path) {
            // The hook reports success only for KIV_CONF_OK; any other result is false.
            return config->CreateDiskConfBakFor(confPath, path) == KivConfig::KIV_CONF_OK;
        };
        options.addedDisks.recordedIn = host.confPath;
    }
    // A nonzero CheckDiskIsExist result means the path is already configured; the index it fills
    // is not used.
    options.addedDisks.configured = [config](const std::string& path) {
        uint32_t index = 0;
        return config->CheckDiskIsExist(path, index) != 0;
    };
    options.addedDisks.taken = [config](const std::string& path) { config->ResizeDaemonConfigDisks(path); };
    const KivUnderFsConfig& underFs = config->mUnderFsConfig;
    options.underFs.type = underFs.fileSystemType;
    options.underFs.cephConfPath = underFs.cephCfgPath;
    options.underFs.cephCluster = underFs.cephCluster;
    options.underFs.cephUser = underFs.cephUser;
    options.underFs.cephPools.insert(underFs.cephPools.begin(), underFs.cephPools.end());
    // The configured timeout is taken as whole seconds.
    options.underFs.ioTimeout = std::chrono::seconds(daemon.ioTimeout);
    options.nodeIp = config->mNetConfig.ip;
    options.nodePort = config->mNetConfig.listenPort;
    const KivCmConfig& cm = config->mCmConfig;
    options.cluster.enabled = host.cluster;
    options.cluster.zkHost = cm.zkHost;
    options.cluster.registerTimeout = std::chrono::seconds(cm.registerTimeoutSec);
    options.cluster.permanentTimeout = std::chrono::seconds(cm.registerPermTimeoutSec);
    options.cluster.initialNodes = NoneIfNegative<uint32_t>(cm.initialNodesCount);
    options.cluster.copies = NoneIfNegative<uint32_t>(cm.copyNum);
    return options;
}

// Only stores the device id; it is first used when a standalone KivInitialize selects its disk.
int32_t KivSetStandaloneDevice(uint32_t deviceId)
{
    Ref<KivConfig> config = KivConfig::Instance();
    if (!config) {
        return KIV_ERR_INTERNAL;
    }
    config->SetStandaloneDeviceInfo(deviceId);
    return KIV_OK;
}

int32_t KivInitialize(KivInitMode mode, const KivHostOptions& options)
{
    Ref<KivConfig> config = KivConfig::Instance();
    if (!config) {
        return KIV_ERR_INTERNAL;
    }
    // A running engine makes initialization fail before any disk is selected.
    if (engine::EngineHolder::Instance().Running()) {
        return KIV_ERR_EXISTS;
    }
    // A nonzero selection result, such as no disk matching the stored device info, is reported as
    // an invalid argument.
    if (mode == KivInitMode::STANDALONE && config->SelectStandaloneDiskByDeviceInfo() != 0) {
        return KIV_ERR_INVALID_ARG;
    }
    // StartEngine's code is returned unchanged.
    return engine::StartEngine(EngineOptionsFromConfig(config, options));
}

int32_t KivAddDevelopmentDisk(const std::string& path, uint64_t sizeBytes)
{
    Ref<KivConfig> config = KivConfig::Instance();
    if (!config) {
        return KIV_ERR_INTERNAL;
    }
    // Argument checks come before any file is created.
    if (path.empty() || path.size() > KivConfig::kMaxPathLength || sizeBytes == 0) {
        return KIV_ERR_INVALID_ARG;
    }
    // A missing file is created owner-only; an existing one is opened without truncation, so its
    // contents stay.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Cannot open development disk " << path << ", errno " << errno);
        return KIV_ERR_IO;
    }
    struct stat info {};
    // Only regular files qualify. A smaller file grows to sizeBytes, and a larger one keeps its
    // size: a 2 GiB file asked for 1 GiB stays 2 GiB.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && static_cast<uint64_t>(info.st_size) < sizeBytes) {
        ok = ftruncate(fd, static_cast<off_t>(sizeBytes)) == 0;
    }
    // Closed before ok is checked, so every path releases the descriptor.
    close(fd);
    if (!ok) {
        return KIV_ERR_DISK_INVALID;
    }
    // The canonical form is what gets compared and stored, so one file reached by different
    // spellings is added once.
    std::string canonical = path;
    if (!FileUtil::CanonicalizePath(canonical)) {
        return KIV_ERR_IO;
    }
    uint32_t index = 0;
    // A disk already in the configuration is success with nothing added.
    if (config->CheckDiskIsExist(canonical, index) != 0) {
        return KIV_OK;
    }
    config->ResizeDaemonConfigDisks(canonical);
    return KIV_OK;
}

void KivShutdown()
{
    engine::EngineHolder::Instance().Stop();
}

bool KivIsRunning()
{
    return engine::EngineHolder::Instance().Running();
}

KivEngineHealth KivProbeEngineHealth()
{
    KivEngineHealth health;
    // If the holder does not run the lambda, health keeps its default-constructed value.
    engine::EngineHolder::Instance().With([&health](engine::Engine& engine) {
        health = engine.ProbeHealth();
        return KIV_OK;
    });
    return health;
}

}  // namespace tarn::kiv
