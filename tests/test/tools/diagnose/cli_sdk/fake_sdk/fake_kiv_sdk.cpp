/*
 * Implements the SDK's C entry points on the process-wide FakeSdk so plug-in tests can program
 * answers and inspect calls. Each entry point first appends a line of its name and arguments to
 * FakeSdk::calls through Record, then takes its return code from ResultOf. The query operations
 * copy their programmed out values only when that code is KIV_OK. Listing operations hand out
 * malloc'd copies of programmed vectors, which the matching free operations release. KivLoad
 * delivers its callback on a thread held in a function-local static, and Reset joins that thread
 * before replacing the singleton's state.
 */
#include "fake_kiv_sdk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarn::kiv::testing {

namespace {

// Prints only the first two words of the location, so words {3, 0} become "3:0", the form tests
// expect in lines such as "KivDelete 21 k1 3:0".
std::string LocationText(const ObjLocation& location)
{
    return std::to_string(location.words[0]) + ":" + std::to_string(location.words[1]);
}

// "Op a b c" from the operation name and its arguments.
template <typename... Args>
void Record(const char* operation, const Args&... args)
{
    std::ostringstream line;
    // Each argument goes through operator<< after one space, so Record("KivGetCache", 5) gives
    // "KivGetCache 5" and a call with no arguments gives just the name.
    line << operation;
    ((line << " " << args), ...);
    FakeSdk::Get().calls.push_back(line.str());
}

// A load completes on a thread of its own, as the engine's do; it is joined
// before the next load and at reset.
std::thread& LoadThread()
{
    static std::thread thread;
    return thread;
}

void JoinLoadThread()
{
    // Only a joinable thread is joined, so this does nothing before the first load and after an
    // earlier join.
    if (LoadThread().joinable()) {
        LoadThread().join();
    }
}

template <typename T>
T* CopyOut(const std::vector<T>& records)
{
    if (records.empty()) {
        return nullptr;
    }
    // The records are copied as raw bytes into malloc'd memory, which FreeOut later passes to
    // free.
    T* copy = static_cast<T*>(std::malloc(records.size() * sizeof(T)));
    std::memcpy(static_cast<void*>(copy), records.data(), records.size() * sizeof(T));
    return copy;
}

template <typename T>
void FreeOut(T** records)
{
    // A null outer pointer is ignored; otherwise the array is freed and the caller's pointer set
    // to null, so a second free through it frees nothing.
    if (records != nullptr) {
        std::free(*records);
        *records = nullptr;
    }
}

}  // namespace

FakeSdk& FakeSdk::Get()
{
    static FakeSdk sdk;
    return sdk;
}

void FakeSdk::Reset()
{
    // Joining first lets a pending load callback finish before the state is replaced, and leaves
    // the thread unjoinable for the next KivLoad.
    JoinLoadThread();
    // Assigning a default FakeSdk clears calls, programmed results and programmed values, so
    // operations answer KIV_OK again.
    Get() = FakeSdk{};
}

int32_t FakeSdk::ResultOf(const std::string& operation) const
{
    const auto found = results.find(operation);
    return found == results.end() ? KIV_OK : found->second;
}

}  // namespace tarn::kiv::testing

using tarn::kiv::testing::FakeSdk;
using tarn::kiv::testing::LocationText;
using tarn::kiv::testing::Record;

