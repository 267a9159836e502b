#include "engine_holder.h"

#include "engine_start.h"

namespace tarn::kiv::engine {

EngineHolder& EngineHolder::Instance()
{
    static EngineHolder holder;
    return holder;
}

int EngineHolder::Start(const EngineOptions& options)
{
    std::lock_guard<std::mutex> lifecycle(mLifecycleLock);
    if (Running()) {
        return KIV_ERR_EXISTS;
    }
    std::unique_ptr<Engine> engine;
    const int result = Engine::Start(options, engine);
    if (result != KIV_OK) {
        return result;
    }
    std::unique_lock<std::shared_mutex> guard(mLock);
    mEngine = std::move(engine);
    return KIV_OK;
}

void EngineHolder::Stop()
{
    std::lock_guard<std::mutex> lifecycle(mLifecycleLock);
    std::unique_ptr<Engine> engine;
    {
        std::unique_lock<std::shared_mutex> guard(mLock);
        engine = std::move(mEngine);
    }
    // Destroyed outside the lock: a load callback that calls the SDK while
    // the engine stops gets KIV_ERR_NOT_STARTED instead of a deadlock.
    engine.reset();
}

bool EngineHolder::Running()
{
    std::shared_lock<std::shared_mutex> guard(mLock);
    return mEngine != nullptr;
}

int StartEngine(const EngineOptions& options)
{
    return EngineHolder::Instance().Start(options);
}

}  // namespace tarn::kiv::engine
