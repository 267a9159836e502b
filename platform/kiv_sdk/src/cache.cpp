#include "cache.h"

namespace tarn::kiv::engine {

// The engine releases the memory objects of a cache before dropping it, so
// only the entries are left here.
Cache::~Cache()
{
    for (Shard& shard : mShards) {
        shard.index.Drain([](IndexEntry* entry) { IndexEntry::Destroy(entry); });
    }
}

}  // namespace tarn::kiv::engine
