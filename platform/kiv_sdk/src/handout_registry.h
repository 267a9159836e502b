#ifndef KIV_HANDOUT_REGISTRY_H
#define KIV_HANDOUT_REGISTRY_H

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mem_object.h"

namespace tarn::kiv::engine {

// Something a batch get handed out in an entry of the caller's buffers
// array: pinned memory-object data, or a heap buffer holding disk data.
struct Handout {
    uint32_t index = 0;           // entry of the buffers array
    void* pointer = nullptr;      // what the entry was set to
    MemObject* pinned = nullptr;  // unpinned on release; null for heap buffers
};

// Handouts of batch gets, keyed by the caller's buffers array, so that the
// release call finds exactly what one request handed out. Process-wide:
// handed-out data stays valid after the engine stopped, until released.
class HandoutRegistry {
public:
    static HandoutRegistry& Instance();

    void Register(void** buffers, std::vector<Handout> handouts);

    // Releases every handout registered under buffers (at most count
    // entries are looked at) and clears the entries that still hold them.
    void Release(void** buffers, uint32_t count);

    static void ReleaseOne(const Handout& handout);

    ~HandoutRegistry();

private:
    HandoutRegistry() = default;

    struct Shard {
        std::mutex lock;
        std::unordered_multimap<void**, std::vector<Handout>> requests;
    };
    static constexpr size_t kShards = 16;
    Shard& ShardOf(void** buffers);
    std::array<Shard, kShards> mShards;
};

}  // namespace tarn::kiv::engine

#endif
