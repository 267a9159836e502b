// The evictor: copies of disk objects dropped from the write and read caches
// as their water levels ask, objects held only in memory written to disk for
// an upgrade or at shutdown, and the disk tier's compaction started when due.
#include <algorithm>
#include <chrono>

#include "engine.h"
#include "kiv_client_log.h"
#include "result_codes.h"

namespace tarn::kiv::engine {
namespace {

// Upper bound on the evictor's sleep: without any kick, the loop still checks every water level at
// least once per 10 ms.
constexpr auto kEvictorPeriod = std::chrono::milliseconds(10);

}  // namespace

// The exchange lets only the first kick after the loop last cleared the flag take the lock and
// notify, so later kicks cost one atomic until the loop runs again; notifying under mEvictLock
// keeps the wake from landing between the waiter's predicate check and its sleep.
void Engine::KickEvictor()
{
    if (!mEvictKicked.exchange(true)) {
        std::lock_guard<std::mutex> guard(mEvictLock);
        mEvictWake.notify_one();
    }
}

// Write copies are trimmed only when a disk store exists and the write cache is over its level.
bool Engine::NeedsWriteTrim() const
{
    return mDisk.Store() != nullptr && mMemory.OverLevel(CopyKind::kWrite);
}

// Each pass runs its steps in this order: drop superseded under-file-system data, flush
// memory-only objects of upgrading caches, trim write copies, admit queued copies to disk, trim
// read copies, drop clean disk objects, then compact when due; only mStopping ends the loop.
void Engine::EvictorLoop()
{
    while (true) {
        {
            std::unique_lock<std::mutex> guard(mEvictLock);
            // Returns early on a stop or a kick, otherwise after kEvictorPeriod; the flags are
            // atomics, so they are read here and written elsewhere without the lock.
            mEvictWake.wait_for(guard, kEvictorPeriod, [this] { return mStopping.load() || mEvictKicked.load(); });
        }
        if (mStopping.load()) {
            return;
        }
        // Cleared before the pass, so a kick that arrives while the pass runs makes the next wait
        // return at once instead of being lost.
        mEvictKicked.store(false);
        if (mUnderFs) {
            mUnderFs->DropSuperseded();
        }
        if (mDisk.Store() == nullptr) {
            continue;
        }
        for (const CacheInfo& info : ListCaches()) {
            std::shared_ptr<Cache> cache = FindCache(info.tenantId);
            // An upgrading cache is flushed only while it has dirty entries and no put is in
            // flight, so no new memory-only object can appear during the flush.
            if (cache && cache->upgrading.load() && cache->dirtyEntries.load() > 0 && cache->putsInFlight.load() == 0) {
                const uint32_t tenant = cache->Tenant();
                FlushMemoryOnly(&tenant);
            }
        }
        if (NeedsWriteTrim()) {
            mMemory.TrimWrite(0, true, mDropCopy);
        }
        if (mUnderFs) {
            // Before TrimRead, which would drop the queued read cache copies.
            mUnderFs->AdmitQueuedToDisk();
        }
        mMemory.TrimRead(mDropCopy);
        if (mUnderFs) {
            mUnderFs->DropCleanFromDisk(mDisk.Goal());
        }
        mDisk.CompactWhenDue();
    }
}

// Only tenant, partition, key and put time are filled from the copy; every other field of the
// record meta keeps its default.
disk::RecordMeta Engine::RecordOf(const MemObject& object)
{
    disk::RecordMeta meta;
    meta.tenant = object.Tenant();
    meta.partition = object.Partition();
    meta.key = object.Key();
    meta.putTime = object.stamp;
    return meta;
}

// A null onlyTenant flushes every cache; otherwise only the matching tenant's. The shared_ptrs
// taken first keep each cache alive through all passes.
void Engine::FlushMemoryOnly(const uint32_t* onlyTenant)
{
    disk::DiskStore* store = mDisk.Store();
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
    // Up to 8 passes: each appends every write copy still lacking a disk address, and after a pass
    // with failures MakeRoom compacts before the next.
    for (int pass = 0; pass < 8; ++pass) {
        failed = 0;
        for (const auto& cache : caches) {
            for (Cache::Shard& shard : cache->Shards()) {
                std::lock_guard<std::mutex> guard(shard.lock);
                shard.index.ForEach([&](IndexEntry* entry) {
                    // Read copies and write copies that already have a disk record are skipped, so
                    // a later pass retries only the appends that failed.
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
                    // Each object is counted out of dirtyEntries once: with diskAddr now set, the
                    // check above skips it on any later pass.
                    cache->dirtyEntries.fetch_sub(1);
                });
            }
        }
        // A MakeRoom that frees nothing ends the loop, because another pass would fail the same
        // appends.
        if (failed == 0 || mDisk.MakeRoom() == 0) {
            break;
        }
    }
    if (failed != 0) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, failed << " objects held only in memory could not be written to disk");
    }
}

// The copy is dropped only when the index still names this exact object in the state that matches
// kind; a copy replaced meanwhile leaves the index alone. A copy with a disk record turns the
// entry back into a disk entry; one without is erased.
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
    // Both unpins happen after the shard lock is released; the index's reference is released only
    // if the entry was changed, the caller's pin always.
    if (dropped) {
        object->Unpin();  // the index's reference
    }
    object->Unpin();  // the caller's pin
}

// Called when compaction moves a record from one address to another: the index is updated only if
// it still names from, either as a disk entry or as a memory copy's disk address. A deleted or
// rewritten object returns false. An over-long key is rejected before hashing.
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
