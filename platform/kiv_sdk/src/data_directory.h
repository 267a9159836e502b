#ifndef KIV_DATA_DIRECTORY_H
#define KIV_DATA_DIRECTORY_H

// The engine's data directory: every file in it (names, forms, reads and
// crash-safe writes) and the lock that keeps the directory to one engine.
//
//   engine.lock         locked (flock) while the engine lives, with the
//                       holder's process id in it (data_dir_lock.h)
//   caches.list         this node's cache catalogue (catalogue.h); a damaged
//                       one is set aside as caches.list.damaged
//   disks.list          the disks added at run time, one path a line
//   index.ckpt          the index checkpoint of the last clean stop
//                       (index_checkpoint.h)
//   writeback.clean     empty; there after a stop that drained the write-back
//   writeback.deletes   deletes the under-file-system may not have taken yet:
//                       one record appended per delete (tenant, partition,
//                       key, stamp, CRC-32C of those), rewritten with the
//                       ones still pending once it has grown
//   writeback.removals  the unstamped records of earlier versions: replayed
//                       once, folded into writeback.deletes, then removed
//
// A file that is replaced goes through FileUtil::WriteFileAtomically (a
// synced temporary file, a rename, a sync of the directory): a crash leaves
// the old file or the new one, never a torn one.
//
// Without a directory (an empty path) nothing is kept: every read finds
// nothing, every write and removal succeeds without touching a file.
//
// Threads: deletes are recorded from any thread (the removals lock below,
// taken before the write-back's own locks, which the pending predicates
// reach, and under no lock of the engine). Each other file has one writer at
// a time, which the engine provides: the catalogue under its catalogue lock,
// the added disks under its store-open lock, the checkpoint and the
// clean-stop mark at start and stop, when nothing else runs.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue.h"
#include "data_dir_lock.h"
#include "index_checkpoint.h"
#include "write_back.h"

namespace tarn::kiv::engine {

class DataDirectory {
public:
    DataDirectory() = default;  // none, until Open
    // Hands an opened directory over (to the engine it serves) before any
    // removal is recorded; other is left with none.
    DataDirectory(DataDirectory&& other) noexcept;
    DataDirectory& operator=(DataDirectory&&) = delete;
    DataDirectory(const DataDirectory&) = delete;
    DataDirectory& operator=(const DataDirectory&) = delete;

    // Locks dir for this process (DataDirLock::Acquire: KIV_ERR_BUSY after an
    // error line naming the holder, KIV_ERR_IO) and keeps the engine's files
    // in it from now on; an empty dir is none (KIV_OK). With syncAppends a
    // recorded delete waits for the device, like a group commit of the disk
    // log (EngineOptions::syncCommits). Called once.
    int Open(const std::string& dir, bool syncAppends);
    // Whether there is a directory: what is written here survives a restart.
    bool Kept() const { return !mDir.empty(); }
    const std::string& Path() const { return mDir; }

    // caches.list. False when there is none, or when it is damaged: it is
    // then set aside and one error line says so, and that the caches are
    // rebuilt from their records (withShared: and from the under-file-system's
    // catalogue).
    bool ReadCatalogue(Catalogue& catalogue, bool withShared);
    // False, after an error line, when it could not be written and synced.
    bool SaveCatalogue(const Catalogue& catalogue);

    // disks.list: the disks added at run time, in the order they were added.
    std::vector<std::string> AddedDisks() const;
    // Lists path unless it is listed; false when the list could not be
    // written.
    bool RecordAddedDisk(const std::string& path);
    // Takes path off the list (its record beside the configuration file
    // failed).
    void ForgetAddedDisk(const std::string& path);

    // index.ckpt. False when there is none or it is damaged (one warning,
    // naming the damage).
    bool ReadCheckpoint(IndexCheckpoint& checkpoint) const;
    // False when it could not be written and synced.
    bool WriteCheckpoint(CheckpointWriter checkpoint);
    // Once the disks it describes are open for writing: it describes them no
    // more.
    void RemoveCheckpoint();

    // writeback.clean. Whether the last stop drained the write-back: true
    // when the mark was there and its removal reached the disk, so that a
    // crash from here on writes every object back again.
    bool TakeCleanStopMark();
    // False when the mark could not be written.
    bool MarkCleanStop();

    // writeback.deletes. Whether the write-back still has to remove a key.
    using RemovalPending = std::function<bool(const WriteBack::ObjectId&)>;
    // Appends the removal of id as of stamp; false, after an error line, when
    // it could not (what a failed append wrote is cut off again, so that the
    // removals recorded after it replay). The caller holds id pending first: once the file holds
    // twice the records its last rewrite kept (and at least 4096) it is
    // rewritten with those that pending keeps (a failed rewrite is a warning;
    // the file keeps growing).
    bool RecordRemoval(const WriteBack::ObjectId& id, uint64_t stamp, const RemovalPending& pending);
    // At start: hands each recorded removal to replay, cuts off a record that
    // a crash left torn, and folds in the unstamped records of earlier
    // versions (as of now: NextStamp) by a rewrite that keeps what pending
    // keeps, before their file goes. Returns how many keys it replayed.
    uint64_t ReplayRemovals(const std::function<void(const WriteBack::ObjectId&, uint64_t)>& replay,
                            const RemovalPending& pending);
    // At a stop that drained the write-back, before the clean-stop mark:
    // removes the file; false, after a warning, when it is still there.
    bool ForgetRemovals();

private:
    std::string PathOf(const char* name) const { return mDir + "/" + name; }
    bool WriteAddedDisks(const std::vector<std::string>& disks);
    // The caller holds mRemovalsLock.
    bool RewriteRemovals(const RemovalPending& pending);

    DataDirLock mLock;
    std::string mDir;
    bool mSyncAppends = false;

    std::mutex mRemovalsLock;                                   // guards the deletes file and the three below
    std::map<WriteBack::ObjectId, uint64_t> mRecordedRemovals;  // recorded since the last rewrite, with stamps
    size_t mRemovalsKeptAtRewrite = 0;
    bool mRemovalsTorn = false;  // the file ends in a failed append that could not be cut off
};

}  // namespace tarn::kiv::engine

#endif
