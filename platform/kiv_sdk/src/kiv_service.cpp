/*
 * Lists the engine's caches through the holder; when the lambda is not run, the list stays empty.
 */
#include "kiv_service.h"

#include "engine_holder.h"

namespace tarn::kiv {

std::vector<CacheInfo> KivService::ListCache()
{
    std::vector<CacheInfo> caches;
    engine::EngineHolder::Instance().With([&caches](engine::Engine& engine) {
        caches = engine.ListCaches();
        return KIV_OK;
    });
    return caches;
}

}  // namespace tarn::kiv
