// Single-object operations of the engine.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "capacity_math.h"
#include "engine.h"
#include "kiv_client_log.h"
#include "result_codes.h"

namespace tarn::kiv::engine {
namespace {

uint32_t NowSeconds()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

void FillInfo(const IndexEntry& entry, ObjInfo& info)
{
    std::memset(&info, 0, sizeof(info));
    const std::string_view key = entry.Key();
    std::memcpy(info.key, key.data(), key.size());
    info.size = static_cast<uint32_t>(std::min<uint64_t>(entry.Size(), UINT32_MAX));
    info.time = static_cast<time_t>(entry.putTime);
}

}  // namespace

int Engine::ReserveWriteMemory(uint64_t length)
{
    if (mWriteAccount->TryReserve(length, mWriteCap)) {
        return KIV_OK;
    }
    const auto deadline = std::chrono::steady_clock::now() + mOptions.putWait;
    mDemandBytes.fetch_add(length);
    KickEvictor();
    int result = KIV_OK;
    while (!mWriteAccount->TryReserve(length, mWriteCap)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Waiting longer helps only while the evictor can still move data.
            if (mDiskError.load()) {
                result = KIV_ERR_IO;
            } else {
                result = (Store() == nullptr || mDiskFull.load()) ? KIV_ERR_NO_SPACE : KIV_ERR_NO_SPACE_RETRY;
            }
            break;
        }
        mWriteAccount->WaitForRelease(deadline);
    }
    mDemandBytes.fetch_sub(length);
    return result;
}

void Engine::ReleaseOldValue(MemObject* object, const disk::DiskAddr& addr)
{
    if (object != nullptr) {
        object->Unpin();
    }
    disk::DiskStore* store = Store();
    if (addr.valid != 0 && store != nullptr) {
        store->Remove(addr);
    }
}

int Engine::InstallEntry(Target& target, MemObject* object, const disk::DiskAddr* addr, uint64_t putTime)
{
    Cache& cache = *target.cache;
    Cache::Shard& shard = cache.ShardOf(target.hash);
    MemObject* oldObject = nullptr;
    disk::DiskAddr oldAddr;
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        if (cache.destroyed.load()) {
            return KIV_ERR_NO_CACHE;
        }
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry == nullptr) {
            entry = IndexEntry::Create(target.partition, target.key);
            if (entry == nullptr || !shard.index.Insert(entry, target.hash)) {
                IndexEntry::Destroy(entry);
                return KIV_ERR_NO_MEMORY;
            }
        } else if (entry->InMemory()) {
            oldObject = entry->Mem();
            if (entry->state == EntryState::kMemDirty) {
                cache.dirtyEntries.fetch_sub(1);
            } else {
                oldAddr = oldObject->diskAddr;
            }
            std::lock_guard<std::mutex> lists(mListLock);
            if (oldObject->inList) {
                (entry->state == EntryState::kMemDirty ? mDirtyList : mCleanList).Unlink(oldObject);
            }
        } else {
            oldAddr = entry->Disk();
        }
        if (object != nullptr) {
            entry->SetMem(object, EntryState::kMemDirty);
            cache.dirtyEntries.fetch_add(1);
            std::lock_guard<std::mutex> lists(mListLock);
            mDirtyList.PushBack(object);
        } else {
            entry->SetDisk(*addr);
        }
        entry->putTime = static_cast<uint32_t>(putTime);
    }
    ReleaseOldValue(oldObject, oldAddr);
    return KIV_OK;
}

void Engine::CountWrite(uint16_t partition, uint64_t length)
{
    FlowInstance* flow = mFlows[partition].Get();
    flow->index.fetch_add(1, std::memory_order_relaxed);
    flow->offset.fetch_add(length, std::memory_order_relaxed);
}

