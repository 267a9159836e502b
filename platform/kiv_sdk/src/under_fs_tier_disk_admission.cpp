// Disk admission of fetched objects: a copy read through from the
// under-file-system is written to the local disk as a clean object (the
// store's copy is current), so that it is served locally once memory has let
// it go, and clean eviction drops it like any clean object.
//
// How much: fetched objects fill the disk only up to its read share of the
// disk read/write ratio, and never past its water level; the rest of the disk
// is kept for puts. When the queued objects do not fit, clean eviction makes
// room first (oldest put first). A read share of 0 admits nothing.
//
// Off the read path: the reader queues the object (the read cache's copy, or
// the bytes when memory took none) and the evictor writes it.
//
// Ordering: an object is written with no group commit in flight
// (DiskTier::Exclusive) and under its shard's lock, once the key is found
// unchanged since the fetch. So no put of the key has a record that is not
// installed yet: a later put gets a newer record, which outdates the admitted
// one (also after a restart), and a later delete removes it with a tombstone.
// A put or delete that came first left the key dirty, replaced the read
// cache's copy, or moved the shard's removal count: nothing is written.
//
// After a crash (no clean stop recorded) admitted objects are written back
// again with every other recovered object: the same bytes, so harmless, at
// the cost of the writes.
#include "under_fs_tier.h"

#include "capacity_math.h"
#include "kiv_disk_format.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {
namespace {

// Bytes of fetched objects waiting for the disk; beyond, fetched objects are
// not queued (the memory read cache still takes them).
constexpr uint64_t kMaxQueuedBytes = 64ull << 20;

// Disk bytes of a record of size bytes, at most (header block and padding).
uint64_t RecordBytes(uint64_t size)
{
    return size + 2 * disk::kBlockSize;
}

}  // namespace

uint64_t UnderFsTier::DiskReadLimit() const
{
    disk::DiskStore* store = mDisk.Store();
    if (store == nullptr) {
        return 0;
    }
    return std::min(ShareOf(store->Space().capacity, mOptions.diskReadRatio, mOptions.diskWriteRatio), mDisk.Goal());
}

void UnderFsTier::QueueDiskAdmission(const Target& target, MemObject* copy, const std::string& data, uint64_t stamp,
                                     uint64_t removalsSeen)
{
    if (DiskReadLimit() == 0 || data.size() > mDisk.Store()->MaxObjectSize()) {
        return;
    }
    std::shared_ptr<Cache> cache = mHost.CacheOf(target.cache->Tenant());
    if (cache.get() != target.cache) {
        return;  // destroyed meanwhile
    }
    DiskAdmission admission;
    admission.cache = std::move(cache);
    admission.partition = target.partition;
    admission.key.assign(target.key);
    admission.stamp = stamp;
    admission.removalsSeen = removalsSeen;
    {
        std::lock_guard<std::mutex> guard(mAdmitLock);
        if (mAdmitQueuedBytes + data.size() > kMaxQueuedBytes) {
            return;
        }
        mAdmitQueuedBytes += data.size();
        if (copy != nullptr) {
            copy->Pin();  // the queue's
            admission.copy = copy;
            mAdmitQueue.push_back(std::move(admission));
        } else {
            mAdmitQueue.push_back(std::move(admission));
            mAdmitQueue.back().data = data;
        }
    }
    mHost.KickEvictor();
}

void UnderFsTier::AdmitQueuedToDisk()
{
    std::lock_guard<std::mutex> onePass(mAdmitPassLock);
    std::vector<DiskAdmission> batch;
    {
        std::lock_guard<std::mutex> guard(mAdmitLock);
        batch.swap(mAdmitQueue);
        mAdmitQueuedBytes = 0;
    }
    if (batch.empty()) {
        return;
    }
    disk::DiskStore* store = mDisk.Store();
    const uint64_t limit = DiskReadLimit();
    if (limit == 0) {
        ReleaseAdmissions(batch);
        return;
    }
    uint64_t wanted = 0;
    for (const DiskAdmission& admission : batch) {
        wanted += RecordBytes(admission.Size());
    }
    // Older clean objects make room, for half the read share at most: a
    // queue larger than the share would otherwise empty the disk of every
    // clean object for what cannot be admitted anyway. Nor is anything
    // dropped while data not yet written back fills the share: dropping
    // could not bring the disk under it.
    const uint64_t goal = limit - std::min(wanted, limit / 2);
    const WriteBack::Figures backlog = mWriteBack->Totals();
    if (store->Space().live > goal && backlog.dirtyBytes < goal) {
        DropCleanFromDisk(goal);
    }
    for (DiskAdmission& admission : batch) {
        if (mStopping.load()) {
            break;
        }
        if (store->Space().live + RecordBytes(admission.Size()) <= limit) {
            mDisk.Exclusive([&] { AdmitToDisk(admission); });
        }
    }
    ReleaseAdmissions(batch);
}

bool UnderFsTier::AdmitToDisk(DiskAdmission& admission)
{
    Cache& cache = *admission.cache;
    Target target{&cache, admission.partition, admission.key, HashKey(admission.partition, admission.key)};
    Cache::Shard& shard = cache.ShardOf(target.hash);
    std::lock_guard<std::mutex> guard(shard.lock);
    if (cache.destroyed.load() || DeletedLocally(target)) {
        return false;
    }
    IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
    MemObject* copy = admission.copy;
    if (copy != nullptr) {
        // Still the read cache's copy, and on no disk yet.
        if (entry == nullptr || entry->state != EntryState::kMemRead || entry->Mem() != copy ||
            copy->diskAddr.valid != 0) {
            return false;
        }
    } else if (entry != nullptr || shard.index.Removals() != admission.removalsSeen) {
        return false;
    }
    disk::RecordMeta meta;
    meta.tenant = cache.Tenant();
    meta.partition = target.partition;
    meta.key = admission.key;
    meta.putTime = admission.stamp;
    const void* data = copy != nullptr ? static_cast<const void*>(copy->Data()) : admission.data.data();
    disk::DiskAddr addr;
    if (mDisk.Store()->Append(meta, data, admission.Size(), addr) != disk::kDiskOk) {
        return false;
    }
    if (copy != nullptr) {
        // A read cache copy of a record on disk: evicting it leaves the record.
        copy->diskAddr = addr;
        return true;
    }
    entry = IndexEntry::Create(target.partition, target.key);
    if (entry == nullptr || !shard.index.Insert(entry, target.hash)) {
        IndexEntry::Destroy(entry);
        mDisk.Store()->Remove(addr);  // not in the index: a restart must not find it
        return false;
    }
    entry->SetDisk(addr);
    entry->putTime = SecondsOfStamp(admission.stamp);
    return true;
}

void UnderFsTier::ReleaseAdmissions(std::vector<DiskAdmission>& admissions)
{
    for (DiskAdmission& admission : admissions) {
        if (admission.copy != nullptr) {
            admission.copy->Unpin();
        }
    }
    admissions.clear();
}

}  // namespace tarn::kiv::engine
