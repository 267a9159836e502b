// The cache in front of Ceph RADOS against librados used directly on the
// same objects, in one run, side by side:
//   hot batch get from the cache against direct reads (4 KiB and 64 KiB);
//   cold read-through against a direct read of one object at a time;
//   write-back throughput against direct writes with the same parallelism:
//   a 64 KiB put stream of ten times the cache disk's size (so the disk
//   turns over: clean objects leave it while the stream goes on), and a
//   4 KiB one that the disk holds.
// Both sides of a row share the cluster's state: the cold reads alternate
// one object each, and the direct writes run both before and after the
// cache's, so that background work of the cluster weighs on both alike.
//
//   kiv_under_fs_bench CEPH_CONF [POOL]
// needs a running cluster (scripts/ceph-test-cluster.sh start DIR) and a
// scratch folder under TMPDIR or /tmp.
#include <rados/librados.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kiv_client_log.h"
#include "kiv_config.h"
#include "kiv_sdk_api.h"
#include "kiv_sdk_host.h"
#include "under_fs.h"

namespace tarn::kiv::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTenant = 901;
constexpr uint32_t kBatch = 64;
constexpr uint32_t kInFlight = 32;  // the flusher's bound, and the direct writers'
constexpr uint64_t kDiskBytes = 64ull << 20;

// CPU seconds of this process (the engine's threads, librados' and ours).
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Bytes this process had the block layer read and write so far (the cache's
// disk; librados writes nothing locally).
struct DiskTraffic {
    double read = 0;
    double written = 0;
};

DiskTraffic ProcessDiskTraffic()
{
    std::ifstream in("/proc/self/io");
    DiskTraffic traffic;
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        if (name == "read_bytes:") {
            traffic.read = value;
        } else if (name == "write_bytes:") {
            traffic.written = value;
        }
    }
    return traffic;
}

void Row(const char* what, double ours, double direct, const char* unit)
{
    std::printf("%-44s cache %12.0f  direct %12.0f %-9s  ratio %5.2f   load %s\n", what, ours, direct, unit,
                ours / direct, LoadAverage().c_str());
}

// librados on the cache's namespace, for the direct rows.
class Direct {
public:
    Direct(const std::string& conf, const std::string& pool)
    {
        ok = rados_create2(&mCluster, "ceph", "client.admin", 0) == 0 &&
             rados_conf_read_file(mCluster, conf.c_str()) == 0 && rados_connect(mCluster) == 0 &&
             rados_ioctx_create(mCluster, pool.c_str(), &mIo) == 0;
        if (ok) {
            rados_ioctx_set_namespace(mIo, engine::UnderFsNamespace(kTenant).c_str());
        }
    }
    ~Direct()
    {
        if (mIo != nullptr) {
            rados_ioctx_destroy(mIo);
        }
        if (mCluster != nullptr) {
            rados_shutdown(mCluster);
        }
    }
    rados_ioctx_t Io() const { return mIo; }

    // Reads names in batches of kBatch reads in flight at once.
    void ReadBatches(const std::vector<std::string>& names, size_t size)
    {
        std::vector<std::string> buffers(kBatch, std::string(size, '\0'));
        for (size_t start = 0; start < names.size(); start += kBatch) {
            std::vector<rados_completion_t> completions;
            for (size_t i = start; i < std::min(names.size(), start + kBatch); ++i) {
                rados_completion_t completion = nullptr;
                rados_aio_create_completion2(nullptr, nullptr, &completion);
                rados_aio_read(mIo, names[i].c_str(), completion, buffers[i - start].data(), size, 0);
                completions.push_back(completion);
            }
            for (rados_completion_t completion : completions) {
                rados_aio_wait_for_complete(completion);
                rados_aio_release(completion);
            }
        }
    }

