// Eviction: memory objects to disk as the write-cache water level asks, read
// copies dropped as the read cache fills, and compaction of the disk tier.
#include <algorithm>
#include <chrono>

#include "capacity_math.h"
#include "engine.h"
#include "kiv_client_log.h"
#include "result_codes.h"

namespace tarn::kiv::engine {
namespace {

constexpr auto kEvictorPeriod = std::chrono::milliseconds(10);
constexpr size_t kEvictBatch = 32;
constexpr size_t kMaxScan = 1u << 16;  // list entries looked at per pass

}  // namespace

void Engine::KickEvictor()
{
    if (!mEvictKicked.exchange(true)) {
        std::lock_guard<std::mutex> guard(mEvictLock);
        mEvictWake.notify_one();
    }
}

uint64_t Engine::WriteThreshold() const
{
    return PercentOf(mWriteCap, mOptions.memEvictLevel());
}

bool Engine::NeedsWriteEviction() const
{
    if (Store() == nullptr) {
        return false;
    }
    const uint64_t used = mWriteAccount->Used();
    const uint64_t demand = mDemandBytes.load(std::memory_order_relaxed);
    return used > WriteThreshold() || (demand != 0 && used + demand > mWriteCap);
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
        if (Store() == nullptr) {
            continue;
        }
        for (const CacheInfo& info : ListCaches()) {
            std::shared_ptr<Cache> cache = FindCache(info.tenantId);
            if (cache && cache->upgrading.load() && cache->dirtyEntries.load() > 0) {
                const uint32_t tenant = cache->Tenant();
                while (!mStopping.load() && EvictDirty(kEvictBatch, &tenant, true) != 0) {
                }
            }
        }
        while (!mStopping.load() && NeedsWriteEviction() && EvictDirty(kEvictBatch, nullptr, false) != 0) {
        }
        EvictClean();
        CompactIfNeeded(false);
    }
}

size_t Engine::EvictDirty(size_t maxObjects, const uint32_t* onlyTenant, bool ignoreRecency)
{
    std::vector<MemObject*> victims;
    victims.reserve(maxObjects);
    {
        std::lock_guard<std::mutex> guard(mListLock);
        MemObject* object = mDirtyList.Front();
        for (size_t scanned = 0; object != nullptr && victims.size() < maxObjects && scanned < kMaxScan; ++scanned) {
            MemObject* next = object->next;
            if (onlyTenant != nullptr && object->Tenant() != *onlyTenant) {
                object = next;
                continue;
            }
            mDirtyList.Unlink(object);
            if (!ignoreRecency && object->TakeReferenced()) {
                mDirtyList.PushBack(object);  // read since its last pass: a second chance
            } else {
                object->Pin();
                victims.push_back(object);
            }
            object = next;
        }
    }
    if (victims.empty()) {
        return 0;
    }
    // One batched append; items it could not place go through the single
    // path, which compacts when the disk is full.
    std::vector<disk::AppendItem> items(victims.size());
    for (size_t i = 0; i < victims.size(); ++i) {
        items[i].meta = RecordOf(*victims[i]);
        items[i].data = victims[i]->Data();
        items[i].length = victims[i]->Size();
    }
    Store()->AppendBatch(items);
    size_t moved = 0;
    for (size_t i = 0; i < victims.size(); ++i) {
        const bool written = items[i].result == disk::kDiskOk
                                 ? SettleWriteBack(victims[i], disk::kDiskOk, items[i].addr)
                                 : WriteBack(victims[i]);
        moved += written ? 1 : 0;
    }
    return moved;
}

disk::RecordMeta Engine::RecordOf(const MemObject& object)
{
    disk::RecordMeta meta;
    meta.tenant = object.Tenant();
    meta.partition = object.Partition();
    meta.key = object.Key();
    meta.putTime = object.putTime;
    return meta;
}

bool Engine::WriteBack(MemObject* object)
{
    disk::DiskStore* store = Store();
    disk::RecordMeta meta = RecordOf(*object);
    disk::DiskAddr addr;
    int result = store->Append(meta, object->Data(), object->Size(), addr);
    if (result == disk::kDiskNoSpace) {
        CompactIfNeeded(true);
        result = store->Append(meta, object->Data(), object->Size(), addr);
    }
    return SettleWriteBack(object, result, addr);
}

