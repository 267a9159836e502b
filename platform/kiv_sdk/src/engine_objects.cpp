// Single-object operations of the engine.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine.h"
#include "kiv_client_log.h"
#include "result_codes.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {
namespace {

void FillInfo(const IndexEntry& entry, ObjInfo& info)
{
    FillObjInfo(info, entry.Key(), entry.Size(), entry.putTime);
}

}  // namespace

// The whole struct is zeroed before the key is copied, so the bytes after a key shorter than the
// field stay zero; a size above 32 bits is clamped, for example 5 GiB reports 4294967295.
void FillObjInfo(ObjInfo& info, std::string_view key, uint64_t size, uint32_t putTime)
{
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.key, key.data(), key.size());
    info.size = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    info.time = static_cast<time_t>(putTime);
}

int Engine::ReadFromDisk(Target& target, disk::DiskAddr addr, uint64_t offset, uint64_t length, void* buffer,
                         uint64_t& readLength)
{
    disk::DiskStore* store = mDisk.Store();
    if (store == nullptr) {
        return KIV_ERR_IO;
    }
    int result = store->Read(addr, offset, length, buffer, readLength);
    // On corrupt or not-found, the index is consulted again under the shard lock; if the entry is
    // still a disk entry at another address, the read is retried once there. An entry that has
    // gone or moved into memory keeps the first error.
    if (result == disk::kDiskCorrupt || result == disk::kDiskNotFound) {
        // Compaction may have moved the record since the lookup.
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        disk::DiskAddr current;
        {
            std::lock_guard<std::mutex> guard(shard.lock);
            IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
            if (entry != nullptr && entry->state == EntryState::kDisk) {
                current = entry->Disk();
            }
        }
        if (current.valid != 0 && !(current == addr)) {
            result = store->Read(current, offset, length, buffer, readLength);
        }
    }
    if (result != disk::kDiskOk) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Failed to read key " << target.key << " from disk: " << disk::DiskResultText(result));
    }
    return FromDiskResult(result);
}

// A memory hit is pinned under the shard lock, so the copy cannot be freed before the caller reads
// it; the caller must Unpin. A disk hit returns only the address; a miss leaves addr invalid. The
// hit kind is counted after the lock is released.
void Engine::LookUpForRead(Target& target, MemObject*& object, disk::DiskAddr& addr)
{
    HitKind kind = HitKind::kBackend;
    {
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry != nullptr && entry->InMemory()) {
            object = entry->Mem();
            object->Pin();
            object->Touch();
            kind = entry->state == EntryState::kMemWrite ? HitKind::kWriteMem : HitKind::kReadMem;
        } else if (entry != nullptr) {
            addr = entry->Disk();
            kind = HitKind::kWriteDisk;
        }
    }
    mCluster.CountHit(kind);
}

// An offset equal to the size is allowed and reads nothing; a larger one is invalid. Example: size
// 100, offset 40, length 100 gives readLength 60. The memory path unpins on both of its returns.
int Engine::ReadObject(Target& target, uint64_t offset, uint64_t length, void* buffer, uint64_t& readLength)
{
    MemObject* object = nullptr;
    disk::DiskAddr addr;
    LookUpForRead(target, object, addr);
    readLength = 0;
    if (object != nullptr) {
        int result = KIV_OK;
        if (offset > object->Size()) {
            result = KIV_ERR_INVALID_ARG;
        } else {
            readLength = std::min(length, object->Size() - offset);
            if (readLength != 0) {
                std::memcpy(buffer, object->Data() + offset, readLength);
            }
        }
        object->Unpin();
        return result;
    }
    // Not in the index: read through the under-file-system when one is set, otherwise not found.
    if (addr.valid == 0) {
        return mUnderFs ? mUnderFs->ReadThrough(target, offset, length, buffer, readLength) : KIV_ERR_NOT_FOUND;
    }
    if (offset > addr.length) {
        return KIV_ERR_INVALID_ARG;
    }
    // A zero length, or a read starting at the end, returns OK with readLength 0 and no disk
    // access.
    if (length == 0 || offset == addr.length) {
        return KIV_OK;
    }
    return ReadFromDisk(target, addr, offset, length, buffer, readLength);
}

