// Eviction and compaction: copies of disk objects dropped from the write and
// read caches as their water levels ask, objects held only in memory written
// to disk for an upgrade or at shutdown, and compaction of the disk tier.
#include <algorithm>
#include <chrono>

#include "capacity_math.h"
#include "engine.h"
#include "kiv_client_log.h"
#include "kiv_disk_format.h"
#include "result_codes.h"

namespace tarn::kiv::engine {
namespace {

constexpr auto kEvictorPeriod = std::chrono::milliseconds(10);
constexpr double kNearlyEmpty = 0.1;  // live share of a segment that compaction frees first

// Bytes of the store's largest segment: its largest object, the segment
// header and the record header.
uint64_t SegmentBytes(const disk::DiskStore& store)
{
    return store.MaxObjectSize() + 2 * disk::kBlockSize;
}

}  // namespace

void Engine::KickEvictor()
{
    if (!mEvictKicked.exchange(true)) {
        std::lock_guard<std::mutex> guard(mEvictLock);
        mEvictWake.notify_one();
    }
}

bool Engine::NeedsWriteTrim() const
{
    return Store() != nullptr && mMemory.OverLevel(CopyKind::kWrite);
}

void Engine::EvictorLoop()
{
    while (true) {
        {
            std::unique_lock<std::mutex> guard(mEvictLock);
            mEvictWake.wait_for(guard, kEvictorPeriod, [this] { return mStopping.load() || mEvictKicked.load(); });
        }
        if (mStopping.load()) {
            return;
        }
        mEvictKicked.store(false);
        if (mWriteBack) {
            DropSuperseded();
        }
        if (Store() == nullptr) {
            continue;
        }
        for (const CacheInfo& info : ListCaches()) {
            std::shared_ptr<Cache> cache = FindCache(info.tenantId);
            if (cache && cache->upgrading.load() && cache->dirtyEntries.load() > 0 && cache->putsInFlight.load() == 0) {
                const uint32_t tenant = cache->Tenant();
                FlushMemoryOnly(&tenant);
            }
        }
        if (NeedsWriteTrim()) {
            mMemory.TrimWrite(0, true, mDropCopy);
        }
        if (mWriteBack) {
            // Before TrimRead, which would drop the queued read cache copies.
            AdmitQueuedToDisk();
        }
        mMemory.TrimRead(mDropCopy);
        if (mWriteBack) {
            DropCleanFromDisk(DiskGoal());
        }
        if (CompactionDue(false)) {
            mCommits.Exclusive([this] { return CompactIfNeeded(false); });
        }
    }
}

disk::RecordMeta Engine::RecordOf(const MemObject& object)
{
    disk::RecordMeta meta;
    meta.tenant = object.Tenant();
    meta.partition = object.Partition();
    meta.key = object.Key();
    meta.putTime = object.stamp;
    return meta;
}

void Engine::FlushMemoryOnly(const uint32_t* onlyTenant)
{
    disk::DiskStore* store = Store();
    std::vector<std::shared_ptr<Cache>> caches;
    for (const CacheInfo& info : ListCaches()) {
        if (onlyTenant == nullptr || info.tenantId == *onlyTenant) {
            if (std::shared_ptr<Cache> cache = FindCache(info.tenantId)) {
                caches.push_back(std::move(cache));
            }
        }
    }
    // Compaction relocates under shard locks: room is made between passes.
    size_t failed = 0;
    for (int pass = 0; pass < 8; ++pass) {
        failed = 0;
        for (const auto& cache : caches) {
            for (Cache::Shard& shard : cache->Shards()) {
                std::lock_guard<std::mutex> guard(shard.lock);
                shard.index.ForEach([&](IndexEntry* entry) {
                    if (entry->state != EntryState::kMemWrite || entry->Mem()->diskAddr.valid != 0) {
                        return;
                    }
                    MemObject* object = entry->Mem();
                    disk::RecordMeta meta = RecordOf(*object);
                    disk::DiskAddr addr;
                    if (store->Append(meta, object->Data(), object->Size(), addr) != disk::kDiskOk) {
                        ++failed;
                        return;
                    }
                    object->diskAddr = addr;
                    cache->dirtyEntries.fetch_sub(1);
                });
            }
        }
        if (failed == 0 || MakeDiskRoom() == 0) {
            break;
        }
    }
    if (failed != 0) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, failed << " objects held only in memory could not be written to disk");
    }
}

