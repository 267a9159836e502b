/*
 * Runs the per-thread work of the mixed batch-get benchmark. ArrangeMixBatch interleaves a
 * worker's cache and disk keys. BatchGetMixWorker waits on a shared start semaphore and then
 * repeats RunMixBatch for the given rounds. RunMixBatch fills a BatchGetRequest with keys,
 * locations and caller-owned aligned buffers, times the SDK get and the release, and checks each
 * item through CheckItems. The aligned buffers stay in the worker's list between rounds, and item
 * failure counts flow from a per-batch stats struct into the worker's result. QueryObservedHit
 * separately copies the SDK's cluster-wide cache-hit counters.
 */
#include "sdk_batch_get_mix_worker.h"

#include "sdk_line_progress.h"

#include <cerrno>

#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

namespace {

// Returned for failures that carry no SDK result of their own: short reads, CRC mismatches and
// unusable buffers.
constexpr int32_t kMixBatchFailed = 2;

bool PrepareBuffers(std::size_t n, uint32_t blockSize, AlignedBufferList& buffers)
{
    // A non-empty list is left from an earlier round and is reused only when it holds exactly n
    // buffers, so a different batch size fails instead of reallocating.
    if (!buffers.empty()) {
        return buffers.size() == n;
    }
    try {
        buffers.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            AlignedBuffer buffer = AllocateAlignedBuffer(blockSize);
            if (buffer == nullptr) {
                // A partly filled list is emptied so that the next call starts over instead of
                // reusing a short list.
                buffers.clear();
                return false;
            }
            buffers.push_back(std::move(buffer));
        }
    } catch (const std::bad_alloc&) {
        buffers.clear();
        return false;
    }
    return true;
}

// The first item that fails its status or, with verify, its content; the
// batch is released and its result returned. 0 when every item passed.
int32_t CheckItems(const BatchGetMixKeyList& keys, uint32_t blockSize, bool verify, BatchGetRequest& request,
                   BatchGetMixItemStats& stats)
{
    for (uint32_t i = 0; i < request.Count(); ++i) {
        const int32_t result = request.results[i];
        // An item must read exactly blockSize bytes; a shorter or longer length both count as a
        // short read.
        const bool shortRead = request.readLengths[i] != blockSize;
        if (result != KIV_OK || shortRead) {
            ++stats.failed_items;
            // Only the first nonzero SDK item result is kept; a short read with an OK result
            // leaves first_item_ret at 0.
            if (result != KIV_OK && stats.first_item_ret == 0) {
                stats.first_item_ret = result;
            }
            if (shortRead) {
                ++stats.short_reads;
            }
            // Released here because RunMixBatch returns at once on a nonzero result without
            // freeing the batch itself.
            request.Free();
            return result != KIV_OK ? result : kMixBatchFailed;
        }
        // A CRC mismatch or a null buffer is not counted in failed_items; it only ends the batch
        // with kMixBatchFailed.
        if (verify &&
            (request.buffers[i] == nullptr || KivCrcUtil::SoftCrc32(request.buffers[i], blockSize) != keys[i].crc)) {
            request.Free();
            return kMixBatchFailed;
        }
    }
    return KIV_OK;
}

}  // namespace

BatchGetMixKeyList ArrangeMixBatch(const BatchGetMixKeyList& keys)
{
    BatchGetMixKeyList cacheKeys;
    BatchGetMixKeyList diskKeys;
    for (const BatchGetMixKey& key : keys) {
        (key.cache ? cacheKeys : diskKeys).push_back(key);
    }
    const uint64_t c = cacheKeys.size();
    const uint64_t n = keys.size();
    BatchGetMixKeyList arranged;
    arranged.reserve(n);
    std::size_t takenCache = 0;
    std::size_t takenDisk = 0;
    for (uint64_t t = 1; t <= n; ++t) {
        // want is ceil(t * c / n) in integer arithmetic; e.g. 2 cache keys out of 5 give want 1,
        // 1, 2, 2, 2 for t = 1..5, so the order is cache, disk, cache, disk, disk.
        const uint64_t want = (t * c + n - 1) / n;
        // Once the disk list is used up, the remaining positions equal the remaining cache keys,
        // so the cache index stays in range.
        if ((want > takenCache && takenCache < cacheKeys.size()) || takenDisk == diskKeys.size()) {
            arranged.push_back(cacheKeys[takenCache++]);
        } else {
            arranged.push_back(diskKeys[takenDisk++]);
        }
    }
    return arranged;
}