// Locate runs first, so tenant and key errors take precedence over argument errors; holder keeps
// the cache alive for the call. The buffer may be null only when length is 0.
int Engine::Get(uint64_t tenant, const char* key, uint64_t offset, uint64_t length, ObjLocation location, void* buffer,
                uint64_t* readLength)
{
    Target target;
    std::shared_ptr<Cache> holder;
    const int result = Locate(tenant, key, location, target, holder);
    if (result != KIV_OK) {
        return result;
    }
    if (readLength == nullptr || (buffer == nullptr && length != 0)) {
        return KIV_ERR_INVALID_ARG;
    }
    return ReadObject(target, offset, length, buffer, *readLength);
}

// The index is searched first; the under-file-system is asked only when the index has no entry.
int Engine::Stat(uint64_t tenant, const char* key, ObjLocation location, ObjInfo* info)
{
    Target target;
    std::shared_ptr<Cache> holder;
    const int result = Locate(tenant, key, location, target, holder);
    if (result != KIV_OK) {
        return result;
    }
    if (info == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    {
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        const IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry != nullptr) {
            FillInfo(*entry, *info);
            return KIV_OK;
        }
    }
    return mUnderFs ? mUnderFs->Stat(target, *info) : KIV_ERR_NOT_FOUND;
}

// Null arrays are accepted only when count is 0. The first error ends the batch, leaving later
// exists slots unwritten; an under-file-system not-found means absent, while any other error is
// returned.
int Engine::BatchExist(uint64_t tenant, const char* const* keys, const ObjLocation* locations, uint32_t count,
                       uint8_t* exists)
{
    if (count > KIV_MAX_BATCH_EXIST || (count != 0 && (keys == nullptr || locations == nullptr || exists == nullptr))) {
        return KIV_ERR_INVALID_ARG;
    }
    std::shared_ptr<Cache> cache = FindCache(tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Target target;
        const int result = Aim(*cache, keys[i], locations[i], target);
        if (result != KIV_OK) {
            return result;
        }
        {
            Cache::Shard& shard = target.cache->ShardOf(target.hash);
            std::lock_guard<std::mutex> guard(shard.lock);
            exists[i] = shard.index.Find(target.partition, target.key, target.hash) != nullptr ? 1 : 0;
        }
        if (exists[i] == 0 && mUnderFs) {
            ObjInfo info;
            const int found = mUnderFs->Stat(target, info);
            if (found != KIV_OK && found != KIV_ERR_NOT_FOUND) {
                return found;
            }
            exists[i] = found == KIV_OK ? 1 : 0;
        }
    }
    return KIV_OK;
}

int Engine::Delete(uint64_t tenant, const char* key, ObjLocation location)
{
    Target target;
    std::shared_ptr<Cache> holder;
    int result = Locate(tenant, key, location, target, holder);
    if (result != KIV_OK) {
        return result;
    }
    // With an under-file-system, deletes go through it; otherwise only the local copies are
    // removed.
    return mUnderFs ? mUnderFs->Delete(target) : DeleteLocal(target);
}

