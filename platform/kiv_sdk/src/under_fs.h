#ifndef KIV_UNDER_FS_H
#define KIV_UNDER_FS_H

// The under-file-system tier: the distributed store that the cache sits in
// front of. One implementation per store type (one file each); the engine
// sees only this interface.
//
// Placement, stable across restarts and nodes:
//  - a cache's objects live in the pool whose configured id equals the
//    cache's affinity, or else in the pool with the lowest configured id;
//  - each cache (tenant) is its own namespace, "kiv.<tenant>";
//  - an object's name is its partition as five decimal digits, a '/', and its
//    key with every byte outside [A-Za-z0-9._-] written as %XX (upper-case
//    hexadecimal), so that any key bytes map to one name and back;
//  - the catalogue of caches is the object "kiv.caches" in the default
//    namespace of the lowest pool.
//
// Versions: every copy carries the stamp of the change it holds
// (version_stamp.h). A write or a removal takes effect only when the store
// holds no newer version, in the same operation that compares, so an older
// copy from this node or another never replaces a newer one. A removal
// leaves a tombstone (an empty copy marked removed, with its stamp) that
// reads, stats and listings see as absent and that outdates older copies.
//
// Epochs: a node of a cluster writes a partition's objects with the
// partition's epoch, which grows whenever the partition gets a new master.
// Such a copy is ordered by epoch first and stamp second, compared in the
// same operation: a former master (paused, cut off, or back after a loss)
// never replaces what a later master wrote, whatever the clocks say, and the
// stamp orders one master's changes. Epoch 0 (a node alone) compares stamps
// only, as copies always were.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_options.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

// Where one object lives in the under-file-system.
struct UnderFsKey {
    uint32_t tenant = 0;
    uint32_t affinity = 0;  // the cache's affinity: selects the pool
    uint16_t partition = 0;
    std::string_view key;
    uint64_t epoch = 0;  // the partition's epoch in a cluster; 0 alone
};

// The name an object gets in its namespace, and back (nullopt for a name
// that no key maps to).
std::string UnderFsObjectName(uint16_t partition, std::string_view key);
struct UnderFsName {
    uint16_t partition = 0;
    std::string key;
};
std::optional<UnderFsName> ParseUnderFsObjectName(std::string_view name);
std::string UnderFsNamespace(uint32_t tenant);

class UnderFs {
public:
    // Results are KivResult codes: KIV_OK, KIV_ERR_NOT_FOUND, KIV_ERR_IO
    // (unreachable, timed out, refused), and for writes and removals
    // kSuperseded.
    using Done = std::function<void(int result)>;
    // The store holds a newer version than the one written: nothing changed.
    static constexpr int kSuperseded = KIV_ERR_EXISTS;

    virtual ~UnderFs() = default;

    // Replaces the whole object with the version stamped stamp, unless the
    // store holds a newer one. done runs once, on a library thread; data
    // must stay valid until then.
    virtual void WriteAsync(const UnderFsKey& key, const void* data, uint64_t length, uint64_t stamp, Done done) = 0;
    // Removes the object as of stamp, leaving a tombstone, unless the store
    // holds a newer version; an absent object is no error. done as for
    // WriteAsync.
    virtual void RemoveAsync(const UnderFsKey& key, uint64_t stamp, Done done) = 0;

    // Reads the whole object and its stamp (a copy written without one has
    // its modification time, in whole seconds).
    virtual int Read(const UnderFsKey& key, std::string& data, uint64_t& stamp) = 0;
    virtual int Stat(const UnderFsKey& key, uint64_t& size, uint64_t& stamp) = 0;
    // Hands each object of the cache to fn.
    virtual int List(uint32_t tenant, uint32_t affinity,
                     const std::function<void(const UnderFsName& name, uint64_t size, uint64_t stamp)>& fn) = 0;
    // Removes every object of the cache, tombstones included.
    virtual int RemoveCache(uint32_t tenant, uint32_t affinity) = 0;

    // The catalogue of caches, as text (empty when there is none), and its
    // version in the store (0 when there is none).
    virtual int ReadCatalogue(std::string& text, uint64_t& version) = 0;
    // Replaces the catalogue if it is still at version (0: there is none);
    // KIV_ERR_BUSY when another writer changed it since.
    virtual int WriteCatalogue(const std::string& text, uint64_t version) = 0;
};

// Connects to the store that options name. KIV_OK with a null tier for type
// "none"; a failure is logged in one line that names what failed.
int OpenUnderFs(const UnderFsOptions& options, std::unique_ptr<UnderFs>& tier);

// The RADOS implementation (under_fs_rados.cpp).
int OpenRadosUnderFs(const UnderFsOptions& options, std::unique_ptr<UnderFs>& tier);

}  // namespace tarn::kiv::engine

#endif