int32_t RunMixBatch(const BatchGetMixKeyList& keys, uint32_t blockSize, bool verify, AlignedBufferList& buffers,
                    double& getUs, double& freeUs, BatchGetMixItemStats& stats)
{
    const auto n = static_cast<uint32_t>(keys.size());
    BatchGetRequest request;
    // Both failures map to kMixBatchFailed, so the caller cannot tell an allocation failure from a
    // failed item.
    if (!request.Allocate(n, blockSize) || !PrepareBuffers(n, blockSize, buffers)) {
        return kMixBatchFailed;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The request holds pointers into keys and buffers, so both must outlive the Get and Free
        // below.
        request.keys[i] = keys[i].key.c_str();
        request.locations[i] = keys[i].location;
        request.buffers[i] = buffers[i].get();
    }
    // Only the Get call lies between t0 and t1; the item checks run before t2, so they fall
    // outside both timings.
    const uint64_t t0 = SteadyNowNs();
    const int32_t result = request.Get();
    const uint64_t t1 = SteadyNowNs();
    if (result != KIV_OK) {
        request.Free();
        return result;
    }
    const int32_t itemResult = CheckItems(keys, blockSize, verify, request, stats);
    if (itemResult != KIV_OK) {
        return itemResult;
    }
    const uint64_t t2 = SteadyNowNs();
    const int32_t freed = request.Free();
    const uint64_t t3 = SteadyNowNs();
    // On a failed release getUs and freeUs keep the caller's values, and the nonzero return ends
    // the worker.
    if (freed == KIV_OK) {
        getUs = ElapsedUs(t0, t1);
        freeUs = ElapsedUs(t2, t3);
    }
    return freed;
}

void BatchGetMixWorker(const BatchGetMixKeyList& keys, uint32_t blockSize, uint32_t rounds, LineProgress* progress,
                       sem_t* startGate, BatchGetMixThreadResult* result)
{
    // Retries the wait after a signal interrupts it; any other error leaves the loop and the
    // worker starts without the gate.
    while (sem_wait(startGate) != 0 && errno == EINTR) {
    }
    // Kept across rounds so that RunMixBatch allocates the aligned buffers only in the first
    // round.
    AlignedBufferList buffers;
    // Cancellation is checked only between rounds, so a batch already in flight completes first.
    for (uint32_t round = 0; round < rounds && !KivSdkCommand::LineCancelled(); ++round) {
        double getUs = 0.0;
        double freeUs = 0.0;
        BatchGetMixItemStats stats;
        // verify is false, so timed worker rounds never compute CRCs.
        const int32_t ret = RunMixBatch(keys, blockSize, false, buffers, getUs, freeUs, stats);
        result->failed_items += stats.failed_items;
        result->short_reads += stats.short_reads;
        // Keeps the earliest nonzero item result across all rounds.
        if (result->first_item_ret == 0) {
            result->first_item_ret = stats.first_item_ret;
        }
        if (ret != KIV_OK) {
            result->ret = ret;
            break;
        }
        ++result->finished_batches;
        result->get_us_sum += getUs;
        result->free_us_sum += freeUs;
        // getUs is turned back into nanoseconds for the latency record; e.g. 12.5 us becomes 12500
        // ns.
        result->get_latency.Add(std::chrono::nanoseconds(static_cast<int64_t>(getUs * 1000.0)));
        progress->Add();
    }
}

ObservedHitSnapshot QueryObservedHit()
{
    ObservedHitSnapshot snapshot;
    CacheHitStat cluster{};
    CacheHitStat* nodes = nullptr;
    uint64_t nodeCount = 0;
    // When the query fails, the snapshot stays invalid with every counter at zero.
    if (KivShowCacheHitRatio(&cluster, &nodes, &nodeCount) == KIV_OK) {
        snapshot.valid = true;
        snapshot.rcache_mem = cluster.rcache_mem;
        snapshot.rcache_disk = cluster.rcache_disk;
        snapshot.rcache_hit = cluster.rcache_hit;
        snapshot.rcache_total = cluster.rcache_total;
        snapshot.wcache_mem = cluster.wcache_mem;
        snapshot.wcache_disk = cluster.wcache_disk;
        snapshot.wcache_hit = cluster.wcache_hit;
        snapshot.wcache_total = cluster.wcache_total;
        snapshot.backend = cluster.backend;
    }
    // The per-node array is released on both paths; its per-node counters are not used.
    KivFreeCacheHitPtr(&nodes, nodeCount);
    return snapshot;
}

}  // namespace tarn::kiv::diagnose
