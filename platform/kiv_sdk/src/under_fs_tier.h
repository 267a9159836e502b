#ifndef KIV_UNDER_FS_TIER_H
#define KIV_UNDER_FS_TIER_H

// The under-file-system tier: the engine's side of the store behind the
// cache. It owns the store's connection and the write-back, and decides
//  - which objects are dirty and when the store's copy is current again
//    (write-back, under_fs_tier_write_back.cpp);
//  - what a read that misses locally gets from the store, and whether the
//    fetched copy enters the memory read cache (read-through,
//    under_fs_tier_read_through.cpp);
//  - which fetched objects are written to the disk's read share
//    (disk admission, under_fs_tier_disk_admission.cpp);
//  - which clean objects leave the disk when it is over its goal or a put
//    finds it full, and when such a put gives up (clean eviction,
//    under_fs_tier_clean_eviction.cpp).
// The engine holds it through one pointer, null for the store type "none":
// the engine's operations are the only place that asks whether there is a
// store, and nothing in this tier does.
//
// The index (caches, shards, entries), the memory tier and the disk tier
// stay outside. The tier reaches the index through Host, a small interface
// that the engine implements privately, and is handed the MemoryTier and the
// DiskTier. An interface rather than the engine itself: the tier can find a
// cache, walk the objects, delete one and read a record, and nothing else of
// the engine's state, so what it decides can be tried against a small fake
// index. It reads and inserts index entries itself, under their shard's
// lock, through the index's own interface (cache.h), as every part of the
// engine does.
//
// Lock order, for the whole engine (a lock is only taken after those above
// it, never the other way round):
//   1. mPutRoomLock: one putting thread makes room at a time;
//   2. mAdmitPassLock: one disk admission pass at a time;
//   3. mCleanDropLock: one clean-eviction pass at a time;
//   4. the group commit's exclusive section (DiskTier::Exclusive);
//   5. a shard lock (Cache::Shard::lock);
//   6. the memory tier's list lock, and the write-back's own lock (taken
//      under a shard lock to ask whether a key is dirty; the flusher holds
//      it while calling out to nothing).
// mAdmitLock and mSupersededLock guard their queues only: nothing is taken
// under them, and they are never held while calling out. The data
// directory's removals lock (a delete's record) is taken under none of the
// above, and before the write-back's own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data_directory.h"
#include "disk_tier.h"
#include "engine_options.h"
#include "kiv_disk_store.h"
#include "memory_tier.h"
#include "object_target.h"
#include "under_fs.h"
#include "write_back.h"

namespace tarn::kiv::engine {

struct Handout;

class UnderFsTier {
public:
    // What the tier asks of the engine that holds it.
    class Host {
    public:
        // The live cache of tenant; null when there is none.
        virtual std::shared_ptr<Cache> CacheOf(uint32_t tenant) = 0;
        // Hands every object of every cache to fn(cache, entry), under the
        // entry's shard lock.
        virtual void VisitObjects(const std::function<void(const Cache&, const IndexEntry&)>& fn) = 0;
        // Deletes target locally (its tombstone first); with onlyClean a
        // dirty object stays (KIV_ERR_BUSY). A KivResult.
        virtual int DeleteObject(Target& target, bool onlyClean) = 0;
        // Wakes the evictor, which calls the tier's passes.
        virtual void KickEvictor() = 0;

    protected:
        ~Host() = default;
    };

    // connection: the open store (not null). flushed is told of every
    // object written to (or removed from) the store. host, memory, disk,
    // dataDir and stopping (set once the engine stops) outlive the tier.
    UnderFsTier(std::unique_ptr<UnderFs> connection, const EngineOptions& options, Host& host, MemoryTier& memory,
                DiskTier& disk, DataDirectory& dataDir, WriteBack::Flushed flushed, const std::atomic<bool>& stopping);
    ~UnderFsTier();
    UnderFsTier(const UnderFsTier&) = delete;
    UnderFsTier& operator=(const UnderFsTier&) = delete;

    // The store itself: the shared catalogue, cache namespaces, probes.
    UnderFs& Connection() { return *mConnection; }

