// Puts. With a disk tier every put is written to the disk log before it is
// acknowledged: the disk tier groups them into one batched append (group
// commit, disk_tier.h), and
// the memory keeps a copy as long as the write cache has room. Without a disk,
// memory is the object's only home.
#include <utility>

#include "engine.h"
#include "kiv_crc32c.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {

int Engine::Put(uint64_t tenant, const char* key, const void* data, uint64_t length, ObjLocation location)
{
    PutRequest request;
    std::shared_ptr<Cache> holder;
    int result = Locate(tenant, key, location, request.target, holder);
    if (result != KIV_OK) {
        return result;
    }
    if (data == nullptr && length != 0) {
        return KIV_ERR_INVALID_ARG;
    }
    Cache& cache = *request.target.cache;
    // Counted before the upgrade flag is read: an upgrade's flush waits
    // until no put that passed this check is still in flight.
    cache.putsInFlight.fetch_add(1);
    if (cache.upgrading.load()) {
        cache.putsInFlight.fetch_sub(1);
        return KIV_ERR_BUSY;
    }
    disk::DiskStore* store = mDisk.Store();
    if (mUnderFs) {
        // Dirty before it enters the index: clean eviction never drops it.
        mUnderFs->NoteChanging(request.target);
    }
    if (store == nullptr) {
        result = PutToMemory(request.target, data, length);
    } else if (length > store->MaxObjectSize()) {
        result = KIV_ERR_INVALID_ARG;
    } else {
        request.key = disk::RecordKey{cache.Tenant(), request.target.partition, request.target.key};
        request.data = data;
        request.length = length;
        request.stamp = NextStamp();
        request.crc = Crc32c(data, length);
        request.copy = MakeWriteCopy(request);
        mDisk.Commit(request);
        result = request.result;
        if (result == KIV_ERR_NO_SPACE && mUnderFs) {
            result = mUnderFs->PutWhenRoom(length, [&] {
                request.result = KIV_OK;
                mDisk.Commit(request);
                return request.result;
            });
        }
        if (request.copy != nullptr) {
            request.copy->Unpin();  // not installed
        }
    }
    cache.putsInFlight.fetch_sub(1);
    if (result == KIV_OK && mUnderFs) {
        mUnderFs->NoteChanged(request.target, length);  // its flow counts the write-back
    } else if (result == KIV_OK) {
        mCluster.CountWrite(request.target.partition, length);
    } else if (mUnderFs) {
        mUnderFs->NoteUnchanged(request.target);
    }
    return result;
}

int Engine::PutToMemory(Target& target, const void* data, uint64_t length)
{
    // Nothing can free memory for it: no disk to move objects to.
    if (!mMemory.Charge(CopyKind::kWrite, length)) {
        return KIV_ERR_NO_SPACE;
    }
    MemObject* object = mMemory.NewCopy(CopyKind::kWrite, target.cache->Tenant(), target.partition, target.key, data,
                                        length);
    if (object == nullptr) {
        return KIV_ERR_NO_MEMORY;
    }
    object->stamp = NextStamp();
    const int result = InstallEntry(target, object, nullptr, SecondsOfStamp(object->stamp));
    if (result != KIV_OK) {
        object->Unpin();
    }
    return result;
}

MemObject* Engine::MakeWriteCopy(const PutRequest& request)
{
    // Without enough room, even after dropping copies of objects on disk,
    // the object lives on disk only.
    if (!mMemory.ChargeWriteMakingRoom(request.length, mDropCopy)) {
        return nullptr;
    }
    const Target& target = request.target;
    MemObject* object = mMemory.NewCopy(CopyKind::kWrite, target.cache->Tenant(), target.partition, target.key,
                                        request.data, request.length);
    if (object == nullptr) {
        return nullptr;
    }
    object->stamp = request.stamp;
    if (mUnderFs) {
        object->AwaitWriteBack();
    }
    return object;
}

int Engine::InstallPersisted(PutRequest& request, const disk::DiskAddr& addr)
{
    MemObject* object = std::exchange(request.copy, nullptr);
    if (object != nullptr) {
        object->diskAddr = addr;
    }
    const int result = InstallEntry(request.target, object, &addr, SecondsOfStamp(request.stamp));
    if (result != KIV_OK) {
        if (object != nullptr) {
            object->Unpin();
        }
        return result;
    }
    if (object != nullptr && NeedsWriteTrim()) {
        KickEvictor();
    }
    return KIV_OK;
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
        } else {
            DetachValue(cache, *entry, oldObject, oldAddr);
        }
        if (object != nullptr) {
            entry->SetMem(object, EntryState::kMemWrite);
            if (object->diskAddr.valid == 0) {
                cache.dirtyEntries.fetch_add(1);
            }
            mMemory.Link(CopyKind::kWrite, object);
        } else {
            entry->SetDisk(*addr);
        }
        entry->putTime = static_cast<uint32_t>(putTime);
    }
    if (oldObject != nullptr) {
        oldObject->Unpin();
    }
    // The new record outdates the old one on disk: no tombstone is needed.
    if (oldAddr.valid != 0 && mDisk.Store() != nullptr) {
        mDisk.Store()->Release(oldAddr, disk::RecordKey{cache.Tenant(), target.partition, target.key});
    }
    return KIV_OK;
}

void Engine::DetachValue(Cache& cache, IndexEntry& entry, MemObject*& object, disk::DiskAddr& addr)
{
    if (!entry.InMemory()) {
        addr = entry.Disk();
        return;
    }
    object = entry.Mem();
    addr = object->diskAddr;
    if (entry.state == EntryState::kMemWrite && addr.valid == 0) {
        cache.dirtyEntries.fetch_sub(1);
    }
    mMemory.Unlink(entry.state == EntryState::kMemWrite ? CopyKind::kWrite : CopyKind::kRead, object);
}

}  // namespace tarn::kiv::engine
