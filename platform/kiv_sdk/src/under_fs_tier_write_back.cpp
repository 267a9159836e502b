// Write-back: which objects are dirty, what the flusher reads, which objects
// are dirty after a start, deletes, and the drain at a clean stop.
//
// Which objects are dirty is kept in memory only. A clean stop that drained
// every one leaves a clean-stop mark in the data directory (data_directory.h
// names its files); a start takes it away before anything is written, and
// without it (a crash, or a stop with a backlog) every recovered object is
// written again. Writing an object again puts the same bytes, so this is
// safe, at the cost of a full write-back after a crash.
//
// Deletes need more: once the object is gone locally, nothing recovered
// names it. Every delete is recorded in the data directory (key and stamp)
// before its local tombstone is written, so that a crash at any point leaves
// either the object (the delete was not acknowledged) or the record of its
// removal; every start replays the records (those of earlier versions too,
// which had no stamps, as of now), and a clean stop that drained everything
// removes them. Deletes thus return without waiting for the store.
#include "under_fs_tier.h"

#include "kiv_client_log.h"
#include "result_codes.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {

UnderFsTier::UnderFsTier(std::unique_ptr<UnderFs> connection, const EngineOptions& options, Host& host,
                         MemoryTier& memory, DiskTier& disk, DataDirectory& dataDir, WriteBack::Flushed flushed,
                         const std::atomic<bool>& stopping)
    : mOptions(options), mHost(host), mMemory(memory), mDisk(disk), mDataDir(dataDir), mFlushed(std::move(flushed)),
      mStopping(stopping), mConnection(std::move(connection))
{
}

UnderFsTier::~UnderFsTier()
{
    Stop();
}

DataDirectory::RemovalPending UnderFsTier::DirtyKeys() const
{
    return [this](const WriteBack::ObjectId& id) { return mWriteBack->IsDirty(id); };
}

bool UnderFsTier::RecordPendingRemoval(const WriteBack::ObjectId& id, uint64_t stamp)
{
    // Dirty before it is recorded: a rewrite keeps the records of dirty keys.
    mWriteBack->HoldDirty(id);
    if (!mDataDir.RecordRemoval(id, stamp, DirtyKeys())) {
        mWriteBack->ReleaseHold(id);
        return false;
    }
    return true;
}

int UnderFsTier::Delete(Target& target)
{
    // Like a put, a delete is acknowledged once it is durable here; the
    // store's copy is removed in the background. Its record comes first, so
    // that a crash after the local tombstone still removes the store's copy.
    const WriteBack::ObjectId id = IdOf(target);
    const bool removalUnderWay = mWriteBack->IsDirty(id);
    const uint64_t stamp = NextStamp();
    if (!RecordPendingRemoval(id, stamp)) {
        return KIV_ERR_IO;
    }
    {
        // A fetch that began before the record must not admit its copy once
        // the store's copy is gone and the key is clean again; a fetch after
        // it finds the key dirty, or nothing in the store.
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        shard.index.CountRemoval();
    }
    int result = mHost.DeleteObject(target, false);
    if (result == KIV_ERR_NOT_FOUND && !removalUnderWay) {
        // Held only in the store (written there by another node, or dropped
        // here once clean): it must be there to be deleted.
        uint64_t size = 0;
        uint64_t storeStamp = 0;
        result = mConnection->Stat(KeyOf(target), size, storeStamp);
    }
    if (result == KIV_OK) {
        mWriteBack->MarkRemoved(id, stamp);
    }
    mWriteBack->ReleaseHold(id);
    return result;
}

void UnderFsTier::StartWriteBack()
{
    mWriteBack = std::make_unique<WriteBack>(
        *mConnection, mOptions.underFs,
        [this](const WriteBack::ObjectId& id, WriteBack::LocalCopy& copy, uint64_t& stamp, uint32_t& affinity) {
            return ReadForFlush(id, copy, stamp, affinity);
        },
        mFlushed, [this](const WriteBack::ObjectId& id) { NoteSuperseded(id); });
    const uint64_t removals = mDataDir.ReplayRemovals(
        [this](const WriteBack::ObjectId& id, uint64_t stamp) { mWriteBack->MarkRemoved(id, stamp); }, DirtyKeys());
    if (removals != 0) {
        KIV_CLIENT_LOG(KIV_LOG_INFO, removals << " recorded removals are applied to the under-file-system again");
    }
    // Gone before anything changes: a crash from here on rewrites all.
    if (mDataDir.TakeCleanStopMark()) {
        return;
    }
    uint64_t marked = 0;
    mHost.VisitObjects([&](const Cache& cache, const IndexEntry& entry) {
        mWriteBack->MarkDirty(WriteBack::ObjectId{cache.Tenant(), entry.partition, std::string(entry.Key())},
                              entry.Size());
        ++marked;
    });
    if (marked != 0) {
        KIV_CLIENT_LOG(KIV_LOG_INFO,
                       "No clean stop recorded: " << marked << " recovered objects are written back again");
    }
}

