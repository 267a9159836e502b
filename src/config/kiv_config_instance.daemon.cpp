// Derivation of the typed settings from the loaded store: the order of the
// steps, the daemon's log, feature and cache settings, cluster management,
// client and under-file-system settings.

#include <sys/sysinfo.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"
#include "kiv_str_util.h"

namespace tarn::kiv {

namespace {

// These two texts form the single generic line that is logged when a chain of steps fails. The
// step that failed logs the details itself.
constexpr const char* kCheckFailed = "Check Failed: ";
constexpr const char* kCheckedCondition = "ret == KIV_OK";
// The node limit is fixed here and is not read from the store.
constexpr int32_t kMaxNodesCount = 256;
constexpr uint64_t kClientMemSize = 536870912;  // 512 MiB
constexpr uint64_t kBytesPerGb = 1073741824;
constexpr uint64_t kBytesPerMb = 1048576;

// The comparison is exact and case-sensitive: "TRUE" or a missing key (read as "") both give
// false.
bool IsTrue(const Ref<Configuration>& store, const std::string& key)
{
    return store->GetStr(key, "") == "true";
}

// Free RAM in bytes (the kernel counts it in units of mem_unit); 0 when unknown.
uint64_t FreeRamBytes()
{
    // The struct is zero-initialised, and any sysinfo failure returns 0. Then any nonzero memory
    // cap fails the check in AutoConfigDaemonCache.
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return 0;
    }
    uint64_t bytes = 0;
    // The kernel reports free RAM in mem_unit blocks. For example, 2,000,000 blocks of 4096 bytes
    // is 8,192,000,000 bytes. An overflowing product is clamped to the maximum, so the memory-cap
    // check then always passes.
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.freeram), static_cast<uint64_t>(info.mem_unit), &bytes)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return bytes;
}

// The two numbers of a validated "read:write" ratio text.
void ParseRatio(const std::string& ratio, int64_t& readShare, int64_t& writeShare)
{
    std::vector<std::string> parts;
    StrUtil::Split(ratio, ":", parts);
    if (parts.size() > 0) {
        StrUtil::StrToLong(parts[0], readShare);
    }
    if (parts.size() > 1) {
        StrUtil::StrToLong(parts[1], writeShare);
    }
}

using DeriveStep = int (KivConfig::*)(const Ref<Configuration>&);

// Runs the steps in order; the result of the first that fails, else 0.
int RunSteps(KivConfig& config, const Ref<Configuration>& store, std::initializer_list<DeriveStep> steps)
{
    for (const DeriveStep step : steps) {
        // Once a step fails, no later steps run, and the settings they would have set keep their
        // earlier values.
        const int ret = (config.*step)(store);
        if (ret != KivConfig::KIV_CONF_OK) {
            return ret;
        }
    }
    return KivConfig::KIV_CONF_OK;
}

}  // namespace

int KivConfig::AutoConfAfterLoadFromFile(const Ref<Configuration>& store)
{
    // The order matters: the network settings come first, and AutoConfigDaemon must run before the
    // others because later code reads daemon fields set inside it.
    const int ret = RunSteps(*this, store,
                             {&KivConfig::AutoConfigNet, &KivConfig::AutoConfigDaemon, &KivConfig::AutoConfigCm,
                              &KivConfig::AutoConfigClient, &KivConfig::AutoConfigUnderFs});
    if (ret != KIV_CONF_OK) {
        KIV_SVC_LOG(KIV_LOG_ERROR, kCheckFailed << kCheckedCondition);
    }
    return ret;
}

int KivConfig::AutoConfigDaemon(const Ref<Configuration>& store)
{
    const int ret = RunSteps(
        *this, store,
        {&KivConfig::AutoConfigDaemonLogAndOther, &KivConfig::AutoConfigDaemonCache, &KivConfig::AutoConfigDaemonDisk});
    if (ret != KIV_CONF_OK) {
        KIV_SVC_LOG(KIV_LOG_ERROR, kCheckFailed << kCheckedCondition);
    }
    return ret;
}

