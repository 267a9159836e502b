// 3. Put throughput into memory while the evictor moves data to disk.
#include <vector>

#include "bench_common.h"
#include "kiv_config.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::bench {

void RunPutWhileEvicting(const std::string& dir)
{
    constexpr uint64_t kObject = 64 << 10;
    constexpr uint64_t kTotal = 512ull << 20;
    constexpr uint64_t kMemCap = 64ull << 20;
    std::printf("3. Put of %llu MiB in 64 KiB objects through a %llu MiB write cache to a disk file\n",
                static_cast<unsigned long long>(kTotal >> 20), static_cast<unsigned long long>(kMemCap >> 20));
    for (uint64_t level : {100ull, 50ull, 0ull}) {
        // Level 100: puts only wait for room when memory is full.
        if (!StartEngine(dir, 1ull << 30, kMemCap, level)) {
            return;
        }
        std::vector<char> value(kObject, 'p');
        uint64_t retries = 0;
        uint64_t failures = 0;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kTotal / kObject; ++i) {
            const std::string key = "put_" + std::to_string(i);
            int result = KIV_ERR_NO_SPACE_RETRY;
            while ((result = KivPut(kBenchTenant, key.c_str(), value.data(), kObject, ObjLocation{{i % 2, 0}})) ==
                   KIV_ERR_NO_SPACE_RETRY) {
                ++retries;
            }
            failures += result != KIV_OK;
        }
        const double elapsed = SecondsSince(start);
        CacheResourceInfo* nodes = nullptr;
        uint64_t count = 0;
        KivShowCacheResource(&nodes, &count);
        const uint64_t onDisk = count == 1 ? nodes[0].diskObjectCount : 0;
        KivFreeCacheResourcePtr(&nodes, count);
        std::printf("  water level %3llu %%: %8.1f MB/s %8.0f puts/s, %llu transient refusals, %llu failures, %llu of "
                    "%llu objects on disk at the end\n",
                    static_cast<unsigned long long>(level), kTotal / elapsed / 1e6, (kTotal / kObject) / elapsed,
                    static_cast<unsigned long long>(retries), static_cast<unsigned long long>(failures),
                    static_cast<unsigned long long>(onDisk), static_cast<unsigned long long>(kTotal / kObject));
        StopEngine();
    }
}

}  // namespace tarn::kiv::bench