bool Engine::SettleWriteBack(MemObject* object, int result, const disk::DiskAddr& addr)
{
    disk::DiskStore* store = Store();
    std::shared_ptr<Cache> cache = FindCache(object->Tenant());
    const uint64_t hash = HashKey(object->Partition(), object->Key());
    bool installed = false;
    if (result != disk::kDiskOk) {
        if (!mDiskFull.exchange(result == disk::kDiskNoSpace) && result == disk::kDiskNoSpace) {
            KIV_CLIENT_LOG(KIV_LOG_WARN, "Disk tier full, memory objects stay in memory");
        }
        if (!mDiskError.exchange(result != disk::kDiskNoSpace) && result != disk::kDiskNoSpace) {
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to write an object to disk: " << disk::DiskResultText(result));
        }
        if (cache) {
            // Back into the list, unless a put or delete replaced it meanwhile.
            Cache::Shard& shard = cache->ShardOf(hash);
            std::lock_guard<std::mutex> guard(shard.lock);
            IndexEntry* entry = shard.index.Find(object->Partition(), object->Key(), hash);
            if (entry != nullptr && entry->state == EntryState::kMemDirty && entry->Mem() == object) {
                std::lock_guard<std::mutex> lists(mListLock);
                mDirtyList.PushBack(object);
            }
        }
        object->Unpin();
        return false;
    }
    mDiskFull.store(false);
    mDiskError.store(false);
    if (cache) {
        Cache::Shard& shard = cache->ShardOf(hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(object->Partition(), object->Key(), hash);
        if (entry != nullptr && entry->state == EntryState::kMemDirty && entry->Mem() == object) {
            entry->SetDisk(addr);
            cache->dirtyEntries.fetch_sub(1);
            installed = true;
        }
    }
    if (installed) {
        object->Unpin();  // the index's reference
    } else {
        store->Remove(addr);
    }
    object->Unpin();
    return true;
}

void Engine::EvictClean()
{
    const uint64_t threshold = PercentOf(mReadCap, mOptions.rcacheMemEvictLevel);
    while (!mStopping.load() && mReadAccount->Used() > threshold) {
        MemObject* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(mListLock);
            object = mCleanList.Front();
            if (object == nullptr) {
                return;
            }
            mCleanList.Unlink(object);
            object->Pin();
        }
        bool dropped = false;
        if (std::shared_ptr<Cache> cache = FindCache(object->Tenant())) {
            const uint64_t hash = HashKey(object->Partition(), object->Key());
            Cache::Shard& shard = cache->ShardOf(hash);
            std::lock_guard<std::mutex> guard(shard.lock);
            IndexEntry* entry = shard.index.Find(object->Partition(), object->Key(), hash);
            if (entry != nullptr && entry->state == EntryState::kMemClean && entry->Mem() == object) {
                entry->SetDisk(object->diskAddr);
                dropped = true;
            }
        }
        if (dropped) {
            object->Unpin();
        }
        object->Unpin();
    }
}

void Engine::CompactIfNeeded(bool force)
{
    disk::DiskStore* store = Store();
    if (store == nullptr) {
        return;
    }
    const disk::DiskSpace space = store->Space();
    const bool overLevel = space.used > PercentOf(space.capacity, mOptions.diskEvictLevel());
    // Only dead bytes can be reclaimed: acknowledged data is never dropped.
    if ((!force && !overLevel) || space.used <= space.live || space.used - space.live < mOptions.segmentSize) {
        return;
    }
    uint64_t reclaimed = 0;
    const int result = store->Compact(
        [this](const disk::RecordMeta& meta, const disk::DiskAddr& from, const disk::DiskAddr& to) {
            return Relocate(meta, from, to);
        },
        8, force ? 0.95 : 0.5, reclaimed);
    if (result != disk::kDiskOk) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Disk compaction failed: " << disk::DiskResultText(result));
    }
    if (reclaimed != 0) {
        mDiskFull.store(false);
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
    if (entry->state == EntryState::kMemClean && entry->Mem()->diskAddr == from) {
        entry->Mem()->diskAddr = to;
        return true;
    }
    return false;
}

void Engine::FlushAll()
{
    if (Store() == nullptr) {
        return;
    }
    while (EvictDirty(256, nullptr, true) != 0) {
    }
    std::lock_guard<std::mutex> guard(mListLock);
    if (!mDirtyList.Empty()) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Some memory objects could not be written to disk at shutdown");
    }
}

}  // namespace tarn::kiv::engine
