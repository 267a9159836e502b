/*
 * Implements the C entry points of the SDK over one process-wide BenchSdk, so the benchmark
 * commands run against an in-memory store. Every entry point takes the single static lock, asks
 * the programmed results and key faults whether to fail, then reads or writes objects and appends
 * what it saw to the observation fields. Batch reads allocate an item's buffer only when the
 * caller passes null, and remember those indexes under the buffers array so KivBatchGetFree
 * releases exactly them. Cache hits are counted per served batch item from the words in its key.
 */
#include "bench_kiv_sdk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarn::kiv::testing {

BenchSdk& BenchSdk::Get()
{
    // A function-local static is built once on first use, thread-safely, and lives for the whole
    // process.
    static BenchSdk sdk;
    return sdk;
}

std::mutex& BenchSdk::Lock()
{
    // A separate static lock lets Reset hold it while it replaces the instance Get returns.
    static std::mutex lock;
    return lock;
}

void BenchSdk::Reset()
{
    const std::lock_guard<std::mutex> hold(Lock());
    // Assigning a default-built value clears objects, faults, programmed results, counters and
    // open batches, and restores partitions to 8 and hitQueriesBeforeFailure to its large default.
    Get() = BenchSdk{};
}

const KeyFault* BenchSdk::FaultFor(FaultKind kind, const std::string& key, uint32_t use) const
{
    // The first matching fault in list order wins. Matching is by substring, so "file_1_2" also
    // matches "file_1_20"; callers outside batch reads pass use 1, so a fault with fromUse above 1
    // fires only for batch items.
    for (const KeyFault& fault : faults) {
        if (fault.kind == kind && key.find(fault.keyPart) != std::string::npos && use >= fault.fromUse) {
            return &fault;
        }
    }
    return nullptr;
}

int32_t BenchSdk::ResultOf(const std::string& operation) const
{
    const auto found = results.find(operation);
    // Operations never named in results succeed.
    return found == results.end() ? KIV_OK : found->second;
}

namespace {

void CountHit(CacheHitStat& hits, const std::string& key)
{
    ++hits.wcache_total;
    // "_cache_" is tested first, so a key holding both "_cache_" and "_disk_" counts as a memory
    // hit; every item adds to wcache_total, backend ones included.
    if (key.find("_cache_") != std::string::npos) {
        ++hits.wcache_mem;
        ++hits.wcache_hit;
    } else if (key.find("_disk_") != std::string::npos || key.find("_target_") != std::string::npos) {
        ++hits.wcache_disk;
        ++hits.wcache_hit;
    } else {
        ++hits.backend;
    }
}

// Serves one item of a batch; true when it allocated the item's buffer. The
// caller holds the lock.
bool ServeItem(BenchSdk& sdk, const std::string& key, uint64_t length, void*& buffer, uint64_t& readLength,
               int32_t& result)
{
    // The use is counted before the lookup, so reads of missing or failing keys still advance it;
    // with fromUse 3, the third batch read of a key is the first to fail.
    const uint32_t use = ++sdk.batchUses[key];
    const auto found = sdk.objects.find(key);
    // A missing key reports not-found without consulting faults or counting a hit.
    if (found == sdk.objects.end()) {
        result = KIV_ERR_NOT_FOUND;
        return false;
    }
    // Item faults are checked before CountHit, so failed items leave the hit figures unchanged.
    if (const KeyFault* fault = sdk.FaultFor(FaultKind::ItemFails, key, use)) {
        result = fault->result;
        return false;
    }
    CountHit(sdk.hits, key);
    const std::string& data = found->second;
    // Example: a 4096-byte object read with length 1000 places 1000 bytes; with length 8192 it
    // places 4096.
    const uint64_t placed = std::min<uint64_t>(length, data.size());
    const bool allocated = buffer == nullptr;
    if (allocated) {
        // At least one byte is requested so an empty object still gets a buffer of its own.
        buffer = std::malloc(std::max<uint64_t>(placed, 1));
    }
    // A caller-supplied buffer must hold placed bytes.
    std::memcpy(buffer, data.data(), placed);
    readLength = placed;
    // Only the reported length shrinks; the bytes copied stay the same.
    if (sdk.FaultFor(FaultKind::ShortRead, key, use) != nullptr && readLength > 0) {
        --readLength;
    }
    // placed, not readLength, guards the flip, so a one-byte item made short still has its byte
    // flipped.
    if (sdk.FaultFor(FaultKind::CorruptData, key, use) != nullptr && placed > 0) {
        static_cast<uint8_t*>(buffer)[0] ^= 0xFFu;
    }
    return allocated;
}

}  // namespace

}  // namespace tarn::kiv::testing

