#ifndef KIV_MEMORY_TIER_H
#define KIV_MEMORY_TIER_H

// The memory tier: the write cache (put copies) and the read cache (copies
// read from disk or fetched from the under-file-system). It owns their
// capacities, the bytes charged to each, and their LRU lists; it decides
// whether a copy fits, whether a cache is over its water level, and which
// copy leaves first. It knows nothing of the index: when a copy is to leave,
// it hands the copy, unlinked and pinned, to the caller's drop function,
// which points the copy's index entry elsewhere and drops both references.
//
// Lock order: a shard lock (the index's) before the list lock. Link and
// Unlink take the list lock and may be called under a shard lock; a drop
// function is called with no lock of the tier held, so it may take a shard
// lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine_options.h"
#include "mem_object.h"

namespace tarn::kiv::engine {

enum class CopyKind { kWrite, kRead };

class MemoryTier {
public:
    // Takes over copy (unlinked from its list, pinned for the callee) of the
    // given kind: makes its index entry let go of it and unpins it.
    using DropFn = std::function<void(MemObject* copy, CopyKind kind)>;

    // Splits options.memCap between the caches by their ratio and keeps
    // their water levels (the write cache's is read at each use). A pass
    // (TrimWrite, TrimRead, ChargeWriteMakingRoom) ends early once stopping
    // is set; stopping outlives the tier.
    MemoryTier(const EngineOptions& options, const std::atomic<bool>& stopping);
    MemoryTier(const MemoryTier&) = delete;
    MemoryTier& operator=(const MemoryTier&) = delete;

    uint64_t Capacity(CopyKind kind) const { return kind == CopyKind::kWrite ? mWriteCap : mReadCap; }
    uint64_t Used(CopyKind kind) const { return AccountOf(kind)->Used(); }
    // Whether the cache holds more than its water level allows.
    bool OverLevel(CopyKind kind) const { return Used(kind) > Level(kind); }

    // Charges bytes to the cache when they fit within its capacity.
    bool Charge(CopyKind kind, uint64_t bytes);
    // Charges bytes to the write cache, dropping copies of objects on disk,
    // oldest first, to make room; false when it cannot (bytes past the
    // capacity drop nothing).
    bool ChargeWriteMakingRoom(uint64_t bytes, const DropFn& drop);
    // A copy of size bytes (data may be null: filled in later) whose bytes
    // the caller charged; it gives them back when it goes. Null when memory
    // is exhausted, with the charge given back.
    MemObject* NewCopy(CopyKind kind, uint32_t tenant, uint16_t partition, std::string_view key, const void* data,
                       uint64_t size);

    // Makes copy the newest of its cache's list.
    void Link(CopyKind kind, MemObject* copy);
    // Takes copy out of its cache's list, if it is in it.
    void Unlink(CopyKind kind, MemObject* copy);

    // Drops copies of objects on disk from the write cache, oldest first,
    // until bytes more fit (respectRecency false: room for a put) or until it
    // is back under its water level (respectRecency true: the evictor's
    // pass). Copies held only in memory are never dropped: they move to the
    // back. With respectRecency, a copy read since the last pass moves to the
    // back once (its second chance), and a copy still awaiting write-back
    // ends the pass (the ones behind it are newer and wait too). Looks at a
    // bounded number of copies. True when it got there.
    bool TrimWrite(uint64_t bytes, bool respectRecency, const DropFn& drop);
    // Drops read-cache copies, oldest first, until it is under its water level.
    void TrimRead(const DropFn& drop);

private:
    const std::shared_ptr<MemoryAccount>& AccountOf(CopyKind kind) const
    {
        return kind == CopyKind::kWrite ? mWriteAccount : mReadAccount;
    }
    LruList& ListOf(CopyKind kind) { return kind == CopyKind::kWrite ? mWriteList : mReadList; }
    // Bytes the cache may hold before its water level is passed.
    uint64_t Level(CopyKind kind) const;

    const uint64_t mWriteCap;
    const uint64_t mReadCap;
    const std::function<uint64_t()> mWriteLevel;  // percent, may change while the engine runs
    const uint64_t mReadLevel;                    // percent
    const std::atomic<bool>& mStopping;
    // Shared with the copies, which may go after the tier.
    const std::shared_ptr<MemoryAccount> mWriteAccount = std::make_shared<MemoryAccount>();
    const std::shared_ptr<MemoryAccount> mReadAccount = std::make_shared<MemoryAccount>();

    // Copies, oldest first. Taken after a shard lock, never before.
    std::mutex mListLock;
    LruList mWriteList;  // guarded by mListLock
    LruList mReadList;   // guarded by mListLock
};

}  // namespace tarn::kiv::engine

#endif
