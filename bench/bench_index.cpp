// 4. Index bytes per object on the disk tier, and the resident memory of an
// idle engine.
#include <malloc.h>

#include <vector>

#include "bench_common.h"
#include "cache.h"
#include "key_index.h"

namespace tarn::kiv::bench {

// Takes two figures in turn. First, how much resident memory grows when an idle engine starts with
// a 50 GiB memory cap. Then, how many heap bytes each index entry costs when a million keys are
// inserted directly into a Cache's shard indexes with no engine running.
void RunIndexCost()
{
    constexpr uint32_t kObjects = 1000000;
    std::printf("4. Resident memory of an idle engine beyond the process before its start, measured first "
                "(goal: < 50 MB)\n");
    const uint64_t rssBefore = ResidentBytes();
    // Only a successful start prints the idle figure and stops the engine; a failed start goes
    // straight on to the index measurement.
    if (StartEngine("", 0, 50ull << 30, 90)) {
        const uint64_t rssIdle = ResidentBytes();
        std::printf("  before %.1f MB, engine idle with a 50 GiB memory cap %.1f MB: +%.1f MB\n", rssBefore / 1e6,
                    rssIdle / 1e6, (static_cast<double>(rssIdle) - static_cast<double>(rssBefore)) / 1e6);
        StopEngine();
    }
    std::printf("   Index of %u objects on disk (goal: <= 64 bytes per object beyond the key)\n", kObjects);
    malloc_trim(0);
    // uordblks is the count of bytes in live heap allocations, so every figure below is a
    // difference of two such counts.
    const size_t before = mallinfo2().uordblks;
    uint64_t keyBytes = 0;
    {
        auto cache = std::make_unique<engine::Cache>(1, KivCacheAttr{0, 0}, 1);
        const size_t withCache = mallinfo2().uordblks;
        disk::DiskAddr addr;
        addr.valid = 1;
        for (uint32_t i = 0; i < kObjects; ++i) {
            // A key is the 28-character prefix plus 1 to 7 digits, about 33.9 bytes on average
            // over 0..999999. That key total is subtracted from the per-object figure.
            const std::string key = "batchget_perf_1234_0_target_" + std::to_string(i);
            keyBytes += key.size();
            // Partitions cycle through 0..15, and the hash of partition and key picks the shard,
            // so the entries spread over the shards.
            const uint16_t partition = static_cast<uint16_t>(i % 16);
            const uint64_t hash = engine::HashKey(partition, key);
            engine::Cache::Shard& shard = cache->ShardOf(hash);
            engine::IndexEntry* entry = engine::IndexEntry::Create(partition, key);
            // Every entry gets a valid disk address with its own block number, but nothing is
            // written anywhere, so only index memory grows.
            addr.block = i;
            entry->SetDisk(addr);
            shard.index.Insert(entry, hash);
        }
        const size_t after = mallinfo2().uordblks;
        // The growth is counted from after the cache was built, which leaves the cache's own
        // allocation out. For example, 80 MB over a million objects is 80 bytes each, or 46.1
        // bytes beyond a 33.9-byte key.
        const double perObject = static_cast<double>(after - withCache) / kObjects;
        const double keyAverage = static_cast<double>(keyBytes) / kObjects;
        std::printf("  %.1f bytes per object in all, of which %.1f key bytes: %.1f bytes beyond the key (cache "
                    "shell %zu bytes once)\n",
                    perObject, keyAverage, perObject - keyAverage, withCache - before);
    }
}

}  // namespace tarn::kiv::bench
