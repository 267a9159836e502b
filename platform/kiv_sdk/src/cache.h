#ifndef KIV_CACHE_H
#define KIV_CACHE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "key_index.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

// One cache (tenant): its objects, in shards that each have their own lock.
class Cache {
public:
    // incarnation: this life of the tenant id (catalogue.h).
    Cache(uint32_t tenant, KivCacheAttr attr, uint64_t incarnation)
        : mTenant(tenant), mAttr(attr), mIncarnation(incarnation)
    {
    }
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    struct Shard {
        std::mutex lock;
        KeyIndex index;
    };
    static constexpr size_t kShards = 64;

    Shard& ShardOf(uint64_t hash) { return mShards[(hash >> 58) % kShards]; }
    std::array<Shard, kShards>& Shards() { return mShards; }

    uint32_t Tenant() const { return mTenant; }
    KivCacheAttr Attr() const { return mAttr; }
    uint64_t Incarnation() const { return mIncarnation; }

    // Upgrade: while held, puts are refused and the evictor writes the
    // cache's objects held only in memory to disk.
    std::atomic<bool> upgrading{false};
    // Entries held only in memory: put while the engine had no disk.
    std::atomic<int64_t> dirtyEntries{0};
    // Puts between their check of `upgrading` and their end.
    std::atomic<int64_t> putsInFlight{0};
    // Set (under no lock) before the objects are dropped; checked under a
    // shard lock by every insertion, so nothing enters a dropped cache.
    std::atomic<bool> destroyed{false};

private:
    const uint32_t mTenant;
    const KivCacheAttr mAttr;
    const uint64_t mIncarnation;
    std::array<Shard, kShards> mShards;
};

}  // namespace tarn::kiv::engine

#endif