    // Write-back (under_fs_tier_write_back.cpp).
    // Starts the flusher once the index is recovered: replays the recorded
    // removals, and without a clean stop marks every object dirty.
    void StartWriteBack();
    // Once the evictor stopped: releases what is still queued for the disk,
    // waits (up to the I/O time-out) until nothing is dirty, then stops the
    // flusher; records a clean stop when nothing was left.
    void Stop();
    // The object is about to change: clean eviction leaves it alone from now.
    void NoteChanging(const Target& target);
    // The object changed locally (bytes: its new size): written back later.
    void NoteChanged(const Target& target, uint64_t bytes);
    // The change NoteChanging announced was refused.
    void NoteUnchanged(const Target& target);
    // Whether the object has a change not yet in the store.
    bool IsDirty(const Target& target) const;
    // Deletes target here and, in the background, from the store: recorded
    // in the data directory before its local tombstone, so that a start after
    // a crash still removes the store's copy. A KivResult; KIV_ERR_NOT_FOUND
    // when neither this node nor the store holds it.
    int Delete(Target& target);
    // Forgets the dirty objects of a destroyed cache.
    void ForgetTenant(uint32_t tenant);
    uint64_t DirtyObjects(uint32_t tenant) const;
    uint64_t DirtyBytes() const;
    // The evictor's part: drops the local copies the store refused as older
    // than its own (written through another node) while they are clean.
    void DropSuperseded();

    // Read-through (under_fs_tier_read_through.cpp): for objects the index
    // does not hold. Each says once, until a read succeeds again, that the
    // store does not answer.
    // The whole object from the store, admitted into the read cache.
    int Fetch(Target& target, std::string& data);
    int ReadThrough(Target& target, uint64_t offset, uint64_t length, void* buffer, uint64_t& readLength);
    // One batch-get item: into the caller's buffer, or into one handed out
    // (recorded in handouts, reserved for every item) when the caller gave
    // none.
    int ReadThroughItem(Target& target, uint64_t offset, uint64_t length, void*& buffer, uint64_t& readLength,
                        uint32_t index, std::vector<Handout>& handouts);
    int Stat(Target& target, ObjInfo& info);
    // Adds the objects of cache under prefix that only the store holds: one
    // listing of the cache's namespace and one stat per object in it.
    int ListStoreOnly(Cache& cache, std::string_view prefix, std::vector<ObjInfo>& found);

    // Disk admission of fetched objects (under_fs_tier_disk_admission.cpp):
    // the evictor's part, and the stop's. Writes the queued objects to disk
    // as clean objects, within the disk's read share.
    void AdmitQueuedToDisk();

    // Clean eviction (under_fs_tier_clean_eviction.cpp).
    // Drops clean objects from disk, oldest put first and in disk order
    // within a second (so that whole segments empty and compaction moves
    // little), until live data is at most goalLive bytes; returns the bytes
    // dropped. Nothing without a disk.
    uint64_t DropCleanFromDisk(uint64_t goalLive);
    // A put of length bytes that the full disk refused: makes room and calls
    // retry (which commits the put again and returns its result) until it
    // is no longer refused for want of room (one putting thread at a time
    // drops clean objects and compacts; the others wait for it and try the
    // room it made before they look for more). Fails (KIV_ERR_NO_SPACE)
    // once nothing was dropped or written back for the I/O time-out, saying
    // whether the cluster took no write or the disk could not make room.
    int PutWhenRoom(uint64_t length, const std::function<int()>& retry);

private:
    WriteBack::ObjectId IdOf(const Target& target) const;
    UnderFsKey KeyOf(const Target& target) const;
    // The flusher's read of an object's current local copy (WriteBack::ReadLocal).
    int ReadForFlush(const WriteBack::ObjectId& id, WriteBack::LocalCopy& copy, uint64_t& stamp, uint32_t& affinity);
    // Its read of the record at addr, meta and bytes in one disk read:
    // KIV_ERR_IO without a word when a put or compaction replaced the record
    // meanwhile (the caller looks again), any other failure logged.
    int ReadRecordForFlush(const Target& target, const disk::DiskAddr& addr, uint64_t& stamp, std::string& data);
    // Noted on a library thread, dropped by the evictor (DropSuperseded).
    void NoteSuperseded(const WriteBack::ObjectId& id);
    // Records a delete in the data directory. On success the key is held
    // dirty (WriteBack::HoldDirty: the caller releases it); false when it
    // could not be recorded (the delete must fail).
    bool RecordPendingRemoval(const WriteBack::ObjectId& id, uint64_t stamp);
    // Whether the write-back still has to remove a key: the recorded removals
    // that a rewrite of their file keeps.
    DataDirectory::RemovalPending DirtyKeys() const;

