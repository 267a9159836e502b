#ifndef BENCH_KIV_SDK_H
#define BENCH_KIV_SDK_H

// A caching SDK for the benchmark tests: it keeps every object it is given in
// memory, serves batch reads from them on any thread, counts hits the way the
// engine does, and fails the operations, keys and items a test programs.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kiv_sdk_api.h"

namespace tarn::kiv::testing {

enum class FaultKind {
    PutFails,     // KivPut answers `result`
    GetFails,     // KivGet answers `result`
    ItemFails,    // the batch item's result is `result`
    ShortRead,    // the batch item reports one byte less than asked
    CorruptData,  // the batch item's first byte is flipped
    NotOnDisk,    // KivBatchGetKeyDiskAddr reports the key in memory
};

// Applies to keys that contain keyPart, from the key's fromUse-th batch read
// (1-based; batch faults only) on.
struct KeyFault {
    FaultKind kind;
    std::string keyPart;
    int32_t result = KIV_ERR_IO;
    uint32_t fromUse = 1;
};

struct BenchSdk {
    // Programmed behaviour.
    std::map<std::string, int32_t> results;  // whole-operation results by name
    uint64_t partitions = 8;                 // KivCalcLocation gives {seed % partitions, 0}
    uint32_t transientPuts = 0;              // the next puts answering KIV_ERR_NO_SPACE_RETRY
    std::vector<KeyFault> faults;
    uint32_t hitQueriesBeforeFailure = UINT32_MAX;  // KivShowCacheHitRatio calls that succeed

    // Observations.
    std::map<std::string, std::string> objects;
    std::vector<std::string> putKeys;
    std::vector<uint32_t> existSlices;              // count of each KivBatchExist call
    std::vector<std::vector<std::string>> batches;  // keys of each KivBatchGet call
    uint64_t puts = 0;
    uint64_t batchGetFrees = 0;
    uint64_t hitFrees = 0;
    // Served and not yet released, by buffers array, with the items whose
    // data this SDK allocated.
    std::map<void**, std::vector<uint32_t>> openBatches;
    std::map<std::string, uint32_t> batchUses;  // batch reads of each key
    CacheHitStat hits{};

    static BenchSdk& Get();
    static std::mutex& Lock();
    // Back to an empty store and no faults.
    static void Reset();

    // Caller holds Lock().
    const KeyFault* FaultFor(FaultKind kind, const std::string& key, uint32_t use) const;
    int32_t ResultOf(const std::string& operation) const;
};

}  // namespace tarn::kiv::testing

#endif