int KivConfig::AutoConfigDaemonLogAndOther(const Ref<Configuration>& store)
{
    KivDaemonConfig& daemon = mDaemonConfig;
    const std::string level = store->GetStr("veyra.log.level", "");
    const int levelNumber = Logger::LevelFromWord(level);
    // A negative number from LevelFromWord means the word is not a known level. In that case the
    // daemon's log level is left unchanged.
    if (levelNumber < 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Failed to load daemon log level config, invalid level " << level);
        return KIV_CONF_FAILED;
    }
    daemon.logLevel = levelNumber;

    daemon.crcEnable = IsTrue(store, "veyra.data.crc.enable");
    daemon.traceEnable = IsTrue(store, "veyra.trace.enable");
    daemon.qosEnable = IsTrue(store, "veyra.cache.qos.enable");
    daemon.cliToolsEnable = IsTrue(store, "veyra.cli_tools.enable");
    daemon.prometheusEnable = IsTrue(store, "veyra.prometheus.enable");

    daemon.prometheusExposer = store->GetStr("veyra.prometheus.exposer", "");
    daemon.prometheusScrapeIntervalSec = store->GetInt("veyra.prometheus.scrape_interval_sec");

    const std::string scene = store->GetStr("veyra.work.scene", "");
    // Only these two exact words are accepted. Anything else, including an empty value, returns
    // KIV_CONF_INVALID rather than KIV_CONF_FAILED.
    if (scene == "none") {
        daemon.workScene = 0;
    } else if (scene == "bigdata") {
        daemon.workScene = 1;
    } else {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid configuration with scene items: " << scene);
        return KIV_CONF_INVALID;
    }
    return KIV_CONF_OK;
}

int KivConfig::AutoConfigDaemonCache(const Ref<Configuration>& store)
{
    KivDaemonConfig& daemon = mDaemonConfig;
    daemon.ioAlignSize = store->GetInt("veyra.work.io.alignsize");
    daemon.ioTimeout = store->GetInt("veyra.work.io.timeout");
    daemon.netTimeout = store->GetInt("veyra.work.net.timeout");
    daemon.batchGetThreadNum = store->GetInt("veyra.batchget.thread.num");
    daemon.batchReadWindowKeys = store->GetInt("veyra.bdm.batch_read.window_keys");
    daemon.batchReadWindowBytesMb = store->GetInt("veyra.bdm.batch_read.window_bytes_mb");
    daemon.batchReadPipelineDepth = store->GetInt("veyra.bdm.batch_read.pipeline_depth");
    daemon.batchReadTempPoolMb = store->GetInt("veyra.bdm.batch_read.temp_pool_mb");
    daemon.useScratchPool = IsTrue(store, "veyra.bdm.batch_read.standalone.use_scratch_pool");

    // Products are formed in 64 bits, so a value that escaped validation
    // wraps instead of overflowing a signed type.
    const int64_t segmentMb = store->GetInt("veyra.segment.size_in_mb");
    // Shifting by 20 converts megabytes to bytes. For example, 64 becomes 67,108,864.
    daemon.segmentSize = static_cast<int32_t>(static_cast<uint64_t>(segmentMb) << 20);
    daemon.sdkMemSize = static_cast<uint64_t>(int64_t{store->GetInt("veyra.sdkmem.size_in_mb")}) * kBytesPerMb;

    daemon.standaloneDeviceCount = store->GetInt("veyra.standalone.device_count");
    daemon.standaloneGatherTimeoutSec = store->GetInt("veyra.standalone.device_id_gather_timeout_sec");
    daemon.standaloneForceNewDisk = IsTrue(store, "veyra.standalone.force_new_disk");

    // The stored value is multiplied by 1000. For example, 3 becomes 3000.
    daemon.wcacheNegotiateDelay = static_cast<int32_t>(int64_t{store->GetInt("veyra.wcache.negotiate.delay")} * 1000);
    // For example, 4 gigabytes becomes 4,294,967,296 bytes.
    daemon.memCap = static_cast<uint64_t>(int64_t{store->GetInt("veyra.mem.size_in_gb")}) * kBytesPerGb;

    // Disks count as enabled whenever the path text is non-blank after trimming. This alone
    // decides whether AutoConfigDaemonDisk builds a disk list.
    daemon.diskEnable = !StrUtil::TrimSpaces(store->GetStr("veyra.disk.path", "")).empty();
    daemon.ioEngine = store->GetStr("veyra.bdm.io_engine", "");

    const uint64_t freeRam = FreeRamBytes();
    // For example, with 8 GiB free, a cap of 16 GiB fails here, while a cap of 0 always passes.
    if (daemon.memCap > freeRam) {
        KIV_SVC_LOG(KIV_LOG_ERROR,
                    "Failed to set mem cap " << daemon.memCap << ", over system free mem cap " << freeRam);
        return KIV_CONF_FAILED;
    }

    StoreLevel(daemon.wcacheMemEvictLevel,
               static_cast<uint64_t>(int64_t{store->GetInt("veyra.wcache.evict_water_level")}));
    StoreLevel(daemon.wcacheDiskEvictLevel,
               static_cast<uint64_t>(int64_t{store->GetInt("veyra.wcache.disk_evict_water_level")}));
    // Without disks the write cache must evict from memory at some level.
    if (!daemon.diskEnable && WcacheMemEvictLevel() == 0) {
        StoreLevel(daemon.wcacheMemEvictLevel, 90);
    }
    // One read-cache level is used for both the memory tier and the disk tier.
    const auto readLevel = static_cast<uint64_t>(int64_t{store->GetInt("veyra.rcache.evict_water_level")});
    daemon.rcacheMemEvictLevel = readLevel;
    daemon.rcacheDiskEvictLevel = readLevel;

    daemon.memReadWriteRatio = store->GetStr("veyra.cache.mem_read_write_ratio", "");
    ParseRatio(daemon.memReadWriteRatio, daemon.memReadRatio, daemon.memWriteRatio);
    // A read share of 0 turns off memory reads. For example, "0:100" sets memReadEnable to false.
    daemon.memReadEnable = daemon.memReadRatio > 0;
    daemon.diskReadWriteRatio = store->GetStr("veyra.cache.disk_read_write_ratio", "");
    ParseRatio(daemon.diskReadWriteRatio, daemon.diskReadRatio, daemon.diskWriteRatio);

    // A zero memory cap is allowed and only logged. The load still succeeds.
    if (daemon.memCap == 0) {
        KIV_SVC_LOG(KIV_LOG_INFO, "This server config  memory is 0, disk config is invalid , server can not join pt.");
    }
    return KIV_CONF_OK;
}

