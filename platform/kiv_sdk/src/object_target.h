#ifndef KIV_OBJECT_TARGET_H
#define KIV_OBJECT_TARGET_H

// An object as the engine and its tiers address it, and the listing record
// that describes one.

#include <cstdint>
#include <string_view>

#include "cache.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

// An object's address: its cache, partition, key and hash.
struct Target {
    Cache* cache = nullptr;  // kept alive by the caller's holder
    uint16_t partition = 0;
    std::string_view key;
    uint64_t hash = 0;
};

// info describing one object (the key fits: the SDK refuses longer ones).
void FillObjInfo(ObjInfo& info, std::string_view key, uint64_t size, uint32_t putTime);

}  // namespace tarn::kiv::engine

#endif