void UnderFsTier::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mAdmitLock);
        ReleaseAdmissions(mAdmitQueue);
    }
    if (!mWriteBack) {
        return;  // not started, or stopped already
    }
    const bool drained = mWriteBack->WaitClean(std::nullopt,
                                               std::chrono::steady_clock::now() + mOptions.underFs.ioTimeout);
    const WriteBack::Figures left = mWriteBack->Totals();
    mWriteBack.reset();
    if (!drained) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, left.dirtyObjects << " dirty objects not written back at stop; the next "
                                                          "start writes them");
        return;
    }
    // Every recorded removal is done: the file goes before the clean mark
    // is written, so a crash between the two only rewrites what is held.
    if (!mDataDir.ForgetRemovals()) {
        return;
    }
    if (mDisk.Store() != nullptr && !mDataDir.MarkCleanStop()) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Clean stop not recorded: the next start writes every object back again");
    }
}

WriteBack::ObjectId UnderFsTier::IdOf(const Target& target) const
{
    return WriteBack::ObjectId{target.cache->Tenant(), target.partition, std::string(target.key)};
}

void UnderFsTier::NoteChanged(const Target& target, uint64_t bytes)
{
    const WriteBack::ObjectId id = IdOf(target);
    mWriteBack->MarkDirty(id, bytes);
    mWriteBack->ReleaseHold(id);
}

void UnderFsTier::NoteChanging(const Target& target)
{
    mWriteBack->HoldDirty(IdOf(target));
}

void UnderFsTier::NoteUnchanged(const Target& target)
{
    mWriteBack->ReleaseHold(IdOf(target));
}

bool UnderFsTier::IsDirty(const Target& target) const
{
    return mWriteBack->IsDirty(IdOf(target));
}

void UnderFsTier::ForgetTenant(uint32_t tenant)
{
    mWriteBack->ForgetTenant(tenant);
}

uint64_t UnderFsTier::DirtyObjects(uint32_t tenant) const
{
    return mWriteBack->Totals(tenant).dirtyObjects;
}

uint64_t UnderFsTier::DirtyBytes() const
{
    return mWriteBack->Totals().dirtyBytes;
}

void UnderFsTier::NoteSuperseded(const WriteBack::ObjectId& id)
{
    {
        std::lock_guard<std::mutex> guard(mSupersededLock);
        mSuperseded.push_back(id);
    }
    mHost.KickEvictor();
}

void UnderFsTier::DropSuperseded()
{
    std::vector<WriteBack::ObjectId> superseded;
    {
        std::lock_guard<std::mutex> guard(mSupersededLock);
        superseded.swap(mSuperseded);
    }
    for (const WriteBack::ObjectId& id : superseded) {
        std::shared_ptr<Cache> cache = mHost.CacheOf(id.tenant);
        if (!cache) {
            continue;
        }
        // Only while clean: a put since is newer than the store's version.
        Target target{cache.get(), id.partition, id.key, HashKey(id.partition, id.key)};
        mHost.DeleteObject(target, true);
    }
}

int UnderFsTier::ReadForFlush(const WriteBack::ObjectId& id, WriteBack::LocalCopy& copy, uint64_t& stamp,
                              uint32_t& affinity)
{
    std::shared_ptr<Cache> cache = mHost.CacheOf(id.tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    affinity = cache->Attr().affinity;
    Target target{cache.get(), id.partition, id.key, HashKey(id.partition, id.key)};
    // A put or compaction may replace the record between the look-up and
    // the read: look again.
    constexpr int kAttempts = 4;
    int result = KIV_ERR_IO;
    for (int attempt = 0; attempt < kAttempts && result != KIV_OK; ++attempt) {
        MemObject* object = nullptr;
        disk::DiskAddr addr;
        {
            Cache::Shard& shard = cache->ShardOf(target.hash);
            std::lock_guard<std::mutex> guard(shard.lock);
            IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
            if (entry == nullptr) {
                return KIV_ERR_NOT_FOUND;
            }
            if (entry->InMemory()) {
                object = entry->Mem();
                object->Pin();
            } else {
                addr = entry->Disk();
            }
        }
        if (object != nullptr) {
            stamp = object->stamp;
            copy.Hold(object);  // written from in place: a put replaces objects, never changes one
            return KIV_OK;
        }
        result = ReadRecordForFlush(target, addr, stamp, copy.Bytes());
    }
    return result;
}

int UnderFsTier::ReadRecordForFlush(const Target& target, const disk::DiskAddr& addr, uint64_t& stamp,
                                    std::string& data)
{
    disk::RecordMeta meta;
    const int rc = mDisk.Store()->ReadRecord(addr, meta, data);
    if (rc == disk::kDiskOk) {
        stamp = StampOfRecorded(meta.putTime);  // the index keeps whole seconds; the record keeps the stamp
        return KIV_OK;
    }
    if (rc != disk::kDiskNotFound) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to read key " << target.key << " from disk: " << disk::DiskResultText(rc));
        return FromDiskResult(rc);
    }
    return KIV_ERR_IO;  // replaced or moved meanwhile: look again, or try later
}

}  // namespace tarn::kiv::engine
