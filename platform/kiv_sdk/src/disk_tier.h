#ifndef KIV_DISK_TIER_H
#define KIV_DISK_TIER_H

// The engine's disk tier: the disk store and everything that decides how it
// is written. It opens the disks (at start, and one at a time while the
// engine runs), writes puts to the disk log in group commits, compacts when
// the disks are over their goal or room is asked for, and says when they are
// full of live data.
//
// The index stays with the engine. The tier reaches it through three
// functions (IndexHooks) rather than through the engine: recovery hands it
// every record it finds, a group commit hands it each record written (in
// record order), compaction asks it to follow a record that moved. So the
// tier can be tested, and changed, without an engine.
//
// Locks, in the order they are taken: the open lock (Add, Open), then the
// engine's catalogue lock (the recover hook reads the destroyed caches under
// it; a destroy compacts for room while it holds it), then the group commit's
// exclusive section (Exclusive: no batch in flight), then the engine's shard
// locks (taken by the hooks), then the store's own.
// A batch's hooks run inside the commit pipeline and must not wait for
// Exclusive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commit_queue.h"
#include "data_directory.h"
#include "engine_options.h"
#include "kiv_disk_store.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

class DiskTier {
public:
    // One put on its way through a group commit. The engine's put request
    // extends it with what its index needs (IndexHooks::install gets it back).
    struct PutRecord {
        disk::RecordKey key;  // whose record (key points at the caller's bytes)
        uint64_t stamp = 0;   // version_stamp.h; the record keeps it as the put time
        const void* data = nullptr;
        uint64_t length = 0;
        // Made by the putting thread before the commit, so that the leader
        // of a group commit only writes and installs.
        uint32_t crc = 0;
        int rounds = 0;  // appends the disk refused so far
        int result = KIV_OK;
    };

    // Where each disk record meets the engine's index.
    struct IndexHooks {
        // Hands each record that source finds to the index; intoLiveIndex:
        // the engine serves already (a disk added at run time), so an entry
        // it finds may be newer. A disk store result (the source's).
        using RecordSource = std::function<int(const disk::RecoverFn&)>;
        std::function<int(disk::DiskStore& store, const RecordSource& source, bool intoLiveIndex)> recover;
        // The record of put is written at addr: the index names it now. A
        // KivResult; on a failure the tier removes the record again (it was
        // not acknowledged, a restart must not find it).
        std::function<int(PutRecord& put, const disk::DiskAddr& addr)> install;
        // Compaction copied the record at from to to: the index follows it.
        // False when no entry names from (the copy is then dropped).
        disk::RelocateFn relocate;
    };

    // options and dataDir outlive the tier. waitsForWriteBack: an
    // under-file-system takes the disks' data, so a full disk makes room as
    // objects are written back (the text of the disk-full line says so).
    DiskTier(const EngineOptions& options, DataDirectory& dataDir, IndexHooks hooks, bool waitsForWriteBack);
    DiskTier(const DiskTier&) = delete;
    DiskTier& operator=(const DiskTier&) = delete;

    // The store; null while there is no disk. Stays valid until Close.
    disk::DiskStore* Store() const { return mStore.load(std::memory_order_acquire); }
    // Devices in the store; 0 without one.
    size_t DiskCount() const;

    // At start: refuses unfit disks among paths that are block devices (one
    // error line per problem; the host's development disk files are regular
    // files it made on purpose), opens the store on paths and has the index
    // recover what they hold, from the data directory's checkpoint when it
    // still fits them, otherwise from a scan. A KivResult.
    int Open(const std::vector<std::string>& paths);
    // At run time: adds the disk at path (canonical), unless the settings
    // (configured) or the store know it already (KIV_ERR_EXISTS) or a start
    // would refuse it. record runs once the device is open and before
    // anything can be written to it (false: the disk is given up, leaving no
    // trace). A KivResult; a failure to open or recover it is logged.
    int Add(const std::string& path, const std::function<bool(const std::string&)>& configured,
            const std::function<bool()>& record);
    // At stop, once nothing else uses the store: closes it.
    void Close();