int Engine::DeleteLocal(Target& target, bool onlyClean)
{
    Cache& cache = *target.cache;
    Cache::Shard& shard = cache.ShardOf(target.hash);
    // The tombstone is written first: a delete that cannot be kept leaves the
    // object in place and says why.
    constexpr int kAttempts = 8;
    // Each attempt snapshots the entry under the lock, writes the tombstone outside it, then
    // relocks and erases only if the entry is still covered by that tombstone; a record moved by
    // compaction, or a memory copy written to disk meanwhile, starts another attempt, and BUSY
    // follows 8 of them. onlyClean assumes mUnderFs is set.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        MemObject* seen = nullptr;
        disk::DiskAddr addr;
        {
            std::lock_guard<std::mutex> guard(shard.lock);
            IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
            if (entry == nullptr) {
                return KIV_ERR_NOT_FOUND;
            }
            // A put marks its object dirty before it enters the index, so a
            // clean one seen here has its current copy in the store.
            if (onlyClean && mUnderFs->IsDirty(target)) {
                return KIV_ERR_BUSY;
            }
            seen = entry->InMemory() ? entry->Mem() : nullptr;
            addr = seen != nullptr ? seen->diskAddr : entry->Disk();
        }
        // Remove sets removedUpTo to the highest record sequence its tombstone covers, which
        // StillCovered compares against.
        uint64_t removedUpTo = 0;
        if (addr.valid != 0) {
            const int removed = RemoveRecord(addr, removedUpTo);
            if (removed == disk::kDiskNotFound) {
                continue;  // compaction moved the record meanwhile: look again
            }
            if (removed != disk::kDiskOk) {
                return FromDiskResult(removed);
            }
        }
        MemObject* object = nullptr;
        disk::DiskAddr current;
        {
            std::lock_guard<std::mutex> guard(shard.lock);
            IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
            // A memory-only copy seen without a disk address now has one: that record also needs a
            // tombstone, so the attempt repeats.
            if (entry != nullptr && seen != nullptr && addr.valid == 0 && entry->InMemory() && entry->Mem() == seen &&
                seen->diskAddr.valid != 0) {
                continue;  // the copy was written to disk meanwhile: its record needs a tombstone too
            }
            if (entry == nullptr || !StillCovered(*entry, seen, addr, removedUpTo)) {
                return KIV_OK;  // a put after the tombstone replaced the object: it stays
            }
            // DetachValue returns the memory copy, if any, and the entry's current disk address;
            // the copy is unpinned only after the lock is released.
            DetachValue(cache, *entry, object, current);
            shard.index.Erase(entry, target.hash);
            IndexEntry::Destroy(entry);
            if (current.valid != 0 && !(current == addr)) {
                // A compaction copy, covered by the tombstone: dead space now.
                // Released under the shard lock, so that compaction, which
                // asks the index under it whether the copy is still named,
                // cannot free and reuse its segment before the release
                // (which would then mark another record dead).
                mDisk.Store()->Release(current, disk::RecordKey{cache.Tenant(), target.partition, target.key});
            }
        }
        if (object != nullptr) {
            object->Unpin();
        }
        return KIV_OK;
    }
    return KIV_ERR_BUSY;
}

// Covered when the same memory copy is still indexed, when the current disk address equals the
// removed one, or when the record at a new address has a sequence at or below removedUpTo.
// Example: removedUpTo 500, record sequence 480 is a compaction copy and is covered; sequence 510
// is a later put and stays.
bool Engine::StillCovered(const IndexEntry& entry, const MemObject* seen, const disk::DiskAddr& addr,
                          uint64_t removedUpTo)
{
    if (seen != nullptr && entry.InMemory() && entry.Mem() == seen) {
        return true;
    }
    // The copy may have left memory, or compaction moved the record (a copy
    // keeps its sequence); anything else is a put after the tombstone.
    const disk::DiskAddr current = entry.InMemory() ? entry.Mem()->diskAddr : entry.Disk();
    if (current.valid == 0 || addr.valid == 0) {
        return false;
    }
    if (current == addr) {
        return true;
    }
    disk::RecordMeta meta;
    return mDisk.Store()->ReadRecordMeta(current, meta) == disk::kDiskOk && meta.sequence <= removedUpTo;
}

// If the tombstone finds no space, one retry is made, and only when MakeRoom freed something.
int Engine::RemoveRecord(const disk::DiskAddr& addr, uint64_t& removedUpTo)
{
    disk::DiskStore* store = mDisk.Store();
    int result = store->Remove(addr, &removedUpTo);
    if (result == disk::kDiskNoSpace && mDisk.MakeRoom() != 0) {
        result = store->Remove(addr, &removedUpTo);
    }
    return result;
}

