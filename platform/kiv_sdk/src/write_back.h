#ifndef KIV_WRITE_BACK_H
#define KIV_WRITE_BACK_H

// Write-back to the under-file-system: which objects changed locally since
// their last write there (dirty), and the flusher thread that writes them.
//
// Ordering: at most one operation per object is in flight, and each one
// carries the object's state when it starts (its current local copy, or its
// removal when it is gone locally), with that state's stamp. A change made
// meanwhile marks the object dirty again and is written after the operation
// in flight completes, so an older state never overtakes a newer one in the
// store; the store itself refuses a stamp older than the one it holds (a
// change made through another node), and the engine is told so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mem_object.h"
#include "under_fs.h"

namespace tarn::kiv::engine {

class WriteBack {
public:
    struct ObjectId {
        uint32_t tenant = 0;
        uint16_t partition = 0;
        std::string key;
        auto operator<=>(const ObjectId&) const = default;
    };
    // The bytes of an object's local copy for one write: its memory copy,
    // pinned and written from in place, or else what was read from disk.
    class LocalCopy {
    public:
        LocalCopy() = default;
        ~LocalCopy();
        LocalCopy(const LocalCopy&) = delete;
        LocalCopy& operator=(const LocalCopy&) = delete;

        // Takes over one pin of object.
        void Hold(MemObject* object);
        std::string& Bytes() { return mBytes; }
        const void* Data() const;
        uint64_t Size() const;
        // The write of these bytes reached the store.
        void WrittenBack();

    private:
        MemObject* mObject = nullptr;
        std::string mBytes;
    };
    // The engine's current copy of an object: KIV_OK with its bytes, stamp
    // and the cache's affinity; KIV_ERR_NOT_FOUND (with the affinity) when
    // it was deleted (the store's copy is removed); KIV_ERR_NO_CACHE when
    // its cache is gone (nothing to write).
    using ReadLocal = std::function<int(const ObjectId& id, LocalCopy& copy, uint64_t& stamp, uint32_t& affinity)>;

    struct Figures {
        uint64_t dirtyObjects = 0;
        uint64_t dirtyBytes = 0;  // as last marked
        uint64_t flushedObjects = 0;
        uint64_t flushedBytes = 0;
        uint64_t inFlight = 0;
    };

    // Told of every object written (or removed) in the store: its partition
    // and bytes.
    using Flushed = std::function<void(uint16_t partition, uint64_t bytes)>;
    // Told of every local copy that the store refused because it holds a
    // newer version; runs on a library thread.
    using Superseded = std::function<void(const ObjectId& id)>;

    WriteBack(UnderFs& tier, const UnderFsOptions& options, ReadLocal readLocal, Flushed flushed,
              Superseded superseded);
    // Stops the flusher once the operations in flight completed; dirty
    // objects stay unwritten (the next start writes them again).
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // The object changed locally (put); bytes is its new size.
    void MarkDirty(const ObjectId& id, uint64_t bytes);
    // The object was deleted locally, as of stamp.
    void MarkRemoved(const ObjectId& id, uint64_t stamp);
    // The object is about to change: dirty from now on, but written only
    // after the MarkDirty (or MarkRemoved) that follows the change. Every
    // hold is released once, after that mark or when the change did not
    // happen; while any is held the object stays dirty.
    void HoldDirty(const ObjectId& id);
    // Forgets the object once no hold is left, unless something else made it
    // dirty (queued, in flight or retried).
    void ReleaseHold(const ObjectId& id);
    // Whether the object has a change not yet in the store.
    bool IsDirty(const ObjectId& id) const;
    // Waits until nothing of tenant (every tenant when unset) is dirty, or
    // until the deadline; true when nothing is.
    bool WaitClean(std::optional<uint32_t> tenant, std::chrono::steady_clock::time_point deadline);
    // Waits until id is clean, or until the deadline.
    bool WaitClean(const ObjectId& id, std::chrono::steady_clock::time_point deadline);
    // Waits until an operation completes, or until the deadline.
    void WaitForProgress(std::chrono::steady_clock::time_point deadline);
    // Forgets the dirty objects of a destroyed cache.
    void ForgetTenant(uint32_t tenant);
    Figures Totals(std::optional<uint32_t> tenant = std::nullopt) const;

private:
    struct State {
        bool dirty = true;  // changed since the operation in flight started
        bool inFlight = false;
        bool queued = false;
        uint32_t failures = 0;
        uint64_t bytes = 0;
        uint64_t removalStamp = 0;  // of the last delete; 0: none known
        uint32_t holds = 0;         // changes announced and not yet released
    };
    using Map = std::map<ObjectId, State>;
    // Dirty objects and bytes of one tenant, kept as objects come and go:
    // totals are asked for often (upgrade checks, resources, the evictor).
    struct Backlog {
        uint64_t objects = 0;
        uint64_t bytes = 0;
    };

    void FlushLoop();
    void Launch(const ObjectId& id, uint64_t removalStamp);
    void Completed(const ObjectId& id, uint64_t bytes, int result);
    // Puts id in the ready queue (caller holds mLock).
    void Enqueue(Map::iterator it);
    // The object's entry, added when missing, and its bytes; with the
    // backlog kept in step (caller holds mLock).
    Map::iterator Track(const ObjectId& id);
    void SetBytes(Map::iterator it, uint64_t bytes);
    Map::iterator Untrack(Map::iterator it);
    void NoteOutage(int result);

    UnderFs& mTier;
    const UnderFsOptions mOptions;
    const ReadLocal mReadLocal;
    const Flushed mFlushed;
    const Superseded mSuperseded;

    mutable std::mutex mLock;
    std::condition_variable mWake;      // the flusher: work, a free slot, or stop
    std::condition_variable mProgress;  // waiters: an object became clean
    Map mObjects;
    std::map<uint32_t, Backlog> mBacklogs;  // by tenant, for tenants with dirty objects
    Backlog mBacklog;                       // of every tenant
    std::deque<ObjectId> mReady;
    std::multimap<std::chrono::steady_clock::time_point, ObjectId> mRetries;
    uint32_t mInFlight = 0;
    bool mStopping = false;
    bool mOutage = false;  // the last operation failed: said once until one succeeds
    uint64_t mFlushedObjects = 0;
    uint64_t mFlushedBytes = 0;
    std::thread mFlusher;
};

}  // namespace tarn::kiv::engine

#endif