int Engine::PutToDisk(Target& target, const void* data, uint64_t length)
{
    disk::DiskStore* store = Store();
    disk::RecordMeta meta;
    meta.tenant = target.cache->Tenant();
    meta.partition = target.partition;
    meta.key.assign(target.key);
    meta.putTime = NowSeconds();
    disk::DiskAddr addr;
    int result = store->Append(meta, data, length, addr);
    if (result == disk::kDiskNoSpace) {
        CompactIfNeeded(true);
        result = store->Append(meta, data, length, addr);
    }
    if (result != disk::kDiskOk) {
        return FromDiskResult(result);
    }
    result = InstallEntry(target, nullptr, &addr, meta.putTime);
    if (result != KIV_OK) {
        store->Remove(addr);
    }
    return result;
}

int Engine::Put(uint64_t tenant, const char* key, const void* data, uint64_t length, ObjLocation location)
{
    Target target;
    std::shared_ptr<Cache> holder;
    int result = Locate(tenant, key, location, target, holder);
    if (result != KIV_OK) {
        return result;
    }
    if (data == nullptr && length != 0) {
        return KIV_ERR_INVALID_ARG;
    }
    if (target.cache->upgrading.load()) {
        return KIV_ERR_BUSY;
    }
    disk::DiskStore* store = Store();
    if (store != nullptr && length > store->MaxObjectSize()) {
        return KIV_ERR_INVALID_ARG;
    }
    if (length > mWriteCap) {
        // Larger than the whole write cache: straight to disk, when there is one.
        result = store != nullptr ? PutToDisk(target, data, length) : KIV_ERR_NO_SPACE;
    } else {
        result = ReserveWriteMemory(length);
        if (result != KIV_OK) {
            return result;
        }
        MemObject* object = MemObject::Create(target.cache->Tenant(), target.partition, target.key, data, length,
                                              mWriteAccount);
        if (object == nullptr) {
            mWriteAccount->Release(length);
            return KIV_ERR_NO_MEMORY;
        }
        object->putTime = NowSeconds();
        result = InstallEntry(target, object, nullptr, object->putTime);
        if (result != KIV_OK) {
            object->Unpin();
            return result;
        }
        if (NeedsWriteEviction()) {
            KickEvictor();
        }
    }
    if (result == KIV_OK) {
        CountWrite(target.partition, length);
    }
    return result;
}

int Engine::ReadFromDisk(Target& target, disk::DiskAddr addr, uint64_t offset, uint64_t length, void* buffer,
                         uint64_t& readLength)
{
    disk::DiskStore* store = Store();
    if (store == nullptr) {
        return KIV_ERR_IO;
    }
    int result = store->Read(addr, offset, length, buffer, readLength);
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
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to read key " << target.key << " from disk: "
                                                             << disk::DiskResultText(result));
    }
    return FromDiskResult(result);
}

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
            kind = entry->state == EntryState::kMemDirty ? HitKind::kWriteMem : HitKind::kReadMem;
        } else if (entry != nullptr) {
            addr = entry->Disk();
            kind = HitKind::kWriteDisk;
        }
    }
    mHits.Count(kind);
}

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
    if (addr.valid == 0) {
        return KIV_ERR_NOT_FOUND;
    }
    if (offset > addr.length) {
        return KIV_ERR_INVALID_ARG;
    }
    if (length == 0 || offset == addr.length) {
        return KIV_OK;
    }
    return ReadFromDisk(target, addr, offset, length, buffer, readLength);
}

int Engine::Get(uint64_t tenant, const char* key, uint64_t offset, uint64_t length, ObjLocation location,
                void* buffer, uint64_t* readLength)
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
    Cache::Shard& shard = target.cache->ShardOf(target.hash);
    std::lock_guard<std::mutex> guard(shard.lock);
    const IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
    if (entry == nullptr) {
        return KIV_ERR_NOT_FOUND;
    }
    FillInfo(*entry, *info);
    return KIV_OK;
}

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
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        exists[i] = shard.index.Find(target.partition, target.key, target.hash) != nullptr ? 1 : 0;
    }
    return KIV_OK;
}