extern "C" {

int32_t KivCreateCache(uint32_t tenantId, KivCacheAttr attr)
{
    Record("KivCreateCache", tenantId, attr.affinity, attr.strategy);
    return FakeSdk::Get().ResultOf("KivCreateCache");
}

int32_t KivGetCache(uint32_t tenantId, uint64_t* cacheId)
{
    Record("KivGetCache", tenantId);
    const int32_t result = FakeSdk::Get().ResultOf("KivGetCache");
    if (result == KIV_OK) {
        *cacheId = FakeSdk::Get().openedCacheId;
    }
    return result;
}

int32_t KivDestroyCache(uint32_t tenantId)
{
    Record("KivDestroyCache", tenantId);
    return FakeSdk::Get().ResultOf("KivDestroyCache");
}

int32_t KivNotifyUpgradePrepare(uint32_t tenantId)
{
    Record("KivNotifyUpgradePrepare", tenantId);
    return FakeSdk::Get().ResultOf("KivNotifyUpgradePrepare");
}

int32_t KivCheckUpgradeReady(uint32_t tenantId)
{
    Record("KivCheckUpgradeReady", tenantId);
    return FakeSdk::Get().ResultOf("KivCheckUpgradeReady");
}

int32_t KivNotifyUpgradeFinish(uint32_t tenantId)
{
    Record("KivNotifyUpgradeFinish", tenantId);
    return FakeSdk::Get().ResultOf("KivNotifyUpgradeFinish");
}

int32_t KivAddDisk(const char* diskPath)
{
    Record("KivAddDisk", diskPath);
    return FakeSdk::Get().ResultOf("KivAddDisk");
}

int32_t KivCalcLocation(uint64_t tenantId, uint64_t seed, ObjLocation* location)
{
    Record("KivCalcLocation", tenantId, seed);
    const int32_t result = FakeSdk::Get().ResultOf("KivCalcLocation");
    if (result == KIV_OK) {
        *location = FakeSdk::Get().calculatedLocation;
    }
    return result;
}

int32_t KivPut(uint64_t tenantId, const char* key, const void* data, uint64_t length, ObjLocation location)
{
    Record("KivPut", tenantId, key, length, LocationText(location));
    // The data is kept whatever the programmed result; assign with a length copies exactly length
    // bytes, embedded zero bytes included.
    FakeSdk::Get().putData.assign(static_cast<const char*>(data), length);
    return FakeSdk::Get().ResultOf("KivPut");
}

int32_t KivGet(uint64_t tenantId, const char* key, uint64_t offset, uint64_t length, ObjLocation location, void* buffer,
               uint64_t* readLength)
{
    // The caller's incoming *readLength is recorded, so the pointer must be valid on entry.
    Record("KivGet", tenantId, key, offset, length, LocationText(location), *readLength);
    const int32_t result = FakeSdk::Get().ResultOf("KivGet");
    if (result == KIV_OK) {
        const std::string& value = FakeSdk::Get().storedValue;
        // The copy starts at offset 0 of storedValue and is cut to the requested length: with
        // "hello" and length 3, "hel" is copied and 3 reported unless reportedLength is set.
        const uint64_t placed = std::min<uint64_t>(value.size(), length);
        std::memcpy(buffer, value.data(), placed);
        *readLength = FakeSdk::Get().reportedLength.value_or(placed);
    }
    return result;
}

int32_t KivStat(uint64_t tenantId, const char* key, ObjLocation location, ObjInfo* info)
{
    Record("KivStat", tenantId, key, LocationText(location));
    const int32_t result = FakeSdk::Get().ResultOf("KivStat");
    if (result == KIV_OK) {
        *info = FakeSdk::Get().statInfo;
    }
    return result;
}

int32_t KivBatchExist(uint64_t tenantId, const char* const* keys, const ObjLocation* locations, uint32_t count,
                      uint8_t* exists)
{
    for (uint32_t i = 0; i < count; ++i) {
        // One line per key, each repeating count and the caller's incoming flag; count 0 records
        // nothing.
        Record("KivBatchExist", tenantId, keys[i], LocationText(locations[i]), count, static_cast<unsigned>(exists[i]));
    }
    const int32_t result = FakeSdk::Get().ResultOf("KivBatchExist");
    if (result == KIV_OK) {
        // Every flag becomes existFlag, so one call cannot give different answers for different
        // keys.
        std::fill(exists, exists + count, FakeSdk::Get().existFlag);
    }
    return result;
}

int32_t KivLoad(uint64_t tenantId, const char* key, uint64_t offset, uint64_t length, ObjLocation location,
                KivLoadCallback callback, void* context)
{
    Record("KivLoad", tenantId, key, offset, length, LocationText(location));
    const int32_t result = FakeSdk::Get().ResultOf("KivLoad");
    if (result == KIV_OK) {
        // Assigning to a thread that is still joinable would call std::terminate, so the previous
        // load is joined first.
        tarn::kiv::testing::JoinLoadThread();
        // Read now and captured by value: changing loadCompletion after this call does not change
        // what the callback receives.
        const int32_t completion = FakeSdk::Get().loadCompletion;
        tarn::kiv::testing::LoadThread() = std::thread(
            [callback, context, completion] { callback(context, completion); });
    }
    return result;
}

int32_t KivDelete(uint64_t tenantId, const char* key, ObjLocation location)
{
    Record("KivDelete", tenantId, key, LocationText(location));
    return FakeSdk::Get().ResultOf("KivDelete");
}

int32_t KivListAll(uint64_t tenantId, const char* prefix, ObjInfo** objs, uint64_t* count)
{
    Record("KivListAll", tenantId, prefix);
    const int32_t result = FakeSdk::Get().ResultOf("KivListAll");
    // An empty listed gives a null pointer with count 0; otherwise the caller holds the copy until
    // KivFreeListResources.
    if (result == KIV_OK) {
        *objs = tarn::kiv::testing::CopyOut(FakeSdk::Get().listed);
        *count = FakeSdk::Get().listed.size();
    }
    return result;
}

int32_t KivFreeListResources(ObjInfo** objs)
{
    Record("KivFreeListResources");
    // Returns KIV_OK without consulting results, so a programmed failure for this name has no
    // effect.
    tarn::kiv::testing::FreeOut(objs);
    return KIV_OK;
}

int32_t KivShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount)
{
    Record("KivShowCacheHitRatio");
    const int32_t result = FakeSdk::Get().ResultOf("KivShowCacheHitRatio");
    if (result == KIV_OK) {
        *cluster = FakeSdk::Get().clusterHits;
        *nodes = tarn::kiv::testing::CopyOut(FakeSdk::Get().nodeHits);
        *nodeCount = FakeSdk::Get().nodeHits.size();
    }
    return result;
}

