#ifndef FAKE_KIV_SDK_H
#define FAKE_KIV_SDK_H

// A caching SDK for plug-in tests: every C operation records its call as one
// line of text ("KivDelete 7 k1 3:0") and answers what the test programmed.
// Nothing is stored between calls; results default to KIV_OK.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv_sdk_api.h"

namespace tarn::kiv::testing {

struct FakeSdk {
    // Result of each operation by name ("KivPut"); absent means KIV_OK.
    std::map<std::string, int32_t> results;

    uint64_t openedCacheId = 0;              // KivGetCache's out value
    std::vector<CacheInfo> caches;           // KivService::ListCache
    bool listThrows = false;                 // KivService::ListCache throws std::runtime_error
    ObjLocation calculatedLocation{};        // KivCalcLocation's out value
    std::string storedValue;                 // bytes KivGet places, from offset 0
    std::optional<uint64_t> reportedLength;  // KivGet's read length when set, else what it placed
    ObjInfo statInfo{};                      // KivStat's out value
    uint8_t existFlag = 0;                   // KivBatchExist's flag for every key
    int32_t loadCompletion = KIV_OK;         // result delivered to KivLoad's callback
    std::vector<ObjInfo> listed;             // KivListAll's records
    CacheHitStat clusterHits{};              // KivShowCacheHitRatio
    std::vector<CacheHitStat> nodeHits;
    std::vector<CacheResourceInfo> resources;  // KivShowCacheResource
    std::string traceText;                     // tarn::zentra::GetTraceInfo

    // Every call in order.
    std::vector<std::string> calls;
    // The data of the last KivPut.
    std::string putData;

    static FakeSdk& Get();
    // Back to the state of a fresh process.
    static void Reset();

    int32_t ResultOf(const std::string& operation) const;
};

}  // namespace tarn::kiv::testing

#endif
