#ifndef KIV_SDK_HOST_H
#define KIV_SDK_HOST_H

// Lifecycle of the embedded cache engine, for the process that hosts the SDK.
//
//   KivConfig::Instance()->Initialize(confPath);       // the settings
//   KivAddDevelopmentDisk(dir + "/disk0", 1 << 30);     // optional, files as disks
//   KivInitialize(KivInitMode::EMBEDDED, {dataDir, confPath});
//   ... SDK operations (kiv_sdk_api.h) ...
//   KivShutdown();                                      // flush, join every thread
//
// Every function returns a KivResult code (kiv_sdk_api.h).

#include <cstdint>
#include <string>

namespace tarn::kiv {

enum class KivInitMode : uint32_t {
    EMBEDDED = 0,    // every disk of the settings' disk list
    STANDALONE = 1,  // the disk selected by the device id (KivSetStandaloneDevice)
};

struct KivHostOptions {
    // Directory of the engine's own state: the cache catalogue, the disks
    // added at run time and the index checkpoint of a clean stop. Empty: the
    // catalogue is rebuilt from the objects on disk (attributes 0), every
    // start scans the disks, and KivAddDisk needs confPath.
    std::string dataDir;
    // The configuration file the settings were loaded from; KivAddDisk records
    // added disks beside it (applied by the next Initialize). Empty: added
    // disks last until shutdown only.
    std::string confPath;
    // Join the cluster the settings describe (ZooKeeper at veyra.cm.zk_host,
    // this node at the address veyra.net.data.ip_mask selects and at
    // veyra.net.data.listen_port); needs dataDir, where the node keeps its
    // id. False: the engine is a cluster of one.
    bool cluster = false;
};

// Records the device id of a standalone process (before KivInitialize).
int32_t KivSetStandaloneDevice(uint32_t deviceId);

// Starts the engine from KivConfig::Instance() (after its Initialize): memory
// capacity and read/write ratio, partition count, disks, I/O engine, batch-read
// settings; recovers caches and objects from the disks. KIV_ERR_EXISTS when
// the engine runs already.
int32_t KivInitialize(KivInitMode mode, const KivHostOptions& options);

// Creates (or grows) the regular file path to sizeBytes and appends it to the
// settings' disk list, as a cache disk for development machines without a
// spare block device. Call before KivInitialize; the file is taken by the
// next start.
int32_t KivAddDevelopmentDisk(const std::string& path, uint64_t sizeBytes);

// Stops the engine: refuses new operations, waits for running ones and for
// pending loads, writes to disk the objects put while there was no disk,
// saves the catalogue and the index checkpoint, closes the disks and joins
// every engine thread. Every acknowledged put is on disk already when there
// is one; without a disk tier, objects held only in memory are lost. Does
// nothing when the engine is not running.
void KivShutdown();

// True between a successful KivInitialize and KivShutdown.
bool KivIsRunning();

// What a readiness probe needs to know of the engine.
struct KivEngineHealth {
    bool running = false;       // the rest is valid only when true
    uint32_t disks = 0;         // cache disks in use
    uint32_t failedDisks = 0;   // of those, the ones that failed a write and take no more data
    bool underFs = false;       // an under-file-system is configured
    int32_t underFsResult = 0;  // KIV_OK when it answered the probe, else the KivResult it gave
};

// Probes the running engine: its disks, and the under-file-system with one
// stat of an object, which waits at most the I/O time-out. Safe beside
// operations on other threads.
KivEngineHealth KivProbeEngineHealth();

}  // namespace tarn::kiv

#endif
