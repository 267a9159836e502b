// 2. Disk-tier batch get beside a plain direct-I/O pread loop over the same
// amount of data with the same parallelism.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kiv_config.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::bench {
namespace {

constexpr uint32_t kBatch = 64;
constexpr uint32_t kObjects = 512;
constexpr double kSeconds = 1.0;

// GB/s of a batch loop run for about kSeconds.
double MeasureBatches(uint64_t size, const std::function<bool(uint32_t)>& batch)
{
    uint64_t batches = 0;
    uint32_t first = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        if (!batch(first)) {
            return 0;
        }
        first = (first + kBatch) % kObjects;
        ++batches;
        elapsed = SecondsSince(start);
    } while (elapsed < kSeconds);
    return static_cast<double>(batches * kBatch * size) / elapsed / 1e9;
}

void RunSize(const std::string& diskFile, uint64_t size, uint32_t threads)
{
    BatchObjects objects;
    if (!objects.Put("disk_" + std::to_string(size) + "_", size, kObjects)) {
        return;
    }
    // Wait until the evictor has moved every object to disk.
    for (int tries = 0; tries < 2000; ++tries) {
        CacheResourceInfo* nodes = nullptr;
        uint64_t count = 0;
        KivShowCacheResource(&nodes, &count);
        const bool done = count == 1 && nodes[0].memObjectCount == 0;
        KivFreeCacheResourcePtr(&nodes, count);
        if (done) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<void*> own(kBatch);
    for (auto& buffer : own) {
        if (posix_memalign(&buffer, 4096, size) != 0) {
            return;
        }
    }
    const double engine = MeasureBatches(size, [&](uint32_t first) { return objects.Read(first, kBatch, own.data()); });
    // The same number and size of reads, straight from the file with O_DIRECT,
    // by as many threads as the engine reads with, each looping over its
    // share of the items.
    const int fd = open(diskFile.c_str(), O_RDONLY | O_DIRECT);
    const uint64_t readSize = (size + 4095) / 4096 * 4096;
    const uint64_t span = readSize + 4096;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            void* buffer = nullptr;
            if (posix_memalign(&buffer, 4096, readSize) != 0) {
                return;
            }
            for (uint32_t i = t; !stop.load(std::memory_order_relaxed); i = (i + threads) % kObjects) {
                if (pread(fd, buffer, readSize, static_cast<off_t>(i * span + (1 << 20))) > 0) {
                    bytes.fetch_add(size, std::memory_order_relaxed);
                }
            }
            free(buffer);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    const double plain = static_cast<double>(bytes.load()) / SecondsSince(start) / 1e9;
    close(fd);
    for (void* buffer : own) {
        free(buffer);
    }
    std::printf("  %3llu KiB  engine %6.2f GB/s | pread O_DIRECT, %u threads %6.2f GB/s | engine/pread %5.1f %%\n",
                static_cast<unsigned long long>(size >> 10), engine, threads, plain,
                plain > 0 ? 100.0 * engine / plain : 0.0);
}

}  // namespace

void RunDiskBatchGet(const std::string& dir)
{
    const uint32_t threads = static_cast<uint32_t>(KivConfig::Instance()->mDaemonConfig.batchGetThreadNum);
    std::printf("2. Disk-tier batch get, batch %u, disk file in %s, %u read threads (goal: >= 85 %% of the plain "
                "loop at 64 KiB, >= 70 %% at 4 KiB)\n",
                kBatch, dir.c_str(), threads);
    for (const char* ioEngine : {"sync", "io_uring"}) {
        KivConfig::Instance()->mDaemonConfig.ioEngine = ioEngine;
        std::printf("  io engine %s\n", ioEngine);
        if (!StartEngine(dir, 1ull << 30, 64ull << 20, 0)) {
            continue;
        }
        RunSize(dir + "/kiv_bench_disk", 4 << 10, threads);
        RunSize(dir + "/kiv_bench_disk", 64 << 10, threads);
        StopEngine();
    }
    KivConfig::Instance()->mDaemonConfig.ioEngine = "sync";
}

}  // namespace tarn::kiv::bench
