// Restart time against the amount of data: a start that loads the index
// checkpoint of a clean stop, and a start that scans the record headers (what
// a start after a crash does; the checkpoint is removed to get it).
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bench_common.h"
#include "kiv_config.h"
#include "kiv_sdk_host.h"

namespace tarn::kiv::bench {
namespace {

// Number of threads that Fill puts from.
constexpr uint32_t kThreads = 16;

// Configures the engine: 256 MiB memory cap, read ratio 0, write ratio 10, no configured disk
// paths, tracing off. It then adds the development disk file, starts the embedded engine on
// dataDir, and finds or creates the bench tenant's cache. On any failure it prints a message and
// returns false. Every start in MeasureRestart calls this with the same arguments, so the timed
// starts differ only in what is on disk.
bool StartOn(const std::string& dataDir, const std::string& disk, uint64_t diskBytes)
{
    Ref<KivConfig> config = KivConfig::Instance();
    config->mDaemonConfig.memCap = 256ull << 20;
    config->mDaemonConfig.memReadRatio = 0;
    config->mDaemonConfig.memWriteRatio = 10;
    config->mDaemonConfig.diskPaths.clear();
    config->mDaemonConfig.diskCapacities.clear();
    config->mDaemonConfig.traceEnable = false;
    config->ModifyConfigEvictWaterLevel(0, 90);
    if (KivAddDevelopmentDisk(disk, diskBytes) != KIV_OK) {
        BenchFailed("cannot create the disk file %s\n", disk.c_str());
        return false;
    }
    const int result = KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{dataDir, ""});
    uint64_t id = 0;
    // The cache is looked up first and created only when the lookup fails, since it may already be
    // there when the engine starts on the data of an earlier run.
    if (result != KIV_OK ||
        (KivGetCache(kBenchTenant, &id) != KIV_OK && KivCreateCache(kBenchTenant, KivCacheAttr{0, 0}) != KIV_OK)) {
        BenchFailed("cannot start the engine: %d\n", result);
        return false;
    }
    return true;
}

// Puts count objects of size bytes from kThreads threads; false on a failure.
bool Fill(uint64_t count, uint64_t size)
{
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    // Thread t puts keys t, t + 16, t + 32, and so on. The first failed put stores false, and
    // every thread stops at its next check of ok.
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<char> value(size, 'r');
            for (uint64_t i = t; i < count && ok.load(); i += kThreads) {
                const std::string key = "restart" + std::to_string(i);
                // The location's first field alternates with the key's parity.
                if (KivPut(kBenchTenant, key.c_str(), value.data(), size, ObjLocation{{i % 2, 0}}) != KIV_OK) {
                    ok.store(false);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return ok.load();
}

}  // namespace

// Runs in this order: clean the directory and disk file, start, fill (timed), stop (timed), start
// (timed), stop, delete the checkpoint, start (timed), stop, clean up. If a start fails, the
// function returns before printing anything.
void MeasureRestart(const std::string& dir, uint64_t count, uint64_t size)
{
    const std::string dataDir = dir + "/kiv_bench_restart";
    const std::string disk = dir + "/kiv_bench_restart_disk";
    std::filesystem::remove_all(dataDir);
    std::filesystem::create_directories(dataDir);
    unlink(disk.c_str());
    // Small objects take a 4 KiB block each.
    const uint64_t diskBytes = count * std::max<uint64_t>(size + 4096, 8192) * 5 / 4 + (256ull << 20);
    if (!StartOn(dataDir, disk, diskBytes)) {
        return;
    }
    auto start = std::chrono::steady_clock::now();
    if (!Fill(count, size)) {
        BenchFailed("restart: a put failed\n");
        // The engine is stopped even on failure, so the next MeasureRestart can start it again.
        StopEngine();
        return;
    }
    const double fill = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    // This stop follows the fill with nothing deleted, so the next start has a checkpoint to load.
    StopEngine();
    const double stop = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    if (!StartOn(dataDir, disk, diskBytes)) {
        return;
    }
    const double fromCheckpoint = SecondsSince(start);
    // Only the million-object run stores its checkpoint start time, through the reference
    // RestartOneMillionSeconds returns.
    if (count == 1000000) {
        RestartOneMillionSeconds() = fromCheckpoint;
    }
    StopEngine();
    // Without the checkpoint file, the next start has to scan the record headers.
    std::filesystem::remove(dataDir + "/index.ckpt");
    start = std::chrono::steady_clock::now();
    if (!StartOn(dataDir, disk, diskBytes)) {
        return;
    }
    const double byScan = SecondsSince(start);
    StopEngine();
    // The per-million figures normalise the times. For example, 0.5 s for 48000 objects prints
    // 10.417 s per million.
    const double gb = static_cast<double>(count * size) / 1e9;
    std::printf("restart, %llu objects of %llu bytes (%.2f GB, put in %.1f s): clean stop %.3f s, "
                "start from the checkpoint %.3f s (%.3f s per million objects), "
                "start by header scan %.3f s (%.3f s per million)\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(size), gb, fill, stop,
                fromCheckpoint, fromCheckpoint * 1e6 / count, byScan, byScan * 1e6 / count);
    std::filesystem::remove_all(dataDir);
    unlink(disk.c_str());
}

void RunRestart(const std::string& dir)
{
    MeasureRestart(dir, 4800, 64 << 10);   // 0.3 GB
    MeasureRestart(dir, 48000, 64 << 10);  // 3 GB
    MeasureRestart(dir, 1000000, 100);     // a million small objects
}

}  // namespace tarn::kiv::bench
