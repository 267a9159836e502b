#ifndef KIV_CATALOGUE_H
#define KIV_CATALOGUE_H

// The catalogue of caches: which caches exist, with their attributes and
// incarnation, and which were destroyed. The data directory keeps this
// node's as "caches.list"; in front of an under-file-system the store keeps
// the one that every node shares.
//
// An incarnation tells one life of a tenant id from the next: a cache that
// is destroyed and created again under the same id is another cache, and a
// node that still holds objects of the old one must drop them. The shared
// catalogue keeps the records of destroyed caches for that.
//
// Text form, one entry a line, then a checksum of everything before it:
//
//   kiv-caches 2
//   cache <tenant> <affinity> <strategy> <incarnation>
//   destroying <tenant> <affinity> <incarnation>   (objects still to remove)
//   destroyed <tenant> <affinity> <incarnation>
//   end <CRC-32C of the lines above, 8 hexadecimal digits>
//
// Catalogues written before this form hold "<tenant> <affinity> <strategy>"
// and "- <tenant> <affinity>" lines and no checksum; they are read with
// incarnation 0.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tarn::kiv::engine {

struct CatalogueEntry {
    enum class State { kLive, kDestroying, kDestroyed };
    State state = State::kLive;
    uint32_t affinity = 0;
    uint32_t strategy = 0;  // live caches only
    uint64_t incarnation = 0;

    bool Live() const { return state == State::kLive; }
    bool operator==(const CatalogueEntry&) const = default;
};

struct Catalogue {
    std::map<uint32_t, CatalogueEntry> entries;  // by tenant

    std::string Encode() const;

    enum class Decoded {
        kChecked,    // the current form, checksum right
        kUnchecked,  // the earlier form, read whole
        kDamaged,    // anything else: entries is left empty
    };
    // why: what is wrong, for kDamaged.
    static Decoded Decode(std::string_view text, Catalogue& out, std::string& why);
};

// A new incarnation: random, never 0.
uint64_t NewIncarnation();

}  // namespace tarn::kiv::engine

#endif