int32_t KivFreeCacheHitPtr(CacheHitStat** nodes, uint64_t nodeCount)
{
    Record("KivFreeCacheHitPtr", nodeCount);
    tarn::kiv::testing::FreeOut(nodes);
    return KIV_OK;
}

int32_t KivShowCacheResource(CacheResourceInfo** nodes, uint64_t* nodeCount)
{
    Record("KivShowCacheResource");
    const int32_t result = FakeSdk::Get().ResultOf("KivShowCacheResource");
    if (result == KIV_OK) {
        *nodes = tarn::kiv::testing::CopyOut(FakeSdk::Get().resources);
        *nodeCount = FakeSdk::Get().resources.size();
    }
    return result;
}

int32_t KivFreeCacheResourcePtr(CacheResourceInfo** nodes, uint64_t nodeCount)
{
    Record("KivFreeCacheResourcePtr", nodeCount);
    tarn::kiv::testing::FreeOut(nodes);
    return KIV_OK;
}

// The batch operations answer their programmed result and serve every item
// empty: buffers are left alone and each item reads 0 bytes.
int32_t KivBatchGet(uint64_t tenantId, const char* const* /*keys*/, uint32_t count, const uint64_t* /*offsets*/,
                    const uint64_t* /*lengths*/, const ObjLocation* /*locations*/, void** /*buffers*/,
                    uint64_t* readLengths, int32_t* results)
{
    Record("KivBatchGet", tenantId, count);
    // Outputs are written before the programmed result is read, so every item reads 0 bytes with
    // KIV_OK even when the call as a whole reports failure.
    std::fill(readLengths, readLengths + count, 0);
    std::fill(results, results + count, KIV_OK);
    return FakeSdk::Get().ResultOf("KivBatchGet");
}

// Only records the call; its result cannot be programmed.
int32_t KivBatchGetFree(uint64_t tenantId, void** /*buffers*/, uint32_t count)
{
    Record("KivBatchGetFree", tenantId, count);
    return KIV_OK;
}

int32_t KivBatchGetKeyDiskAddr(uint64_t tenantId, const char* const* /*keys*/, const ObjLocation* /*locations*/,
                               uint32_t count, KeyDiskAddr* addrs)
{
    Record("KivBatchGetKeyDiskAddr", tenantId, count);
    std::fill(addrs, addrs + count, KeyDiskAddr{});
    return FakeSdk::Get().ResultOf("KivBatchGetKeyDiskAddr");
}

}  // extern "C"
