// Read-through: objects not held locally are looked up in the
// under-file-system and admitted into the read cache: memory by the memory
// read/write ratio, and disk by the disk ratio (under_fs_tier_disk_admission.cpp).
#include <cstdlib>
#include <cstring>

#include "under_fs_tier.h"

#include "handout_registry.h"
#include "kiv_client_log.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {

UnderFsKey UnderFsTier::KeyOf(const Target& target) const
{
    return UnderFsKey{target.cache->Tenant(), target.cache->Attr().affinity, target.partition, target.key};
}

bool UnderFsTier::DeletedLocally(const Target& target) const
{
    // Dirty and absent: deleted here, its removal from the store under way.
    return mWriteBack->IsDirty(IdOf(target));
}

// Only KIV_ERR_IO counts as the store failing; any other result, KIV_ERR_NOT_FOUND included,
// clears the flag. The exchange lets just the thread that flips the flag log, so concurrent
// readers produce one warning and one recovery line per change of state.
void UnderFsTier::NoteStoreRead(int result)
{
    if (result == KIV_ERR_IO) {
        if (!mReadFailing.exchange(true)) {
            KIV_CLIENT_LOG(KIV_LOG_WARN, "Reads from the under-file-system fail: objects not held locally cannot "
                                         "be read until it answers again");
        }
    } else if (mReadFailing.exchange(false)) {
        KIV_CLIENT_LOG(KIV_LOG_INFO, "Reads from the under-file-system answer again");
    }
}

int UnderFsTier::Fetch(Target& target, std::string& data)
{
    // The shard's removal count is taken under its lock before the store is asked. A put or delete
    // that lands while the read is in flight moves the count, so AdmitToMemory and AdmitToDisk
    // refuse the now older fetched copy.
    uint64_t removals = 0;
    {
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        removals = shard.index.Removals();
    }
    // A delete recorded here but not yet applied to the store answers KIV_ERR_NOT_FOUND without
    // asking the store, which may still hold the old copy.
    if (DeletedLocally(target)) {
        return KIV_ERR_NOT_FOUND;
    }
    uint64_t stamp = 0;
    const int result = mConnection->Read(KeyOf(target), data, stamp);
    NoteStoreRead(result);
    // Only a successful read is admitted. The caller gets the result and data either way.
    if (result == KIV_OK) {
        AdmitRead(target, data, stamp, removals);
    }
    return result;
}

int UnderFsTier::ReadThroughItem(Target& target, uint64_t offset, uint64_t length, void*& buffer, uint64_t& readLength,
                                 uint32_t index, std::vector<Handout>& handouts)
{
    // With no caller buffer, ReadThroughTo allocates one on the heap.
    const bool handOut = buffer == nullptr;
    const int result = ReadThroughTo(target, offset, length, buffer, handOut, readLength);
    if (result == KIV_OK && handOut) {
        // The handout is recorded only on success, so a failed item leaves no buffer behind.
        handouts.push_back(Handout{index, buffer, nullptr});  // reserved for every item: cannot throw
    }
    return result;
}

int UnderFsTier::ReadThrough(Target& target, uint64_t offset, uint64_t length, void* buffer, uint64_t& readLength)
{
    return ReadThroughTo(target, offset, length, buffer, false, readLength);
}

int UnderFsTier::ReadThroughTo(Target& target, uint64_t offset, uint64_t length, void*& buffer, bool allocate,
                               uint64_t& readLength)
{
    std::string data;
    const int result = Fetch(target, data);
    if (result != KIV_OK) {
        return result;
    }
    // An offset equal to the size is accepted and yields zero bytes. For example, with 10 bytes,
    // offset 4 and length 100, wanted is 6.
    if (offset > data.size()) {
        return KIV_ERR_INVALID_ARG;
    }
    const uint64_t wanted = std::min<uint64_t>(length, data.size() - offset);
    if (allocate) {
        // An empty read still allocates one byte, so a handed-out buffer is never null on success.
        buffer = std::malloc(wanted == 0 ? 1 : wanted);
        if (buffer == nullptr) {
            return KIV_ERR_NO_MEMORY;
        }
    }
    readLength = wanted;
    if (wanted != 0) {
        std::memcpy(buffer, data.data() + offset, wanted);
    }
    return KIV_OK;
}