// Matches the prefix in every shard, adds objects held only in the store, then sorts by key with
// strcmp. The caller receives a malloc'd array; an empty result gives a null pointer and count 0,
// and an allocation failure while collecting returns KIV_ERR_NO_MEMORY.
int Engine::ListAll(uint64_t tenant, const char* prefix, ObjInfo** objs, uint64_t* count)
{
    if (prefix == nullptr || objs == nullptr || count == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    std::shared_ptr<Cache> cache = FindCache(tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    const std::string_view wanted(prefix);
    std::vector<ObjInfo> found;
    try {
        for (Cache::Shard& shard : cache->Shards()) {
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.index.ForEach([&](const IndexEntry* entry) {
                if (entry->Key().substr(0, wanted.size()) == wanted) {
                    FillInfo(*entry, found.emplace_back());
                }
            });
        }
        if (mUnderFs) {
            const int listed = mUnderFs->ListStoreOnly(*cache, wanted, found);
            if (listed != KIV_OK) {
                return listed;
            }
        }
    } catch (const std::bad_alloc&) {
        return KIV_ERR_NO_MEMORY;
    }
    std::sort(found.begin(), found.end(),
              [](const ObjInfo& a, const ObjInfo& b) { return std::strcmp(a.key, b.key) < 0; });
    ObjInfo* array = nullptr;
    if (!found.empty()) {
        array = static_cast<ObjInfo*>(std::malloc(found.size() * sizeof(ObjInfo)));
        if (array == nullptr) {
            return KIV_ERR_NO_MEMORY;
        }
        std::memcpy(array, found.data(), found.size() * sizeof(ObjInfo));
    }
    *objs = array;
    *count = found.size();
    return KIV_OK;
}

// Validates and queues the load; the key is copied into the task so the caller's string need not
// outlive this call.
int Engine::Load(uint64_t tenant, const char* key, uint64_t offset, uint64_t length, ObjLocation location,
                 KivLoadCallback callback, void* context)
{
    (void)length;  // an object is loaded whole
    Target target;
    std::shared_ptr<Cache> holder;
    const int result = Locate(tenant, key, location, target, holder);
    if (result != KIV_OK) {
        return result;
    }
    if (callback == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    LoadQueue::Task task{tenant, {}, location, offset, callback, context};
    try {
        task.key.assign(target.key);
    } catch (const std::bad_alloc&) {
        return KIV_ERR_NO_MEMORY;
    }
    return mLoads.Submit(std::move(task));
}

// Runs later, off the caller's thread, so the cache and entry are looked up again. A memory copy
// is only touched. An object held only in the under-file-system is fetched and then discarded
// here, with its offset checked. A disk object is read into a new read copy.
int Engine::LoadObject(const LoadQueue::Task& task)
{
    Target target;
    std::shared_ptr<Cache> holder;
    const int located = Locate(task.tenant, task.key.c_str(), task.location, target, holder);
    if (located != KIV_OK) {
        return located;
    }
    Cache::Shard& shard = target.cache->ShardOf(target.hash);
    disk::DiskAddr addr;
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry == nullptr && !mUnderFs) {
            return KIV_ERR_NOT_FOUND;
        }
        if (entry != nullptr) {
            if (task.offset > entry->Size()) {
                return KIV_ERR_INVALID_ARG;
            }
            if (entry->InMemory()) {
                entry->Mem()->Touch();
                return KIV_OK;
            }
            addr = entry->Disk();
        }
    }
    if (addr.valid == 0) {
        // Held only in the under-file-system.
        std::string data;
        int result = mUnderFs->Fetch(target, data);
        if (result == KIV_OK && task.offset > data.size()) {
            result = KIV_ERR_INVALID_ARG;
        }
        return result;
    }
    // Into the read cache when it has room; otherwise the object stays on disk.
    if (!mMemory.Charge(CopyKind::kRead, addr.length)) {
        // A read cache without room for the object is not an error: the load is skipped and
        // returns OK.
        return KIV_OK;
    }
    MemObject* object = mMemory.NewCopy(CopyKind::kRead, target.cache->Tenant(), target.partition, target.key, nullptr,
                                        addr.length);
    if (object == nullptr) {
        return KIV_OK;
    }
    uint64_t readLength = 0;
    const int result = ReadFromDisk(target, addr, 0, addr.length, object->Data(), readLength);
    // The copy is installed only after a full read and only if the entry is still the same disk
    // entry; otherwise the unpin below discards it.
    if (result == KIV_OK && readLength == addr.length) {
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry != nullptr && entry->state == EntryState::kDisk && entry->Disk() == addr) {
            object->diskAddr = addr;
            entry->SetMem(object, EntryState::kMemRead);
            mMemory.Link(CopyKind::kRead, object);
            object = nullptr;
        }
    }
    if (object != nullptr) {
        object->Unpin();
    }
    // A copy installed over the read level wakes the evictor instead of trimming here.
    if (mMemory.OverLevel(CopyKind::kRead)) {
        KickEvictor();
    }
    return result;
}

}  // namespace tarn::kiv::engine
