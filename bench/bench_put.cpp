// 3. Put stream to a disk file beside a plain sequential direct write of the
// same object size to a file in the same directory. Every put is acknowledged
// only once its record is on the device (direct I/O), as every plain write is.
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
constexpr uint32_t kWriters = 8;

// Several times the write cache at both sizes, so that the stream is timed
// while the evictor works and the cache's memory is reused, as in a long
// stream, not only while the cache is first filled.
uint64_t TotalBytes(uint64_t size)
{
    return size >= (64u << 10) ? 384ull << 20 : 256ull << 20;
}

// MB/s of one thread writing size bytes at a time, one after the other, with
// O_DIRECT; 0 when the file cannot be written.
double PlainSequentialWrite(const std::string& dir, uint64_t size)
{
    const std::string path = dir + "/kiv_bench_seq_write";
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_DIRECT, 0600);
    void* buffer = nullptr;
    if (fd < 0 || posix_memalign(&buffer, 4096, size) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    std::memset(buffer, 'w', size);
    const uint64_t total = TotalBytes(size);
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; ok && at < total; at += size) {
        ok = pwrite(fd, buffer, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    }
    const double elapsed = SecondsSince(start);
    free(buffer);
    close(fd);
    unlink(path.c_str());
    return ok ? total / elapsed / 1e6 : 0;
}

// MB/s of puts of size bytes from writers threads, each with keys of its own.
double PutStream(const std::string& dir, uint64_t size, uint32_t writers)
{
    if (!StartEngine(dir, 1ull << 30, kMemCap, 90)) {
        return 0;
    }
    const uint64_t count = TotalBytes(size) / size;
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::vector<char> value(size, 'p');
            for (uint64_t i = w; i < count; i += writers) {
                const std::string key = "put_" + std::to_string(i);
                int result = KIV_ERR_NO_SPACE_RETRY;
                while ((result = KivPut(kBenchTenant, key.c_str(), value.data(), size, ObjLocation{{i % 2, 0}})) ==
                       KIV_ERR_NO_SPACE_RETRY) {
                }
                failures += result != KIV_OK;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double elapsed = SecondsSince(start);
    StopEngine();
    if (failures.load() != 0) {
        std::printf("  %llu puts failed\n", static_cast<unsigned long long>(failures.load()));
        return 0;
    }
    return count * size / elapsed / 1e6;
}

}  // namespace

void RunPutStream(const std::string& dir)
{
    std::printf("3. Put stream to a disk file through a %llu MiB write cache, beside one thread of sequential "
                "O_DIRECT writes of the same size (goal: >= 85 %%) [load %s]\n",
                static_cast<unsigned long long>(kMemCap >> 20), LoadAverage().c_str());
    for (uint64_t size : {4ull << 10, 64ull << 10}) {
        const double plain = PlainSequentialWrite(dir, size);
        const double single = PutStream(dir, size, 1);
        const double stream = PutStream(dir, size, kWriters);
        const double ratio = plain > 0 ? stream / plain : 0;
        std::printf("  %3llu KiB  plain write %7.1f MB/s | put, 1 writer %7.1f MB/s (%5.1f %%) | put, %u writers "
                    "%7.1f MB/s (%5.1f %%) [load %s]\n",
                    static_cast<unsigned long long>(size >> 10), plain, single, plain > 0 ? 100 * single / plain : 0,
                    kWriters, stream, 100 * ratio, LoadAverage().c_str());
        Figures().ratios[size == (4u << 10) ? "put_vs_seq_write_4k" : "put_vs_seq_write_64k"] = ratio;
    }
}

}  // namespace tarn::kiv::bench
