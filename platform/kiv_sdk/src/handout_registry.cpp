/*
 * Holds the data each batch get hands out until the caller releases it, keyed by the caller's
 * buffers array pointer. Register files a request's handouts in one of 16 mutex-guarded shards,
 * picked by hashing that pointer. Release takes every list filed under the pointer while holding
 * the shard lock. It then clears the caller's entries and unpins or frees each handout after the
 * lock is dropped. The destructor releases anything never released.
 */
#include "handout_registry.h"

#include <cstdlib>
#include <functional>

namespace tarn::kiv::engine {

HandoutRegistry& HandoutRegistry::Instance()
{
    static HandoutRegistry registry;
    return registry;
}

HandoutRegistry::~HandoutRegistry()
{
    for (Shard& shard : mShards) {
        for (auto& request : shard.requests) {
            for (const Handout& handout : request.second) {
                ReleaseOne(handout);
            }
        }
    }
}

HandoutRegistry::Shard& HandoutRegistry::ShardOf(void** buffers)
{
    return mShards[std::hash<void**>{}(buffers) % kShards];
}

void HandoutRegistry::Register(void** buffers, std::vector<Handout> handouts)
{
    Shard& shard = ShardOf(buffers);
    std::lock_guard<std::mutex> guard(shard.lock);
    // A multimap, so registering the same buffers array twice keeps both lists, and one Release
    // takes them all.
    shard.requests.emplace(buffers, std::move(handouts));
}

void HandoutRegistry::ReleaseOne(const Handout& handout)
{
    if (handout.pinned != nullptr) {
        handout.pinned->Unpin();
    } else {
        std::free(handout.pointer);
    }
}

void HandoutRegistry::Release(void** buffers, uint32_t count)
{
    std::vector<std::vector<Handout>> released;
    {
        Shard& shard = ShardOf(buffers);
        std::lock_guard<std::mutex> guard(shard.lock);
        auto range = shard.requests.equal_range(buffers);
        for (auto it = range.first; it != range.second; ++it) {
            released.push_back(std::move(it->second));
        }
        shard.requests.erase(range.first, range.second);
    }
    for (const auto& handouts : released) {
        for (const Handout& handout : handouts) {
            // An entry is cleared only if it is within count and still holds the handed-out
            // pointer. A caller that overwrote it keeps its value, but the handout is released
            // either way.
            if (handout.index < count && buffers[handout.index] == handout.pointer) {
                buffers[handout.index] = nullptr;
            }
            ReleaseOne(handout);
        }
    }
}

}  // namespace tarn::kiv::engine