int Engine::Delete(uint64_t tenant, const char* key, ObjLocation location)
{
    Target target;
    std::shared_ptr<Cache> holder;
    const int result = Locate(tenant, key, location, target, holder);
    if (result != KIV_OK) {
        return result;
    }
    Cache& cache = *target.cache;
    Cache::Shard& shard = cache.ShardOf(target.hash);
    MemObject* object = nullptr;
    disk::DiskAddr addr;
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry == nullptr) {
            return KIV_ERR_NOT_FOUND;
        }
        if (entry->InMemory()) {
            object = entry->Mem();
            if (entry->state == EntryState::kMemDirty) {
                cache.dirtyEntries.fetch_sub(1);
            } else {
                addr = object->diskAddr;
            }
            std::lock_guard<std::mutex> lists(mListLock);
            if (object->inList) {
                (entry->state == EntryState::kMemDirty ? mDirtyList : mCleanList).Unlink(object);
            }
        } else {
            addr = entry->Disk();
        }
        shard.index.Erase(entry, target.hash);
        IndexEntry::Destroy(entry);
    }
    ReleaseOldValue(object, addr);
    return KIV_OK;
}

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
    constexpr size_t kMaxQueuedLoads = 4096;
    std::lock_guard<std::mutex> guard(mLoadLock);
    if (mLoadStopping) {
        return KIV_ERR_NOT_STARTED;
    }
    if (mLoadQueue.size() >= kMaxQueuedLoads) {
        return KIV_ERR_BUSY;
    }
    try {
        mLoadQueue.push_back(LoadTask{tenant, std::string(target.key), location, offset, callback, context});
    } catch (const std::bad_alloc&) {
        return KIV_ERR_NO_MEMORY;
    }
    mLoadWake.notify_one();
    return KIV_OK;
}

void Engine::LoadLoop()
{
    std::unique_lock<std::mutex> guard(mLoadLock);
    while (true) {
        mLoadWake.wait(guard, [this] { return mLoadStopping || !mLoadQueue.empty(); });
        if (mLoadQueue.empty()) {
            return;  // stopping, and every accepted load has completed
        }
        LoadTask task = std::move(mLoadQueue.front());
        mLoadQueue.pop_front();
        guard.unlock();
        int result = KIV_OK;
        LoadObject(task.tenant, task.key, task.location, task.offset, result);
        task.callback(task.context, result);
        guard.lock();
    }
}

void Engine::LoadObject(uint64_t tenant, const std::string& key, ObjLocation location, uint64_t offset, int& result)
{
    Target target;
    std::shared_ptr<Cache> holder;
    result = Locate(tenant, key.c_str(), location, target, holder);
    if (result != KIV_OK) {
        return;
    }
    Cache::Shard& shard = target.cache->ShardOf(target.hash);
    disk::DiskAddr addr;
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry == nullptr) {
            result = KIV_ERR_NOT_FOUND;
            return;
        }
        if (offset > entry->Size()) {
            result = KIV_ERR_INVALID_ARG;
            return;
        }
        if (entry->InMemory()) {
            entry->Mem()->Touch();
            return;
        }
        addr = entry->Disk();
    }
    // Into the read cache when it has room; otherwise the object stays on disk.
    if (!mReadAccount->TryReserve(addr.length, mReadCap)) {
        return;
    }
    MemObject* object =
        MemObject::Create(target.cache->Tenant(), target.partition, target.key, nullptr, addr.length, mReadAccount);
    if (object == nullptr) {
        mReadAccount->Release(addr.length);
        return;
    }
    uint64_t readLength = 0;
    result = ReadFromDisk(target, addr, 0, addr.length, object->Data(), readLength);
    if (result == KIV_OK && readLength == addr.length) {
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry != nullptr && entry->state == EntryState::kDisk && entry->Disk() == addr) {
            object->diskAddr = addr;
            entry->SetMem(object, EntryState::kMemClean);
            std::lock_guard<std::mutex> lists(mListLock);
            mCleanList.PushBack(object);
            object = nullptr;
        }
    }
    if (object != nullptr) {
        object->Unpin();
    }
    if (mReadAccount->Used() > PercentOf(mReadCap, mOptions.rcacheMemEvictLevel)) {
        KickEvictor();
    }
}

}  // namespace tarn::kiv::engine