int KivConfig::AutoConfigCm(const Ref<Configuration>& store)
{
    KivCmConfig& cm = mCmConfig;
    cm.initialNodesCount = store->GetInt("veyra.cm.initial.nodes_count");
    cm.copyNum = store->GetInt("veyra.cm.copy_num");
    cm.ptsCount = store->GetInt("veyra.cm.pts_count");
    cm.registerTimeoutSec = store->GetInt("veyra.cm.register_timeout_sec");
    cm.registerPermTimeoutSec = store->GetInt("veyra.cm.register_perm_timeout_sec");
    cm.maxNodesCount = kMaxNodesCount;
    cm.zkHost = store->GetStr("veyra.cm.zk_host", "");
    return KIV_CONF_OK;
}

int KivConfig::AutoConfigClient(const Ref<Configuration>& /*store*/)
{
    // The client memory size is a constant and ignores the store.
    mClientConfig.clientMemSize = kClientMemSize;
    return KIV_CONF_OK;
}

int KivConfig::AutoConfigUnderFs(const Ref<Configuration>& store)
{
    KivUnderFsConfig& underFs = mUnderFsConfig;
    underFs.fileSystemType = store->GetStr("veyra.underfs.file_system_type", "");
    underFs.cephCfgPath = store->GetStr("veyra.underfs.ceph.cfg.path", "");
    // The ceph path is checked only when the type is exactly "ceph". It must be non-empty, no
    // longer than kMaxPathLength, and accepted by CanonicalizePath.
    if (underFs.fileSystemType == "ceph") {
        const bool lengthOk = !underFs.cephCfgPath.empty() && underFs.cephCfgPath.size() <= kMaxPathLength;
        if (!lengthOk || !FileUtil::CanonicalizePath(underFs.cephCfgPath)) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Ceph config path not exist, value:" << underFs.cephCfgPath);
            return KIV_CONF_FAILED;
        }
    }
    underFs.cephCluster = store->GetStr("veyra.underfs.ceph.cluster", "");
    underFs.cephUser = store->GetStr("veyra.underfs.ceph.user", "");
    underFs.hdfsNameNode = store->GetStr("veyra.underfs.hdfs.name_node", "");
    underFs.hdfsWorkingPath = store->GetStr("veyra.underfs.hdfs.working_path", "");

    // Rebuilt from scratch, so that a retried load does not keep pools of an
    // earlier file; within one list the first entry of an id wins.
    underFs.cephPools.clear();
    std::vector<std::string> entries;
    StrUtil::Split(store->GetStr("veyra.underfs.ceph.pool", ""), ",", entries);
    // For example, "1:a,2:b" gives {1:"a", 2:"b"}. In "3:x:y" the id is 3 and the name is "x". An
    // entry with no ":" or with an id that StrToLong rejects is skipped.
    for (const std::string& entry : entries) {
        std::vector<std::string> parts;
        StrUtil::Split(entry, ":", parts);
        int64_t poolId = 0;
        if (parts.size() >= 2 && StrUtil::StrToLong(parts[0], poolId)) {
            underFs.cephPools.emplace(static_cast<uint64_t>(poolId), parts[1]);
        }
    }
    return KIV_CONF_OK;
}

}  // namespace tarn::kiv