using tarn::kiv::testing::BenchSdk;
using tarn::kiv::testing::FaultKind;

extern "C" {

int32_t KivCalcLocation(uint64_t /*tenantId*/, uint64_t seed, ObjLocation* location)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    const BenchSdk& sdk = BenchSdk::Get();
    const int32_t result = sdk.ResultOf("KivCalcLocation");
    // Example: seed 13 with 8 partitions gives partition 5; the location is written only on
    // success.
    if (result == KIV_OK) {
        *location = ObjLocation{{seed % sdk.partitions, 0}};
    }
    return result;
}

int32_t KivPut(uint64_t /*tenantId*/, const char* key, const void* data, uint64_t length, ObjLocation /*location*/)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    BenchSdk& sdk = BenchSdk::Get();
    // Counted before any refusal, so retried and failed puts show in puts too.
    ++sdk.puts;
    // Transient refusals come before key faults and apply to whatever key arrives next.
    if (sdk.transientPuts > 0) {
        --sdk.transientPuts;
        return KIV_ERR_NO_SPACE_RETRY;
    }
    if (const auto* fault = sdk.FaultFor(FaultKind::PutFails, key, 1)) {
        return fault->result;
    }
    // A second put of the same key overwrites the data while putKeys gains a second entry.
    sdk.objects[key].assign(static_cast<const char*>(data), length);
    sdk.putKeys.emplace_back(key);
    return KIV_OK;
}

int32_t KivGet(uint64_t /*tenantId*/, const char* key, uint64_t offset, uint64_t length, ObjLocation /*location*/,
               void* buffer, uint64_t* readLength)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    const BenchSdk& sdk = BenchSdk::Get();
    // KivGet neither counts hits nor advances batchUses.
    if (const auto* fault = sdk.FaultFor(FaultKind::GetFails, key, 1)) {
        return fault->result;
    }
    const auto found = sdk.objects.find(key);
    // An offset equal to the size is allowed and yields zero bytes.
    if (found == sdk.objects.end() || offset > found->second.size()) {
        return KIV_ERR_NOT_FOUND;
    }
    // Example: a 10-byte object read at offset 4 with length 100 places 6 bytes.
    const uint64_t placed = std::min<uint64_t>(length, found->second.size() - offset);
    std::memcpy(buffer, found->second.data() + offset, placed);
    *readLength = placed;
    return KIV_OK;
}

int32_t KivBatchExist(uint64_t /*tenantId*/, const char* const* keys, const ObjLocation* /*locations*/, uint32_t count,
                      uint8_t* exists)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    BenchSdk& sdk = BenchSdk::Get();
    // Recorded before the checks, so refused calls appear in existSlices too.
    sdk.existSlices.push_back(count);
    const int32_t result = sdk.ResultOf("KivBatchExist");
    if (result != KIV_OK || count > KIV_MAX_BATCH_EXIST) {
        // A programmed failure takes precedence over the batch-size limit.
        return result != KIV_OK ? result : KIV_ERR_INVALID_ARG;
    }
    for (uint32_t i = 0; i < count; ++i) {
        exists[i] = sdk.objects.count(keys[i]) != 0 ? 1 : 0;
    }
    return KIV_OK;
}