    // Writes every name with kInFlight writes in flight.
    void WriteAll(const std::vector<std::string>& names, const std::string& value)
    {
        std::vector<rados_completion_t> window;
        for (const std::string& name : names) {
            if (window.size() == kInFlight) {
                rados_aio_wait_for_complete(window.front());
                rados_aio_release(window.front());
                window.erase(window.begin());
            }
            rados_completion_t completion = nullptr;
            rados_aio_create_completion2(nullptr, nullptr, &completion);
            rados_aio_write_full(mIo, name.c_str(), completion, value.data(), value.size());
            window.push_back(completion);
        }
        for (rados_completion_t completion : window) {
            rados_aio_wait_for_complete(completion);
            rados_aio_release(completion);
        }
    }

    bool ok = false;

private:
    rados_t mCluster = nullptr;
    rados_ioctx_t mIo = nullptr;
};

std::string Key(const char* kind, size_t size, int i)
{
    return std::string(kind) + "-" + std::to_string(size) + "-" + std::to_string(i);
}

constexpr ObjLocation kPartition{{1, 0}};

bool Put(const std::string& key, const std::string& value)
{
    return KivPut(kTenant, key.c_str(), value.data(), value.size(), kPartition) == KIV_OK;
}

// Waits until the flusher has written every dirty object of the cache.
bool WaitWrittenBack()
{
    if (KivNotifyUpgradePrepare(kTenant) != KIV_OK) {
        return false;
    }
    int ready = KIV_ERR_BUSY;
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(5);
    while ((ready = KivCheckUpgradeReady(kTenant)) == KIV_ERR_BUSY && Clock::now() < deadline) {
        usleep(1000);
    }
    KivNotifyUpgradeFinish(kTenant);
    return ready == KIV_OK;
}

// Brings keys into the memory read cache (hot: the writes may have left
// them on disk only).
void LoadIntoMemory(const std::vector<std::string>& keys)
{
    struct Pending {
        std::mutex lock;
        std::condition_variable done;
        size_t left = 0;
    } pending;
    pending.left = keys.size();
    for (const std::string& key : keys) {
        const auto callback = [](void* context, int32_t) {
            auto* state = static_cast<Pending*>(context);
            std::lock_guard<std::mutex> guard(state->lock);
            if (--state->left == 0) {
                state->done.notify_all();
            }
        };
        if (KivLoad(kTenant, key.c_str(), 0, 0, kPartition, callback, &pending) != KIV_OK) {
            callback(&pending, 0);
        }
    }
    std::unique_lock<std::mutex> guard(pending.lock);
    pending.done.wait(guard, [&] { return pending.left == 0; });
}

void HotBatchGet(Direct& direct, size_t size, int count, int rounds)
{
    std::vector<std::string> keys;
    std::vector<std::string> names;
    const std::string value(size, 'h');
    for (int i = 0; i < count; ++i) {
        keys.push_back(Key("hot", size, i));
        names.push_back(engine::UnderFsObjectName(1, keys.back()));
        Put(keys.back(), value);
    }
    WaitWrittenBack();
    LoadIntoMemory(keys);
    std::vector<const char*> keyPointers(kBatch);
    std::vector<ObjLocation> locations(kBatch, kPartition);
    std::vector<uint64_t> lengths(kBatch, size);
    std::vector<std::string> buffers(kBatch, std::string(size, '\0'));
    std::vector<void*> bufferPointers(kBatch);
    std::vector<uint64_t> readLengths(kBatch);
    std::vector<int32_t> results(kBatch);
    const Clock::time_point cacheStart = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (int start = 0; start < count; start += kBatch) {
            for (uint32_t k = 0; k < kBatch; ++k) {
                keyPointers[k] = keys[(start + k) % count].c_str();
                bufferPointers[k] = buffers[k].data();
            }
            KivBatchGet(kTenant, keyPointers.data(), kBatch, nullptr, lengths.data(), locations.data(),
                        bufferPointers.data(), readLengths.data(), results.data());
        }
    }
    const double cacheRate = static_cast<double>(count) * rounds / SecondsSince(cacheStart);
    const Clock::time_point directStart = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        direct.ReadBatches(names, size);
    }
    const double directRate = static_cast<double>(count) * rounds / SecondsSince(directStart);
    const std::string what = "hot batch get " + std::to_string(size / 1024) + " KiB (batches of 64)";
    Row(what.c_str(), cacheRate, directRate, "objects/s");
}