    // Dirty and absent: deleted here, its removal from the store under way.
    bool DeletedLocally(const Target& target) const;
    void NoteStoreRead(int result);
    // With allocate, buffer receives a heap buffer (the caller frees it).
    int ReadThroughTo(Target& target, uint64_t offset, uint64_t length, void*& buffer, bool allocate,
                      uint64_t& readLength);
    // Admits a copy fetched after the shard had seen removalsSeen removals
    // (KeyIndex::Removals), unless the key changed since: into the memory
    // read cache when it has room, and queued for the disk's read share.
    void AdmitRead(Target& target, const std::string& data, uint64_t stamp, uint64_t removalsSeen);
    enum class Admitted { kYes, kNoRoom, kKeyChanged };
    // The read cache's copy (pinned for the caller when kYes).
    Admitted AdmitToMemory(Target& target, const std::string& data, uint64_t stamp, uint64_t removalsSeen,
                           MemObject*& copy);

    struct DiskAdmission {
        std::shared_ptr<Cache> cache;
        uint16_t partition = 0;
        std::string key;
        uint64_t stamp = 0;
        uint64_t removalsSeen = 0;
        MemObject* copy = nullptr;  // the read cache's copy (pinned), or null
        std::string data;           // the bytes when the read cache took no copy
        uint64_t Size() const { return copy != nullptr ? copy->Size() : data.size(); }
    };
    // Bytes of the disk that fetched objects may fill: its read share, and
    // never past its goal; 0 without a disk or with a read share of 0.
    uint64_t DiskReadLimit() const;
    // Queues a fetched object for the disk (copy: the read cache's, or null
    // with data); dropped when the queue is full.
    void QueueDiskAdmission(const Target& target, MemObject* copy, const std::string& data, uint64_t stamp,
                            uint64_t removalsSeen);
    // Writes one object and points the index at it, unless the key changed
    // since its fetch; true when it did.
    bool AdmitToDisk(DiskAdmission& admission);
    void ReleaseAdmissions(std::vector<DiskAdmission>& admissions);

    // Drops clean objects until a put of length bytes fits under the goal,
    // then compacts; true when it dropped any.
    bool MakeRoomForPut(uint64_t length);
    // The error line of a put refused for want of room: whether the cluster
    // took no write or the disk failed to make room with nothing dirty.
    void ReportPutRefused();

    const EngineOptions& mOptions;
    Host& mHost;
    MemoryTier& mMemory;
    DiskTier& mDisk;
    DataDirectory& mDataDir;
    const WriteBack::Flushed mFlushed;
    const std::atomic<bool>& mStopping;

    const std::unique_ptr<UnderFs> mConnection;
    // Between StartWriteBack and Stop.
    std::unique_ptr<WriteBack> mWriteBack;

    // Local copies the store refused as superseded, for the evictor.
    std::mutex mSupersededLock;
    std::vector<WriteBack::ObjectId> mSuperseded;

    // Reads from the store fail: said once until one succeeds.
    std::atomic<bool> mReadFailing{false};

    // One admission pass at a time: the stop's pass waits for the evictor's,
    // which would otherwise leave the rest of the batch it took once the stop
    // began, and the stop's pass would find the queue empty.
    std::mutex mAdmitPassLock;
    // Fetched objects waiting for the disk, and their bytes.
    std::mutex mAdmitLock;
    std::vector<DiskAdmission> mAdmitQueue;
    uint64_t mAdmitQueuedBytes = 0;

    // One clean-eviction pass at a time (the evictor's and a putting
    // thread's): each drops down to its goal from the live data it saw, so
    // two at once would drop twice what is needed.
    std::mutex mCleanDropLock;
    // Objects written back when a clean-eviction pass last found nothing to drop.
    std::atomic<uint64_t> mFruitlessCleanScan{UINT64_MAX};
    std::mutex mPutRoomLock;                  // one putting thread makes room at a time
    std::atomic<uint64_t> mPutRoomPasses{0};  // passes of MakeRoomForPut that dropped objects
};

}  // namespace tarn::kiv::engine

#endif