int32_t KivBatchGet(uint64_t /*tenantId*/, const char* const* keys, uint32_t count, const uint64_t* offsets,
                    const uint64_t* lengths, const ObjLocation* /*locations*/, void** buffers, uint64_t* readLengths,
                    int32_t* results)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    BenchSdk& sdk = BenchSdk::Get();
    // Keys are recorded before any check, so refused batches appear in batches too.
    sdk.batches.emplace_back(keys, keys + count);
    const int32_t result = sdk.ResultOf("KivBatchGet");
    if (result != KIV_OK) {
        return result;
    }
    // All offsets are checked before any item is served, so one non-zero offset leaves the whole
    // batch unserved and the per-item outputs unwritten.
    for (uint32_t i = 0; i < count; ++i) {
        if (offsets[i] != 0) {
            return KIV_ERR_INVALID_ARG;
        }
    }
    // The entry is keyed by the buffers array's address and created even when no item gets
    // allocated; reusing the array before freeing appends to the same list.
    std::vector<uint32_t>& allocated = sdk.openBatches[buffers];
    for (uint32_t i = 0; i < count; ++i) {
        if (tarn::kiv::testing::ServeItem(sdk, keys[i], lengths[i], buffers[i], readLengths[i], results[i])) {
            allocated.push_back(i);
        }
    }
    // Per-item failures show only in results; the call itself still succeeds.
    return KIV_OK;
}

int32_t KivBatchGetFree(uint64_t /*tenantId*/, void** buffers, uint32_t count)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    BenchSdk& sdk = BenchSdk::Get();
    ++sdk.batchGetFrees;
    const auto open = sdk.openBatches.find(buffers);
    if (open != sdk.openBatches.end()) {
        // Only indexes this SDK allocated, and within count, are freed; caller-owned buffers are
        // left alone.
        for (const uint32_t i : open->second) {
            if (i < count) {
                std::free(buffers[i]);
                buffers[i] = nullptr;
            }
        }
        // Erasing the entry makes a second free of the same array a no-op.
        sdk.openBatches.erase(open);
    }
    // The programmed result comes after the release, so a failing free has still released its
    // buffers.
    return sdk.ResultOf("KivBatchGetFree");
}

int32_t KivBatchGetKeyDiskAddr(uint64_t /*tenantId*/, const char* const* keys, const ObjLocation* /*locations*/,
                               uint32_t count, KeyDiskAddr* addrs)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    const BenchSdk& sdk = BenchSdk::Get();
    const int32_t result = sdk.ResultOf("KivBatchGetKeyDiskAddr");
    if (result != KIV_OK) {
        return result;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Each address is zeroed first, so a key with a NotOnDisk fault comes back with an empty
        // path and count 0.
        addrs[i] = KeyDiskAddr{};
        if (sdk.FaultFor(FaultKind::NotOnDisk, keys[i], 1) == nullptr) {
            std::strcpy(addrs[i].path, "/dev/bench0");
            addrs[i].count = 1;
        }
    }
    return KIV_OK;
}

int32_t KivShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    BenchSdk& sdk = BenchSdk::Get();
    // The counter falls by one per success and at 0 the call fails without touching its outputs:
    // with hitQueriesBeforeFailure 2, the third query fails.
    if (sdk.hitQueriesBeforeFailure == 0) {
        return KIV_ERR_INTERNAL;
    }
    --sdk.hitQueriesBeforeFailure;
    *cluster = sdk.hits;
    *nodes = nullptr;
    *nodeCount = 0;
    // The reply holds only cluster figures; nodes stays null and nodeCount 0.
    return KIV_OK;
}

int32_t KivFreeCacheHitPtr(CacheHitStat** nodes, uint64_t /*nodeCount*/)
{
    const std::lock_guard<std::mutex> hold(BenchSdk::Lock());
    // Counted even when nodes is null; for the null list KivShowCacheHitRatio hands out, free does
    // nothing.
    ++BenchSdk::Get().hitFrees;
    if (nodes != nullptr) {
        std::free(*nodes);
        *nodes = nullptr;
    }
    return KIV_OK;
}

}  // extern "C"
