#ifndef KIV_ENGINE_HOLDER_H
#define KIV_ENGINE_HOLDER_H

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine.h"

namespace tarn::kiv::engine {

// The process's running engine. Operations run under the shared lock, so
// stopping waits for the ones in progress and no operation sees a half
// stopped engine.
class EngineHolder {
public:
    static EngineHolder& Instance();

    int Start(const EngineOptions& options);
    void Stop();
    bool Running();

    // Runs fn(engine) when an engine runs; KIV_ERR_NOT_STARTED otherwise.
    template <typename Fn>
    int With(Fn&& fn)
    {
        std::shared_lock<std::shared_mutex> guard(mLock);
        if (!mEngine) {
            return KIV_ERR_NOT_STARTED;
        }
        return fn(*mEngine);
    }

private:
    EngineHolder() = default;

    std::mutex mLifecycleLock;  // one start or stop at a time
    std::shared_mutex mLock;
    std::unique_ptr<Engine> mEngine;
};

}  // namespace tarn::kiv::engine

#endif
