// 1. Memory-tier batch get beside memcpy of the same bytes.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_common.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::bench {
namespace {

constexpr uint32_t kBatch = 64;
// Must be a multiple of kBatch. first steps 0, 64, ..., 960 and then wraps to 0, so sources[first
// + i] in the memcpy run stays below 1024.
constexpr uint32_t kObjects = 1024;  // cycled through in batches
constexpr double kSeconds = 1.0;

struct Rate {
    double keysPerSecond;
    double gigabytesPerSecond;
};

// Runs batch in groups of 16 calls and reads the clock only after each group, stopping once
// kSeconds have passed. For example, 1.6 M keys of 4 KiB in 1.02 s gives about 1.57 M keys/s and
// 6.4 GB/s.
Rate Measure(uint64_t bytesPerKey, const std::function<void(uint32_t)>& batch)
{
    uint64_t keys = 0;
    uint32_t first = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) {
            batch(first);
            first = (first + kBatch) % kObjects;
            keys += kBatch;
        }
        elapsed = SecondsSince(start);
    } while (elapsed < kSeconds);
    return {keys / elapsed, static_cast<double>(keys * bytesPerKey) / elapsed / 1e9};
}

void RunSize(uint64_t size)
{
    BatchObjects objects;
    // If the put fails, this size prints no row.
    if (!objects.Put("mem_" + std::to_string(size) + "_", size, kObjects)) {
        return;
    }
    // The first run hands Read null buffer pointers and is printed as zero-copy. The second hands
    // it buffers of size bytes owned here and is printed as copy.
    const std::vector<void*> engineBuffers(kBatch, nullptr);
    std::vector<std::vector<char>> own(kBatch, std::vector<char>(size));
    std::vector<void*> ownBuffers;
    for (auto& buffer : own) {
        ownBuffers.push_back(buffer.data());
    }
    // failed collects the result of every batch in both Read runs and is checked once, after all
    // three measurements.
    bool failed = false;
    const Rate zeroCopy = Measure(
        size, [&](uint32_t first) { failed |= !objects.Read(first, kBatch, engineBuffers.data()); });
    const Rate copied = Measure(size,
                                [&](uint32_t first) { failed |= !objects.Read(first, kBatch, ownBuffers.data()); });
    // The same bytes with plain memcpy from one source buffer per object.
    std::vector<std::vector<char>> sources(kObjects, std::vector<char>(size, 's'));
    // The baseline copies into the same own buffers the copy run filled, one source per object.
    const Rate memcpyFigures = Measure(size, [&](uint32_t first) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            std::memcpy(own[i].data(), sources[first + i].data(), size);
        }
        // The empty asm with a memory clobber stops the compiler from dropping copies whose
        // results are never read.
        asm volatile("" ::: "memory");
    });
    if (failed) {
        BenchFailed("batch get failed\n");
    }
    std::printf("  %3llu KiB  zero-copy %10.0f keys/s %6.2f GB/s | copy %10.0f keys/s %6.2f GB/s | memcpy %10.0f "
                "keys/s %6.2f GB/s | copy/memcpy %5.1f %%\n",
                static_cast<unsigned long long>(size >> 10), zeroCopy.keysPerSecond, zeroCopy.gigabytesPerSecond,
                copied.keysPerSecond, copied.gigabytesPerSecond, memcpyFigures.keysPerSecond,
                memcpyFigures.gigabytesPerSecond, 100.0 * copied.gigabytesPerSecond / memcpyFigures.gigabytesPerSecond);
    // Only the 64 KiB ratio is recorded, matching the copy goal printed in the heading.
    if (size == (64u << 10)) {
        Figures().ratios["mem_copy_vs_memcpy_64k"] = copied.gigabytesPerSecond / memcpyFigures.gigabytesPerSecond;
    }
}

}  // namespace

void RunMemoryBatchGet()
{
    std::printf("1. Memory-tier batch get, batch %u, one thread (goal: >= 1.5 M keys/s at 4 KiB, copy >= 70 %% of "
                "memcpy at 64 KiB) [load %s]\n",
                kBatch, LoadAverage().c_str());
    // If the engine does not start, nothing is measured.
    if (!StartEngine("", 0, 1ull << 30, 100)) {
        return;
    }
    RunSize(4 << 10);
    RunSize(64 << 10);
    StopEngine();
}

}  // namespace tarn::kiv::bench
