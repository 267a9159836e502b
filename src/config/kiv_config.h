#ifndef KIV_CONFIG_H
#define KIV_CONFIG_H

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv_configuration.h"
#include "kiv_ref.h"

namespace tarn::kiv {

// Network settings, derived from the "veyra.net." keys.
struct KivNetConfig {
    std::string ipMask = "127.0.0.1/24";
    std::string ip = "127.0.0.1";
    uint32_t segmentSize = 64;
    uint16_t listenPort = 7300;
    uint16_t protocol = 1;  // 0 rdma, 1 tcp, 255 anything else
    bool rpcBusyPolling = false;
    uint16_t rpcWorkersCount = 4;
    bool ipcBusyPolling = false;
    uint16_t ipcWorkersCount = 4;
    uint16_t executorThreadNum = 8;
    uint16_t executorQueueSize = 1024;
    bool tlsEnable = true;
    std::string caCertPath = "/path/CA/cacert.pem";
    std::string caCrlPath;
    std::string serverCertPath = "/path/server/servercert.pem";
    std::string serverKeyPath = "/path/server/serverkey.pem";
    std::string serverKeyPassPath;
    std::string decrypterLibPath;
    std::string sslLibDir;
};

// Cluster management settings, derived from the "veyra.cm." keys.
struct KivCmConfig {
    int32_t initialNodesCount = 2;
    int32_t copyNum = 2;
    int32_t maxNodesCount = 2;
    int32_t ptsCount = 2;  // partition count
    int32_t registerTimeoutSec = 30;
    int32_t registerPermTimeoutSec = 60;
    std::string zkHost = "127.0.0.1:2181";
};

// Daemon settings. The two write-cache water levels change while the service
// runs (KivConfig::ModifyConfigEvictWaterLevel) and are read by other threads:
// read them through KivConfig::WcacheMemEvictLevel()/WcacheDiskEvictLevel().
struct KivDaemonConfig {
    int32_t logLevel = 0;  // 0 trace .. 4 error
    int32_t wcacheNegotiateDelay = 100;
    int32_t segmentSize = 4194304;                                                               // bytes
    uint64_t memCap = 53687091200ULL;                                                            // bytes
    uint64_t sdkMemSize = 1048576;                                                               // bytes
    alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t wcacheMemEvictLevel = 0;     // percent
    alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t wcacheDiskEvictLevel = 100;  // percent
    uint64_t rcacheMemEvictLevel = 90;
    uint64_t rcacheDiskEvictLevel = 90;
    std::string memReadWriteRatio = "5:5";
    int64_t memReadRatio = 5;
    int64_t memWriteRatio = 5;
    std::string diskReadWriteRatio = "5:5";
    int64_t diskReadRatio = 5;
    int64_t diskWriteRatio = 5;
    std::vector<std::string> diskPaths;
    std::vector<int64_t> diskCapacities;  // bytes, same index as diskPaths
    std::string ioEngine = "sync";
    int32_t standaloneDeviceCount = 0;
    int32_t standaloneGatherTimeoutSec = 180;
    bool standaloneForceNewDisk = false;
    int32_t workScene = 0;  // 0 none, 1 bigdata
    int32_t ioAlignSize = 1;
    int32_t ioTimeout = 60;
    int32_t netTimeout = 20;
    int32_t batchGetThreadNum = 32;
    int32_t batchReadWindowKeys = 128;
    int32_t batchReadWindowBytesMb = 64;
    int32_t batchReadPipelineDepth = 4;
    int32_t batchReadTempPoolMb = 0;
    bool useScratchPool = true;
    bool crcEnable = false;
    bool traceEnable = true;
    bool qosEnable = true;
    bool diskEnable = true;
    bool memReadEnable = true;
    bool prometheusEnable = false;
    bool cliToolsEnable = false;
    std::string prometheusExposer = "127.0.0.1:7204";
    int32_t prometheusScrapeIntervalSec = 15;
};

struct KivClientConfig {
    uint64_t clientMemSize = 0;
};

// Under-file-system settings, derived from the "veyra.underfs." keys.
struct KivUnderFsConfig {
    std::string fileSystemType;
    std::string cephCfgPath;
    std::string cephCluster;
    std::string cephUser;
    std::unordered_map<uint64_t, std::string> cephPools;  // pool id -> pool name
    std::string hdfsNameNode;
    std::string hdfsWorkingPath;
};

// Where a value of the running configuration came from.
enum class ConfSource {
    DEFAULT,  // the key's registered default: no file line sets it
    FILE,     // a line of the configuration file
    BACKUP,   // a line of the backup that the start put in place of the file
    RUNTIME,  // a change made while the service runs (KivConfig::SetAtRunTime)
};

// The word operators see for a source: "default", "file", "backup", "runtime".
const char* ConfSourceWord(ConfSource source);

// One key of the running configuration, its value as text and its source.
struct ConfEntry {
    std::string key;
    std::string value;
    ConfSource source;
};

// The outcome of KivConfig::SetAtRunTime.
enum class ConfSetResult {
    OK,
    UNKNOWN_KEY,    // no such key
    INVALID_VALUE,  // the key's validator refused the value
    NEEDS_RESTART,  // the key is read only at start
};

// The configuration of the caching service. The class plays two roles:
//  - the key/value store Configuration::GetInstance<KivConfig>(), whose
//    LoadDefaultConf registers every key with its default and validator;
//  - the typed settings holder KivConfig::Instance(), which Initialize fills
//    from the store and which the service and the SDK read at run time.
//
// Service-log records of this class name their source "kiv_config_instance";
// its source files that log are therefore named kiv_config_instance.<topic>.cpp,
// since the record prefix cuts the file name at its first dot.
//
// The class is declared visible so that its process-wide objects stay one per
// process also in modules built with hidden symbol visibility.
class __attribute__((visibility("default"))) KivConfig : public Configuration {
public:
    // Result codes of the operations below.
    enum Result : int {
        KIV_CONF_OK = 0,
        KIV_CONF_FAILED = 1,       // failed load or derivation, inconsistent lists
        KIV_CONF_FILE_FAILED = 2,  // failed file operation
        KIV_CONF_INVALID = 3,      // invalid input
    };

