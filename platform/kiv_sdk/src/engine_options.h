#ifndef KIV_ENGINE_OPTIONS_H
#define KIV_ENGINE_OPTIONS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarn::kiv::engine {

// The store behind the cache, and how the engine talks to it.
struct UnderFsOptions {
    std::string type = "none";  // "none", "ceph" or "hdfs"; empty means "none"
    std::string cephConfPath;
    std::string cephCluster = "ceph";
    std::string cephUser = "client.admin";
    std::map<uint64_t, std::string> cephPools;  // configured pool id -> pool name
    // Bounds connecting, each operation, and how long a put waits for the
    // flusher to make room; at least EngineOptions::kMinIoTimeout.
    std::chrono::milliseconds ioTimeout{60000};
    uint32_t maxFlushesInFlight = 32;  // at least 1
};

// Membership of a cluster of nodes coordinated through ZooKeeper. Disabled,
// the node is a cluster of one, as the engine always was.
struct ClusterOptions {
    bool enabled = false;
    std::string zkHost;  // "host:port[,host:port...]", optionally a chroot path after the last
    std::string root = "/kiv";  // the cluster's entries in ZooKeeper are below it
    // Reaching ZooKeeper and registering must take no longer (at least 1 s).
    std::chrono::seconds registerTimeout{30};
    // A node absent for longer is out of the cluster for good (at least
    // registerTimeout).
    std::chrono::seconds permanentTimeout{60};
    uint32_t initialNodes = 1;  // registered nodes before partitions are assigned; at least 1
    uint32_t copies = 1;        // copies of each partition; only 1 is kept
};

// Everything the engine reads at start. The two write-cache water levels are
// functions so that a change while the engine runs takes effect at once.
// Hosts copy their settings in as they are: SanitiseEngineOptions, run once by
// the start, puts each in range or refuses the set, so that the engine's
// parts read them without checks of their own.
struct EngineOptions {
    static constexpr uint32_t kMaxPartitions = 65536;
    static constexpr uint64_t kDefaultSegmentSize = 4ull << 20;
    static constexpr std::chrono::seconds kMinIoTimeout{1};  // of underFs

    uint64_t memCap = 0;       // bytes of memory for the read and write caches
    int64_t memReadRatio = 0;  // read:write shares; none at all gives memory to writes
    int64_t memWriteRatio = 1;
    int64_t diskReadRatio = 0;
    int64_t diskWriteRatio = 1;
    uint64_t rcacheMemEvictLevel = 90;                                       // percent of the read-cache memory
    std::function<uint64_t()> memEvictLevel = [] { return uint64_t{90}; };   // percent
    std::function<uint64_t()> diskEvictLevel = [] { return uint64_t{90}; };  // percent

    uint32_t ptsCount = 16;  // 1 to kMaxPartitions; 0 is refused
    std::vector<std::string> diskPaths;
    uint64_t segmentSize = kDefaultSegmentSize;  // 0: the default
    std::string ioEngine = "sync";
    // The batch-read settings below are at least 1 (0 becomes 1).
    uint32_t batchGetThreadNum = 32;
    uint32_t batchReadWindowKeys = 128;
    uint32_t batchReadWindowBytesMb = 64;
    // Windows of a batch read in flight at once (they overlap on the device).
    uint32_t batchReadPipelineDepth = 4;

    bool traceEnable = true;
    std::string dataDir;  // the engine's files (data_directory.h); empty: none

    // How a disk added at run time (KivAddDisk) reaches the host's settings,
    // so that the engine reads none itself; each hook may be empty.
    struct AddedDiskHooks {
        // Whether the settings list the (canonical) path already.
        std::function<bool(const std::string& path)> configured;
        // Records the path where the next start reads the settings; false
        // when it could not. Empty: there is no settings file to record in.
        std::function<bool(const std::string& path)> record;
        // Where record writes, for messages.
        std::string recordedIn;
        // The engine took the disk: the running settings list it now.
        std::function<void(const std::string& path)> taken;
    };
    AddedDiskHooks addedDisks;

    UnderFsOptions underFs;

    std::string nodeIp = "127.0.0.1";
    uint16_t nodePort = 0;
    ClusterOptions cluster;

    // A put is acknowledged once its record is written to the disk log
    // (direct I/O), which survives a crash of the process. With syncCommits
    // every group commit also waits for the devices to flush their write
    // caches, so that it survives a power loss too.
#ifdef KIV_DISK_SYNC_COMMITS
    bool syncCommits = true;
#else
    bool syncCommits = false;
#endif
};

// What SanitiseEngineOptions did: one line per setting it put in range, and
// why it refused the set (empty when it did not).
struct OptionsReview {
    std::vector<std::string> corrected;
    std::string refused;
};

// Puts every setting of options in the range its comment gives, in place;
// refuses (and then leaves options as they were given) what no value in range
// can stand for.
OptionsReview SanitiseEngineOptions(EngineOptions& options);

}  // namespace tarn::kiv::engine

#endif