void ColdReadThrough(Direct& direct, size_t size, int count)
{
    std::vector<std::string> keys;
    std::vector<std::string> names;
    const std::string value(size, 'c');
    for (int i = 0; i < count; ++i) {
        keys.push_back(Key("cold", size, i));
        names.push_back(engine::UnderFsObjectName(1, keys.back()));
        rados_write_full(direct.Io(), names.back().c_str(), value.data(), value.size());
    }
    std::string buffer(size, '\0');
    // Each side reads its own half once (objects nobody has read yet), one
    // object in turn.
    const int half = count / 2;
    double cacheSeconds = 0;
    double directSeconds = 0;
    for (int i = 0; i < half; ++i) {
        Clock::time_point start = Clock::now();
        uint64_t got = 0;
        KivGet(kTenant, keys[i].c_str(), 0, size, kPartition, buffer.data(), &got);
        cacheSeconds += SecondsSince(start);
        start = Clock::now();
        rados_read(direct.Io(), names[half + i].c_str(), buffer.data(), size, 0);
        directSeconds += SecondsSince(start);
    }
    const std::string what = "cold read-through " + std::to_string(size / 1024) + " KiB (one at a time)";
    Row(what.c_str(), half / cacheSeconds, half / directSeconds, "objects/s");
}

// Bytes of the cache not yet written back.
uint64_t DirtyBytes()
{
    CacheResourceInfo* nodes = nullptr;
    uint64_t count = 0;
    if (KivShowCacheResource(&nodes, &count) != KIV_OK) {
        return 0;
    }
    const uint64_t dirty = count != 0 ? nodes[0].underFsDirtyBytes : 0;
    KivFreeCacheResourcePtr(&nodes, count);
    return dirty;
}

// Direct writes of count new objects; their time and CPU seconds.
void DirectWrites(Direct& direct, const char* kind, size_t size, int count, double& seconds, double& cpu)
{
    const std::string value(size, 'w');
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(engine::UnderFsObjectName(1, Key(kind, size, i)));
    }
    const double cpuStart = CpuSeconds();
    const Clock::time_point start = Clock::now();
    direct.WriteAll(names, value);
    seconds += SecondsSince(start);
    cpu += CpuSeconds() - cpuStart;
}