    // Files kept in the directory of the configuration file.
    static constexpr const char* kDefaultConfPath = "/etc/veyra/veyra.conf";
    static constexpr const char* kConfFileName = "veyra.conf";
    // A complete configuration that replaces "veyra.conf" at the next start.
    static constexpr const char* kConfBakName = "veyra.conf.bak";
    // A complete configuration about to become "veyra.conf.bak".
    static constexpr const char* kConfBakInitName = "veyra.conf.bak.init";
    // The copy being written; renamed to "veyra.conf.bak.init" only once it is
    // complete and synced, and removed when a start finds it left over.
    static constexpr const char* kConfBakInitTmpName = "veyra.conf.bak.init.tmp";

    // Keys that hosts read themselves.
    static constexpr const char* kLogLevelKey = "veyra.log.level";
    // Seconds an attach session may stay idle before the console ends it; 0: never.
    static constexpr const char* kSessionIdleTimeoutKey = "veyra.console.session_idle_timeout_sec";

    static constexpr size_t kMaxPathLength = 4096;
    static constexpr size_t kMaxDiskPathNum = 64;
    static constexpr size_t kMaxStandaloneVirtualDiskNum = 16;

    KivConfig() = default;
    ~KivConfig() override;

    KivConfig(const KivConfig&) = delete;
    KivConfig& operator=(const KivConfig&) = delete;

    // Registers every key of the service configuration with its default value
    // and its validator (all under tag 0).
    void LoadDefaultConf() override;

    // The process-wide settings holder; null when it could not be allocated,
    // which callers treat as the absence of configuration. It lives in the
    // same process-wide slot as the store (one per process, even across
    // libraries loaded with RTLD_LOCAL) rather than in a function-local
    // static: such a static's destruction is registered by the first module
    // that calls it, and unloading that module (a plug-in) would destroy the
    // holder under the service's feet.
    __attribute__((visibility("default"))) static Ref<KivConfig> Instance()
    {
        return Configuration::GetHolder<KivConfig>();
    }

    // Loading, backup recovery and dump.
    int Initialize(const std::string& path = kDefaultConfPath);
    void BakFileProcess(const std::string& path);
    void DumpToLog();
    int ReplaceFile(const std::string& oldFile, const std::string& newFile);

    // Derivation of the typed settings from the store.
    int AutoConfAfterLoadFromFile(const Ref<Configuration>& store);
    int AutoConfigNet(const Ref<Configuration>& store);
    int AutoConfigDaemon(const Ref<Configuration>& store);
    int AutoConfigDaemonLogAndOther(const Ref<Configuration>& store);
    int AutoConfigDaemonCache(const Ref<Configuration>& store);
    int AutoConfigDaemonDisk(const Ref<Configuration>& store);
    int AutoConfigCm(const Ref<Configuration>& store);
    int AutoConfigClient(const Ref<Configuration>& store);
    int AutoConfigUnderFs(const Ref<Configuration>& store);

