// 3. Put stream to a disk file beside a plain sequential direct write of the
// same object size to a file in the same directory. Every put is acknowledged
// only once its record is on the device (direct I/O), as every plain write is.
// The plain write and the put streams take turns in rounds, each writing a
// part of its total per round (Tally).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kiv_config.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::bench {
namespace {

constexpr uint64_t kMemCap = 64ull << 20;
constexpr uint64_t kDiskBytes = 2ull << 30;  // room for both streams without eviction
constexpr uint32_t kWriters = 8;
constexpr uint32_t kRounds = 4;

double MBps(const Tally& tally)
{
    return tally.Rate() / 1e6;
}

// Several times the write cache at both sizes, so that the stream is timed
// while the evictor works and the cache's memory is reused, as in a long
// stream, not only while the cache is first filled.
uint64_t TotalBytes(uint64_t size)
{
    return size >= (64u << 10) ? 384ull << 20 : 256ull << 20;
}

// One round of one thread writing size bytes at a time, one after the other,
// with O_DIRECT, from byte `at` of the file on.
void PlainSequentialWrite(int fd, const void* buffer, uint64_t size, uint64_t at, uint64_t bytes, Tally& tally)
{
    bool ok = fd >= 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t end = at + bytes; ok && at < end; at += size) {
        ok = pwrite(fd, buffer, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    }
    tally += Tally{static_cast<double>(bytes), SecondsSince(start), !ok};
}

// One round of puts of objects first .. first + count - 1 of size bytes from
// writers threads, each with keys of its own.
void PutRound(const std::string& prefix, uint64_t size, uint64_t first, uint64_t count, uint32_t writers, Tally& tally)
{
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::vector<char> value(size, 'p');
            for (uint64_t i = first + w; i < first + count; i += writers) {
                const std::string key = prefix + std::to_string(i);
                failures += PutRetrying(key, value.data(), size, ObjLocation{{i % 2, 0}}) != KIV_OK;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (failures.load() != 0) {
        BenchFailed("  %llu puts failed\n", static_cast<unsigned long long>(failures.load()));
    }
    tally += Tally{static_cast<double>(count * size), SecondsSince(start), failures.load() != 0};
}

}  // namespace

void RunPutStream(const std::string& dir)
{
    std::printf("3. Put stream to a disk file through a %llu MiB write cache, beside one thread of sequential "
                "O_DIRECT writes of the same size (goal: >= 85 %%) [load %s]\n",
                static_cast<unsigned long long>(kMemCap >> 20), LoadAverage().c_str());
    for (uint64_t size : {4ull << 10, 64ull << 10}) {
        Tally plain, single, stream;
        const std::string path = dir + "/kiv_bench_seq_write";
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_DIRECT, 0600);
        void* buffer = nullptr;
        if (fd < 0 || posix_memalign(&buffer, 4096, size) != 0 || !StartEngine(dir, kDiskBytes, kMemCap, 90)) {
            BenchFailed("  cannot set up the %llu KiB stream\n", static_cast<unsigned long long>(size >> 10));
            if (fd >= 0) {
                close(fd);
            }
            free(buffer);
            continue;
        }
        std::memset(buffer, 'w', size);
        const uint64_t perRound = TotalBytes(size) / size / kRounds;  // objects
        for (uint32_t round = 0; round < kRounds; ++round) {
            PlainSequentialWrite(fd, buffer, size, round * perRound * size, perRound * size, plain);
            PutRound("put8_", size, round * perRound, perRound, kWriters, stream);
            PutRound("put1_", size, round * perRound, perRound, 1, single);
        }
        StopEngine();
        free(buffer);
        close(fd);
        unlink(path.c_str());
        const double ratio = MBps(plain) > 0 ? MBps(stream) / MBps(plain) : 0;
        std::printf("  %3llu KiB  plain write %7.1f MB/s | put, 1 writer %7.1f MB/s (%5.1f %%) | put, %u writers "
                    "%7.1f MB/s (%5.1f %%) [load %s]\n",
                    static_cast<unsigned long long>(size >> 10), MBps(plain), MBps(single),
                    MBps(plain) > 0 ? 100 * MBps(single) / MBps(plain) : 0, kWriters, MBps(stream), 100 * ratio,
                    LoadAverage().c_str());
        Figures().ratios[size == (4u << 10) ? "put_vs_seq_write_4k" : "put_vs_seq_write_64k"] = ratio;
    }
}

}  // namespace tarn::kiv::bench
