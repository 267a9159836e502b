// Operations of the SDK that the benchmarks never call: they answer that the
// engine is not running, so a stray call shows in a test's output.

#include <string>
#include <vector>

#include "kiv_sdk_api.h"
#include "kiv_service.h"
#include "zentra.h"

extern "C" {

int32_t KivCreateCache(uint32_t, KivCacheAttr)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivGetCache(uint32_t, uint64_t*)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivDestroyCache(uint32_t)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivNotifyUpgradePrepare(uint32_t)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivCheckUpgradeReady(uint32_t)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivNotifyUpgradeFinish(uint32_t)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivAddDisk(const char*)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivStat(uint64_t, const char*, ObjLocation, ObjInfo*)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivLoad(uint64_t, const char*, uint64_t, uint64_t, ObjLocation, KivLoadCallback, void*)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivDelete(uint64_t, const char*, ObjLocation)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivListAll(uint64_t, const char*, ObjInfo**, uint64_t*)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivFreeListResources(ObjInfo**)
{
    return KIV_OK;
}
int32_t KivShowCacheResource(CacheResourceInfo**, uint64_t*)
{
    return KIV_ERR_NOT_STARTED;
}
int32_t KivFreeCacheResourcePtr(CacheResourceInfo**, uint64_t)
{
    return KIV_OK;
}

}  // extern "C"

namespace tarn::kiv {
std::vector<CacheInfo> KivService::ListCache()
{
    return {};
}
}  // namespace tarn::kiv

namespace tarn::zentra {
std::string GetTraceInfo()
{
    return {};
}
std::vector<TraceOpStats> GetTraceStats()
{
    return {};
}
void ClearTraceInfo()
{
}
void ZentraSetEnable(bool)
{
}
}  // namespace tarn::zentra