    // Cache disks and standalone selection.
    void ResizeDaemonConfigDisks(const std::string& diskPath);
    int CheckDiskIsExist(const std::string& diskPath, uint32_t& index) const;
    void SetStandaloneDeviceInfo(uint32_t deviceId);
    int UpdateStandaloneDiskCapacity(uint32_t diskId, int64_t capacity);
    int SelectStandaloneDiskByDeviceInfo();
    int SelectStandaloneVirtualDisks(uint16_t diskPathNum);
    int SelectStandaloneDiskLegacy(uint16_t diskPathNum);

    // Adding disk paths to the configuration file.
    int AddDiskPath(const std::string& diskPath, const std::string& confPath);
    int CreateDiskConfBak(const std::string& diskPath);
    // The same for the configuration file confPath: the backup files lie
    // beside it, where Initialize(confPath) looks for them at the next start.
    int CreateDiskConfBakFor(const std::string& confPath, const std::string& diskPath);

    // The running configuration: every key of the store in byte order of
    // the keys, with its value as text and where it came from.
    std::vector<ConfEntry> RunningConfiguration();
    // The file the last Initialize read; empty before.
    std::string ConfPath();

    // Keys that SetAtRunTime accepts, in byte order.
    static std::vector<std::string> RunTimeKeys();
    // Changes a key of the running configuration as a file line would set
    // it: the value is converted to the key's type and checked by its
    // validator, then stored in the store and applied to the holder through
    // the run-time changes below (the write-cache water levels) or its
    // derived member (the log level). The file is not changed. Anything but
    // OK leaves everything as it was, with one line saying why in message.
    // Callers serialise their changes.
    ConfSetResult SetAtRunTime(const std::string& key, const std::string& value, std::string& message);

    // Run-time changes of the holder's settings (never written back).
    uint64_t ModifyConfigEvictWaterLevel(uint8_t tier, uint64_t level);
    std::string ModifyConfigMemReadWriteRatio(const std::string& ratio);
    std::string ModifyConfigDiskReadWriteRatio(const std::string& ratio);

    // Atomic reads of the write-cache eviction water levels (percent).
    uint64_t WcacheMemEvictLevel() const { return LoadLevel(mDaemonConfig.wcacheMemEvictLevel); }
    uint64_t WcacheDiskEvictLevel() const { return LoadLevel(mDaemonConfig.wcacheDiskEvictLevel); }

    bool IsInitialized() const { return mInitialized; }
    uint32_t StandaloneDiskIndex() const { return mStandaloneDiskIndex; }
    bool StandaloneDeviceConfigured() const { return mStandaloneDeviceConfigured; }
    uint32_t StandaloneDeviceId() const { return mStandaloneDeviceId; }

    KivNetConfig mNetConfig;
    KivCmConfig mCmConfig;
    KivDaemonConfig mDaemonConfig;
    KivClientConfig mClientConfig;
    KivUnderFsConfig mUnderFsConfig;

private:
    static uint64_t LoadLevel(const uint64_t& level)
    {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(level)).load(std::memory_order_relaxed);
    }
    static void StoreLevel(uint64_t& level, uint64_t value)
    {
        std::atomic_ref<uint64_t>(level).store(value, std::memory_order_relaxed);
    }

    // The value source of key, under mLock; storeFileKeys is the store's mFileKeys.
    ConfSource SourceOf(const std::string& key, const std::set<std::string>& storeFileKeys) const;

    bool mInitialized = false;
    // What RunningConfiguration reports besides the values, under mLock.
    std::string mConfPath;
    bool mConfFromBackup = false;        // recovery put a backup in place of the file
    std::set<std::string> mRunTimeKeys;  // keys that SetAtRunTime changed
    // An earlier Initialize read a file into the store; a retry starts again
    // from the defaults, so that lines removed from the file since then do
    // not keep their old values.
    bool mStoreRead = false;
    uint32_t mStandaloneDiskIndex = 0;
    bool mStandaloneDeviceConfigured = false;
    uint32_t mStandaloneDeviceId = 0;
};

}  // namespace tarn::kiv

#endif