void Engine::DropCopy(MemObject* object, CopyKind kind)
{
    const EntryState state = kind == CopyKind::kWrite ? EntryState::kMemWrite : EntryState::kMemRead;
    bool dropped = false;
    if (std::shared_ptr<Cache> cache = FindCache(object->Tenant())) {
        const uint64_t hash = HashKey(object->Partition(), object->Key());
        Cache::Shard& shard = cache->ShardOf(hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(object->Partition(), object->Key(), hash);
        if (entry != nullptr && entry->state == state && entry->Mem() == object) {
            if (object->diskAddr.valid != 0) {
                entry->SetDisk(object->diskAddr);
            } else {
                // A read-through copy: the under-file-system keeps the object.
                shard.index.Erase(entry, hash);
                IndexEntry::Destroy(entry);
            }
            dropped = true;
        }
    }
    if (dropped) {
        object->Unpin();  // the index's reference
    }
    object->Unpin();  // the caller's pin
}

uint64_t Engine::DiskGoal() const
{
    disk::DiskStore* store = Store();
    const disk::DiskSpace space = store->Space();
    // Held back: the two segments appends leave free for compaction, each
    // device's open segment, and one more for tombstones and the ends of
    // segments that a record did not fit. A goal above that is never reached
    // by dropping: appends stop first, and so would clean eviction, whose
    // tombstones need room too.
    const uint64_t heldBack = (3 + store->DevicePaths().size()) * SegmentBytes(*store);
    const uint64_t roomy = space.capacity > heldBack ? space.capacity - heldBack : 0;
    return std::min(PercentOf(space.capacity, mOptions.diskEvictLevel()), roomy);
}

bool Engine::CompactionDue(bool force) const
{
    disk::DiskStore* store = Store();
    if (store == nullptr) {
        return false;
    }
    const disk::DiskSpace space = store->Space();
    // Only dead bytes can be reclaimed: acknowledged data is never dropped.
    if (space.used <= space.live) {
        return false;
    }
    // Room asked for: any dead record may be worth moving a segment for
    // (Compact takes only segments that are dead enough).
    return force || (space.used > DiskGoal() && space.used - space.live >= mOptions.segmentSize);
}

uint64_t Engine::CompactIfNeeded(bool force)
{
    disk::DiskStore* store = Store();
    if (!CompactionDue(force)) {
        return 0;
    }
    const auto compact = [&](uint32_t segments, double maxLiveRatio) {
        uint64_t reclaimed = 0;
        const int result = store->Compact([this](const disk::RecordMeta& meta, const disk::DiskAddr& from,
                                                 const disk::DiskAddr& to) { return Relocate(meta, from, to); },
                                          segments, maxLiveRatio, reclaimed);
        if (result != disk::kDiskOk && result != disk::kDiskNoSpace) {
            KIV_CLIENT_LOG(KIV_LOG_WARN, "Disk compaction failed: " << disk::DiskResultText(result));
        }
        return reclaimed;
    };
    // Segments that clean eviction or deletes all but emptied first: they are
    // freed for almost nothing, while a fuller one costs a copy of what lives
    // there (and with the write-back, much of that would soon leave anyway).
    uint64_t reclaimed = compact(8, kNearlyEmpty);
    if (reclaimed == 0) {
        reclaimed = compact(8, force ? 0.95 : 0.5);
    }
    // Only the segment kept for compaction is left: tombstones cannot be
    // written, so no clean object can leave and no segment gets emptier.
    // Moving the emptiest one with a dead record gives tombstones room again.
    if (force && reclaimed == 0 && store->Space().free <= SegmentBytes(*store)) {
        reclaimed = compact(1, 0.99);
    }
    return reclaimed;
}

void Engine::NoteDiskRoom()
{
    if (!mDiskFullReported.load(std::memory_order_relaxed)) {
        return;
    }
    // Clean eviction holds live data at its goal while puts press on; the
    // episode is over once a segment's worth below it is free again.
    const disk::DiskSpace space = Store()->Space();
    if (space.live + SegmentBytes(*Store()) < DiskGoal()) {
        mDiskFullReported.store(false);
    }
}

void Engine::ReportDiskFull()
{
    if (!mDiskFullReported.exchange(true)) {
        const disk::DiskSpace space = Store()->Space();
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Disk tier full of live data (" << space.live << " of " << space.capacity
                                                                     << " bytes live): "
                                                                     << (mWriteBack ? "puts wait for the write-back"
                                                                                    : "puts are refused until "
                                                                                      "objects are deleted"));
    }
}

bool Engine::Relocate(const disk::RecordMeta& meta, const disk::DiskAddr& from, const disk::DiskAddr& to)
{
    std::shared_ptr<Cache> cache = FindCache(meta.tenant);
    if (!cache || meta.key.size() > KIV_MAX_KEY_LEN) {
        return false;
    }
    const uint64_t hash = HashKey(meta.partition, meta.key);
    Cache::Shard& shard = cache->ShardOf(hash);
    std::lock_guard<std::mutex> guard(shard.lock);
    IndexEntry* entry = shard.index.Find(meta.partition, meta.key, hash);
    if (entry == nullptr) {
        return false;
    }
    if (entry->state == EntryState::kDisk && entry->Disk() == from) {
        entry->SetDisk(to);
        return true;
    }
    if (entry->InMemory() && entry->Mem()->diskAddr == from) {
        entry->Mem()->diskAddr = to;
        return true;
    }
    return false;
}

}  // namespace tarn::kiv::engine