    // Writes put to the disk log, grouped with the puts of other threads,
    // and has the index install it; put.result receives a KivResult.
    // KIV_ERR_NO_SPACE: the disk holds only live data, even after
    // compaction.
    void Commit(PutRecord& put);
    // Runs fn while no group commit is in flight, and returns what it
    // returns: compaction, and appends of the tier's callers that must not
    // interleave with an append and its install.
    template <typename Fn>
    auto Exclusive(Fn&& fn)
    {
        return mCommits.Exclusive(std::forward<Fn>(fn));
    }

    // Bytes of live data the disk is kept at or under: its water level, and
    // never so high that the segments kept free for compaction and
    // tombstones, the open segment and the partly filled ends of segments
    // leave no room to append. Needs a store.
    uint64_t Goal() const;
    // Compaction as room for a refused write, outside a group commit;
    // returns the bytes reclaimed.
    uint64_t MakeRoom()
    {
        return Exclusive([this] { return CompactIfNeeded(true); });
    }
    // The evictor's pass: compacts when the disk is over its goal with a
    // segment's worth of dead records.
    void CompactWhenDue();

private:
    using PutCommits = CommitQueue<PutRecord>;
    static uint64_t PutBytes(const PutRecord& put) { return put.length; }

    // Opens the store on paths (refusals checked by the caller), with
    // accept run as Add's record is, and recovers what it holds.
    int OpenStore(const std::vector<std::string>& paths, const std::function<bool()>& accept);
    // The disk survey's verdict on paths (blockDevicesOnly: on those of them
    // that are block devices). KIV_ERR_DISK_INVALID after one error line
    // per problem, so that nothing unfit is formatted, used or recorded.
    static int RefuseUnfitDisks(const std::vector<std::string>& paths, bool blockDevicesOnly);

    // The leader's part of a group commit: one batched append (places in
    // batch order, the write alongside other batches), every record
    // installed in record order, room made for what the disk refused, which
    // is handed back to the queue.
    void CommitBatch(std::span<PutRecord*> batch, PutCommits::Turns& turns);
    // With syncCommits: waits for the devices to flush; a failure refuses
    // the items of the round.
    void SyncCommitted(std::vector<disk::AppendItem>& items);
    // Installs the items that were written (in record order) and sets every
    // put's result.
    void InstallAppended(std::span<PutRecord*> batch, const std::vector<disk::AppendItem>& items);

    // Whether CompactIfNeeded(force) would compact now.
    bool CompactionDue(bool force) const;
    // Compacts when due (CompactionDue), or with force when any record is
    // dead; returns bytes reclaimed. Runs with no group commit in flight
    // (Exclusive): compaction must not move a record between its append and
    // its install, it would find no entry naming it and drop it. With force
    // and the last free segment reached (where tombstones can no longer be
    // written, so clean objects cannot leave), it also moves the emptiest
    // segment that holds a dead record, however full, so that dropping can
    // go on.
    uint64_t CompactIfNeeded(bool force);
    // Says once, until room is made again, that the disk holds only live data.
    void ReportFull();
    // After puts were written: room is made again once the disk's live data
    // is a segment below the goal that clean eviction holds it at (Goal).
    // Reclaiming a few bytes, enough for one put, does not end the episode
    // (a disk that stays full would otherwise be reported at every put).
    void NoteRoom();

    const EngineOptions& mOptions;
    DataDirectory& mDataDir;  // its checkpoint, read once the disks open
    const IndexHooks mHooks;
    const bool mWaitsForWriteBack;

    // Opening and adding disks, one at a time; guards mOwner.
    std::mutex mOpenLock;
    std::unique_ptr<disk::DiskStore> mOwner;
    std::atomic<disk::DiskStore*> mStore{nullptr};  // mOwner's, once it serves
    std::atomic<bool> mFullReported{false};
    // Three batches in flight keep the device busy; their records stay
    // within the newest ones whose data a restart checks (torn writes).
    PutCommits mCommits{256, 16ull << 20, 3, &DiskTier::PutBytes};
};

}  // namespace tarn::kiv::engine

#endif
