#ifndef SDK_BATCH_GET_MIX_WORKER_H
#define SDK_BATCH_GET_MIX_WORKER_H

// What the mixed batch-get benchmark hands to its worker threads and gets
// back: keys, per-worker results, one timed batch read with its checks, the
// worker body behind its start gate, and snapshots of the SDK's hit counters.

#include <semaphore.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv_sdk_api.h"
#include "sdk_batch_get_common.h"
#include "sdk_run_latency.h"

namespace tarn::kiv::diagnose {

struct BatchGetMixKey {
    std::string key;
    ObjLocation location{};
    uint32_t crc = 0;  // CRC-32C of the object's content
    bool cache = false;
};
using BatchGetMixKeyList = std::vector<BatchGetMixKey>;

// Written only by its worker; read by the handler after the join.
struct BatchGetMixThreadResult {
    int32_t ret = 0;
    double get_us_sum = 0.0;
    double free_us_sum = 0.0;
    uint32_t finished_batches = 0;
    uint64_t failed_items = 0;
    int32_t first_item_ret = 0;
    uint64_t short_reads = 0;
    RunLatency get_latency;  // of each finished batch's get
};

struct BatchGetMixItemStats {
    uint64_t failed_items = 0;
    int32_t first_item_ret = 0;
    uint64_t short_reads = 0;
};

struct ObservedHitSnapshot {
    bool valid = false;
    uint64_t rcache_mem = 0;
    uint64_t rcache_disk = 0;
    uint64_t rcache_hit = 0;
    uint64_t rcache_total = 0;
    uint64_t wcache_mem = 0;
    uint64_t wcache_disk = 0;
    uint64_t wcache_hit = 0;
    uint64_t wcache_total = 0;
    uint64_t backend = 0;
};

// Spreads a worker's cache keys evenly over its batch: position t (1-based)
// takes a cache key while fewer than ceil(t * c / n) were taken, keeping each
// kind in list order.
BatchGetMixKeyList ArrangeMixBatch(const BatchGetMixKeyList& keys);

// Waits once on startGate, then reads its batch `rounds` times, stopping at
// the first failing batch.
class LineProgress;
void BatchGetMixWorker(const BatchGetMixKeyList& keys, uint32_t blockSize, uint32_t rounds, LineProgress* progress,
                       sem_t* startGate, BatchGetMixThreadResult* result);

// One batch read over keys into the caller's aligned buffers (allocated on
// first use). getUs and freeUs are set only when the batch and its release
// succeeded. Returns 0, the failing SDK or item result, or 2 for a short read,
// a CRC difference (verify set) or unusable buffers.
int32_t RunMixBatch(const BatchGetMixKeyList& keys, uint32_t blockSize, bool verify, AlignedBufferList& buffers,
                    double& getUs, double& freeUs, BatchGetMixItemStats& stats);

// The SDK's cluster-wide hit counters; not valid when the SDK cannot say.
ObservedHitSnapshot QueryObservedHit();

}  // namespace tarn::kiv::diagnose

#endif
