// The SDK's C operations: each runs on the running engine and is traced.
#include "kiv_sdk_api.h"

#include <cstdlib>

#include "engine_holder.h"
#include "handout_registry.h"
#include "zentra.h"

using tarn::kiv::engine::Engine;
using tarn::kiv::engine::EngineHolder;

// Runs `call` (an expression on `engine`) on the running engine, recorded in
// the trace under `name`.
#define KIV_TRACED_CALL(name, call)                                                                                    \
    do {                                                                                                               \
        static const ::tarn::zentra::TraceOpId kTraceOp = ::tarn::zentra::ZentraRegisterOp(name);                      \
        ::tarn::zentra::ZentraScope traceScope(kTraceOp);                                                              \
        return traceScope.Result(EngineHolder::Instance().With([&](Engine& engine) { return call; }));                 \
    } while (0)

extern "C" {

// Each wrapper registers its trace op once, in a function-local static, then returns the engine
// call's result through the trace scope.
int32_t KivCreateCache(uint32_t tenantId, KivCacheAttr attr)
{
    KIV_TRACED_CALL("KivCreateCache", engine.CreateCache(tenantId, attr));
}

int32_t KivGetCache(uint32_t tenantId, uint64_t* cacheId)
{
    KIV_TRACED_CALL("KivGetCache", engine.GetCache(tenantId, cacheId));
}

int32_t KivDestroyCache(uint32_t tenantId)
{
    KIV_TRACED_CALL("KivDestroyCache", engine.DestroyCache(tenantId));
}

int32_t KivNotifyUpgradePrepare(uint32_t tenantId)
{
    KIV_TRACED_CALL("KivNotifyUpgradePrepare", engine.UpgradePrepare(tenantId));
}

int32_t KivCheckUpgradeReady(uint32_t tenantId)
{
    KIV_TRACED_CALL("KivCheckUpgradeReady", engine.UpgradeCheck(tenantId));
}

int32_t KivNotifyUpgradeFinish(uint32_t tenantId)
{
    KIV_TRACED_CALL("KivNotifyUpgradeFinish", engine.UpgradeFinish(tenantId));
}

int32_t KivAddDisk(const char* diskPath)
{
    KIV_TRACED_CALL("KivAddDisk", engine.AddDisk(diskPath));
}

int32_t KivCalcLocation(uint64_t tenantId, uint64_t seed, ObjLocation* location)
{
    (void)tenantId;  // every cache shares the partitions
    // Only the seed chooses the location.
    KIV_TRACED_CALL("KivCalcLocation", engine.CalcLocation(seed, location));
}

int32_t KivPut(uint64_t tenantId, const char* key, const void* data, uint64_t length, ObjLocation location)
{
    KIV_TRACED_CALL("KivPut", engine.Put(tenantId, key, data, length, location));
}

int32_t KivGet(uint64_t tenantId, const char* key, uint64_t offset, uint64_t length, ObjLocation location, void* buffer,
               uint64_t* readLength)
{
    KIV_TRACED_CALL("KivGet", engine.Get(tenantId, key, offset, length, location, buffer, readLength));
}

int32_t KivStat(uint64_t tenantId, const char* key, ObjLocation location, ObjInfo* info)
{
    KIV_TRACED_CALL("KivStat", engine.Stat(tenantId, key, location, info));
}

int32_t KivBatchExist(uint64_t tenantId, const char* const* keys, const ObjLocation* locations, uint32_t count,
                      uint8_t* exists)
{
    KIV_TRACED_CALL("KivBatchExist", engine.BatchExist(tenantId, keys, locations, count, exists));
}

int32_t KivLoad(uint64_t tenantId, const char* key, uint64_t offset, uint64_t length, ObjLocation location,
                KivLoadCallback callback, void* context)
{
    KIV_TRACED_CALL("KivLoad", engine.Load(tenantId, key, offset, length, location, callback, context));
}

int32_t KivDelete(uint64_t tenantId, const char* key, ObjLocation location)
{
    KIV_TRACED_CALL("KivDelete", engine.Delete(tenantId, key, location));
}

int32_t KivListAll(uint64_t tenantId, const char* prefix, ObjInfo** objs, uint64_t* count)
{
    KIV_TRACED_CALL("KivListAll", engine.ListAll(tenantId, prefix, objs, count));
}

// Frees the single block ListAll returned and nulls the caller's pointer, so a second call frees
// null. A null objs also returns KIV_OK. No engine or trace is involved.
int32_t KivFreeListResources(ObjInfo** objs)
{
    if (objs != nullptr) {
        std::free(*objs);
        *objs = nullptr;
    }
    return KIV_OK;
}

int32_t KivShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount)
{
    KIV_TRACED_CALL("KivShowCacheHitRatio", engine.ShowCacheHitRatio(cluster, nodes, nodeCount));
}

int32_t KivFreeCacheHitPtr(CacheHitStat** nodes, uint64_t nodeCount)
{
    (void)nodeCount;  // one allocation holds every node
    if (nodes != nullptr) {
        // Same pattern for the array ShowCacheHitRatio returned.
        std::free(*nodes);
        *nodes = nullptr;
    }
    return KIV_OK;
}

int32_t KivShowCacheResource(CacheResourceInfo** nodes, uint64_t* nodeCount)
{
    KIV_TRACED_CALL("KivShowCacheResource", engine.ShowCacheResource(nodes, nodeCount));
}

int32_t KivFreeCacheResourcePtr(CacheResourceInfo** nodes, uint64_t nodeCount)
{
    (void)nodeCount;  // one allocation holds every node
    if (nodes != nullptr) {
        // Same pattern for the array ShowCacheResource returned.
        std::free(*nodes);
        *nodes = nullptr;
    }
    return KIV_OK;
}

int32_t KivBatchGet(uint64_t tenantId, const char* const* keys, uint32_t count, const uint64_t* offsets,
                    const uint64_t* lengths, const ObjLocation* locations, void** buffers, uint64_t* readLengths,
                    int32_t* results)
{
    // The handouts for buffers are filed in HandoutRegistry under this buffers pointer, so they
    // are given back by KivBatchGetFree called with the same array and its count.
    KIV_TRACED_CALL("KivBatchGet",
                    engine.BatchGet(tenantId, keys, count, offsets, lengths, locations, buffers, readLengths, results));
}

int32_t KivBatchGetFree(uint64_t tenantId, void** buffers, uint32_t count)
{
    (void)tenantId;  // the buffers array names the request
    // Traced by hand rather than with KIV_TRACED_CALL, which would route the call through
    // EngineHolder.
    static const tarn::zentra::TraceOpId kTraceOp = tarn::zentra::ZentraRegisterOp("KivBatchGetFree");
    tarn::zentra::ZentraScope traceScope(kTraceOp);
    if (buffers == nullptr) {
        // A null array is accepted only with count 0.
        return traceScope.Result(count == 0 ? KIV_OK : KIV_ERR_INVALID_ARG);
    }
    // Works without a running engine too: handed-out data outlives it.
    tarn::kiv::engine::HandoutRegistry::Instance().Release(buffers, count);
    // Succeeds even when nothing was registered under buffers: Release then finds an empty range.
    return KIV_OK;
}

int32_t KivBatchGetKeyDiskAddr(uint64_t tenantId, const char* const* keys, const ObjLocation* locations, uint32_t count,
                               KeyDiskAddr* addrs)
{
    // One address per key is written into addrs, for count keys and locations.
    KIV_TRACED_CALL("KivBatchGetKeyDiskAddr", engine.BatchGetKeyDiskAddr(tenantId, keys, locations, count, addrs));
}

}  // extern "C"