void UnderFsTier::AdmitRead(Target& target, const std::string& data, uint64_t stamp, uint64_t removalsSeen)
{
    MemObject* copy = nullptr;
    const Admitted admitted = AdmitToMemory(target, data, stamp, removalsSeen, copy);
    // With kNoRoom the bytes are still queued for the disk (copy stays null, data is used). With
    // kKeyChanged nothing is queued, because a newer put or delete decides.
    if (admitted != Admitted::kKeyChanged) {
        QueueDiskAdmission(target, copy, data, stamp, removalsSeen);
    }
    // The caller's pin is dropped after queueing, which takes its own pin on the copy.
    if (copy != nullptr) {
        copy->Unpin();
    }
    if (mMemory.OverLevel(CopyKind::kRead)) {
        mHost.KickEvictor();
    }
}

UnderFsTier::Admitted UnderFsTier::AdmitToMemory(Target& target, const std::string& data, uint64_t stamp,
                                                 uint64_t removalsSeen, MemObject*& copy)
{
    if (!mMemory.Charge(CopyKind::kRead, data.size())) {
        return Admitted::kNoRoom;  // no read cache, or full until the evictor makes room
    }
    MemObject* object = mMemory.NewCopy(CopyKind::kRead, target.cache->Tenant(), target.partition, target.key,
                                        data.data(), data.size());
    if (object == nullptr) {
        return Admitted::kNoRoom;
    }
    object->stamp = stamp;
    // This stays kKeyChanged when the cache was destroyed, a delete is pending, the removal count
    // moved, or an entry already exists.
    Admitted admitted = Admitted::kKeyChanged;
    {
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        // A put or delete since the read decides; the fetched copy is older.
        // A put whose object is gone again by now (deleted, or written back
        // and dropped) left no entry but moved the shard's removal count.
        if (!target.cache->destroyed.load() && !DeletedLocally(target) && shard.index.Removals() == removalsSeen &&
            shard.index.Find(target.partition, target.key, target.hash) == nullptr) {
            IndexEntry* entry = IndexEntry::Create(target.partition, target.key);
            if (entry != nullptr && shard.index.Insert(entry, target.hash)) {
                entry->SetMem(object, EntryState::kMemRead);
                entry->putTime = SecondsOfStamp(stamp);
                // One pin goes to the caller, and object is nulled so the Unpin below cannot
                // release the copy the index now holds.
                object->Pin();  // the caller's
                mMemory.Link(CopyKind::kRead, object);
                copy = object;
                object = nullptr;
                admitted = Admitted::kYes;
            } else {
                // When the entry cannot be created or inserted, the result is kNoRoom, and the
                // copy is released by the Unpin below.
                IndexEntry::Destroy(entry);
                admitted = Admitted::kNoRoom;
            }
        }
    }
    // This releases a copy that no entry took.
    if (object != nullptr) {
        object->Unpin();
    }
    return admitted;
}

int UnderFsTier::ListStoreOnly(Cache& cache, std::string_view prefix, std::vector<ObjInfo>& found)
{
    const int result = mConnection->List(
        cache.Tenant(), cache.Attr().affinity, [&](const UnderFsName& name, uint64_t size, uint64_t stamp) {
            // A key shorter than the prefix compares unequal and is skipped; for example, prefix
            // "ab" skips key "a". Partitions at or past ptsCount are skipped too.
            if (name.key.compare(0, prefix.size(), prefix) != 0 || name.partition >= mOptions.ptsCount) {
                return;
            }
            Target target{&cache, name.partition, name.key, HashKey(name.partition, name.key)};
            {
                Cache::Shard& shard = cache.ShardOf(target.hash);
                std::lock_guard<std::mutex> guard(shard.lock);
                // The shard lock is released before the write-back is asked about the key.
                if (shard.index.Find(target.partition, target.key, target.hash) != nullptr) {
                    return;  // listed with the local objects
                }
            }
            // A key deleted here, with its removal from the store still pending, is hidden from
            // the listing.
            if (DeletedLocally(target)) {
                return;
            }
            FillObjInfo(found.emplace_back(), name.key, size, SecondsOfStamp(stamp));
        });
    // The listing's result alone updates the store's read-failure state.
    NoteStoreRead(result);
    return result;
}

int UnderFsTier::Stat(Target& target, ObjInfo& info)
{
    // Stat only reads metadata. Nothing is admitted into either cache.
    if (DeletedLocally(target)) {
        return KIV_ERR_NOT_FOUND;
    }
    uint64_t size = 0;
    uint64_t stamp = 0;
    const int result = mConnection->Stat(KeyOf(target), size, stamp);
    NoteStoreRead(result);
    if (result == KIV_OK) {
        FillObjInfo(info, target.key, size, SecondsOfStamp(stamp));
    }
    return result;
}

}  // namespace tarn::kiv::engine