// The cache's rate counts from the first put until every object is written
// back; the drain counts the objects still dirty when the last put returned,
// from then until all are written back (the write-back alone, once the puts
// no longer compete with it for the machine).
void WriteBackThroughput(Direct& direct, size_t size, int count)
{
    double directSeconds = 0;
    double directCpu = 0;
    DirectWrites(direct, "direct-before", size, count, directSeconds, directCpu);

    const std::string value(size, 'w');
    const double cpuStart = CpuSeconds();
    const DiskTraffic trafficStart = ProcessDiskTraffic();
    const Clock::time_point start = Clock::now();
    // As many putting threads as direct writes in flight.
    std::vector<std::thread> putters;
    std::atomic<int> next{0};
    std::atomic<int> refused{0};
    for (uint32_t t = 0; t < kInFlight; ++t) {
        putters.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                if (!Put(Key("wb", size, i), value)) {
                    ++refused;
                }
            }
        });
    }
    for (std::thread& putter : putters) {
        putter.join();
    }
    const double putSeconds = SecondsSince(start);
    const double dirtyAfterPuts = static_cast<double>(DirtyBytes()) / static_cast<double>(size);
    WaitWrittenBack();
    const double cacheSeconds = SecondsSince(start);
    const double cacheCpu = CpuSeconds() - cpuStart;
    const DiskTraffic traffic = ProcessDiskTraffic();
    const double putBytes = static_cast<double>(count) * static_cast<double>(size);

    DirectWrites(direct, "direct-after", size, count, directSeconds, directCpu);
    const double directRate = 2 * count / directSeconds;
    std::printf("  (%d puts of %zu KiB, %.1f times the disk, %d refused; acknowledged after %.2f s with %.0f objects "
                "not yet written back, all written back after %.2f s; CPU per object: cache %.0f us, direct %.0f us; "
                "cache disk written %.2f and read %.2f times the bytes put)\n",
                count, size >> 10, static_cast<double>(count) * size / kDiskBytes, refused.load(), putSeconds,
                dirtyAfterPuts, cacheSeconds, cacheCpu * 1e6 / count, directCpu * 1e6 / (2 * count),
                (traffic.written - trafficStart.written) / putBytes, (traffic.read - trafficStart.read) / putBytes);
    const std::string name = "write-back " + std::to_string(size / 1024) + " KiB";
    Row((name + " (32 putters / in flight)").c_str(), count / cacheSeconds, directRate, "objects/s");
    Row((name + " drain after the puts").c_str(), dirtyAfterPuts / (cacheSeconds - putSeconds), directRate,
        "objects/s");
}

}  // namespace
}  // namespace tarn::kiv::bench

int main(int argc, char** argv)
{
    using namespace tarn::kiv;
    using namespace tarn::kiv::bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: kiv_under_fs_bench CEPH_CONF [POOL]\n");
        return 2;
    }
    const std::string pool = argc > 2 ? argv[2] : "lumpool1";
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/kiv_under_fs_bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    KivClientLog::Instance().mLogLevel = KIV_LOG_WARN;
    Ref<KivConfig> config = KivConfig::Instance();
    KivUnderFsConfig& underFs = config->mUnderFsConfig;
    underFs.fileSystemType = "ceph";
    underFs.cephCfgPath = argv[1];
    underFs.cephCluster = "ceph";
    underFs.cephUser = "client.admin";
    underFs.cephPools = {{0, pool}};
    KivDaemonConfig& daemon = config->mDaemonConfig;
    daemon.memCap = 512ull << 20;
    daemon.memReadRatio = 5;
    daemon.memWriteRatio = 5;
    daemon.diskPaths.clear();
    daemon.diskCapacities.clear();
    daemon.traceEnable = false;
    Direct direct(argv[1], pool);
    uint64_t cacheId = 0;  // a run that was stopped early leaves its cache in the cluster's catalogue
    if (!direct.ok || KivAddDevelopmentDisk(dir + "/disk", kDiskBytes) != KIV_OK ||
        KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{dir, ""}) != KIV_OK ||
        (KivGetCache(kTenant, &cacheId) != KIV_OK && KivCreateCache(kTenant, KivCacheAttr{0, 0}) != KIV_OK)) {
        std::fprintf(stderr, "cannot start the engine in front of %s\n", argv[1]);
        return 1;
    }
    std::printf("cache in front of RADOS (pool %s) against librados on the same objects, %llu MiB cache disk; load "
                "average at start %s\n",
                pool.c_str(), static_cast<unsigned long long>(kDiskBytes >> 20), LoadAverage().c_str());
    HotBatchGet(direct, 4 << 10, 1024, 20);
    HotBatchGet(direct, 64 << 10, 512, 5);
    ColdReadThrough(direct, 4 << 10, 2000);
    ColdReadThrough(direct, 64 << 10, 800);
    WriteBackThroughput(direct, 64 << 10, 10 * kDiskBytes / (64 << 10));
    WriteBackThroughput(direct, 4 << 10, 4000);
    KivDestroyCache(kTenant);
    KivShutdown();
    unlink((dir + "/disk").c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
