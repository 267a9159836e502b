// Batch reads and disk addresses of keys.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "handout_registry.h"
#include "result_codes.h"

namespace tarn::kiv::engine {

// One BatchGet call: the caller's arrays, what it lent out so far, and the
// items queued for the disk.
struct Engine::BatchRead {
    // A queued item: its disk read, where it lives, and whether its buffer
    // was allocated here for a null buffers entry.
    struct DiskItem {
        // Position of the item in the caller's arrays, so results and buffers land in the right
        // slot.
        uint32_t index;
        // True only while the buffer was malloc'ed here and belongs to nobody else;
        // FinishDiskItems clears it once the buffer is freed or moved into a handout, so Abandon
        // never frees it twice.
        bool ownedBuffer;
        // Kept so that a corrupt or not-found read can be retried through ReadFromDisk.
        Target target;
    };

    const char* const* keys;
    const uint64_t* offsets;  // null: every item from 0
    const uint64_t* lengths;
    const ObjLocation* locations;
    void** buffers;
    uint64_t* readLengths;
    int32_t* results;

    // Items lent to the caller: pinned memory objects, or buffers allocated here. They are
    // registered against buffers only if the whole batch succeeds.
    std::vector<Handout> handouts;
    std::vector<disk::ReadRequest> reads;  // reads[k] serves diskItems[k]
    std::vector<DiskItem> diskItems;

    uint64_t OffsetOf(uint32_t i) const { return offsets != nullptr ? offsets[i] : 0; }

    // Item i from object (pinned): copied into the caller's buffer and
    // unpinned, or lent out pinned when the caller gave none.
    void TakeFromMemory(uint32_t i, MemObject* object)
    {
        const uint64_t offset = OffsetOf(i);
        // An offset equal to the size is allowed and yields a zero-length read; only an offset
        // past the end is refused.
        if (offset > object->Size()) {
            object->Unpin();
            results[i] = KIV_ERR_INVALID_ARG;
            return;
        }
        // Clamped to what the object holds after offset: a size of 100, offset 40 and length 200
        // give 60.
        readLengths[i] = std::min(lengths[i], object->Size() - offset);
        if (buffers[i] != nullptr) {
            std::memcpy(buffers[i], object->Data() + offset, readLengths[i]);
            object->Unpin();
            return;
        }
        // The pin is kept here: the handout carries the object, so the pointer placed in
        // buffers[i] stays backed by it. Abandon releases it through HandoutRegistry::ReleaseOne.
        handouts.push_back(Handout{i, object->Data() + offset, object});
        buffers[i] = object->Data() + offset;
    }

    // Queues item i for a read of the record at addr, into the caller's
    // buffer or one allocated here.
    void QueueDiskRead(uint32_t i, const Target& target, const disk::DiskAddr& addr)
    {
        const uint64_t offset = OffsetOf(i);
        if (offset > addr.length) {
            results[i] = KIV_ERR_INVALID_ARG;
            return;
        }
        const uint64_t wanted = std::min(lengths[i], addr.length - offset);
        void* destination = buffers[i];
        const bool owned = destination == nullptr;
        if (owned) {
            // One byte for an empty read, so that the caller still gets a non-null buffer for the
            // item.
            destination = std::malloc(wanted == 0 ? 1 : wanted);
            if (destination == nullptr) {
                results[i] = KIV_ERR_NO_MEMORY;
                return;
            }
        }
        disk::ReadRequest request;
        request.addr = addr;
        request.offset = offset;
        request.length = wanted;
        request.buffer = destination;
        reads.push_back(request);
        // Pushed right after its request, which keeps reads[k] and diskItems[k] paired for
        // FinishDiskItems and Abandon.
        diskItems.push_back(DiskItem{i, owned, target});
    }

    // Undoes everything lent out so far: a failed request leaves nothing
    // allocated and the caller's entries as they were.
    int Abandon()
    {
        for (const Handout& handout : handouts) {
            // Entries that were lent out were null on entry, so resetting them restores what the
            // caller passed.
            buffers[handout.index] = nullptr;
            HandoutRegistry::ReleaseOne(handout);
        }
        // Only buffers still owned are freed here; those already moved into handouts were released
        // by the loop above.
        for (size_t k = 0; k < diskItems.size(); ++k) {
            if (diskItems[k].ownedBuffer) {
                std::free(reads[k].buffer);
            }
        }
        return KIV_ERR_NO_MEMORY;
    }
};

int Engine::BatchGet(uint64_t tenant, const char* const* keys, uint32_t count, const uint64_t* offsets,
                     const uint64_t* lengths, const ObjLocation* locations, void** buffers, uint64_t* readLengths,
                     int32_t* results)
{
    // With count 0, null arrays are accepted. Offsets may always be null, which means offset 0 for
    // every item.
    if (count != 0 && (keys == nullptr || lengths == nullptr || locations == nullptr || buffers == nullptr ||
                       readLengths == nullptr || results == nullptr)) {
        return KIV_ERR_INVALID_ARG;
    }
    std::shared_ptr<Cache> cache = FindCache(tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    BatchRead batch{keys, offsets, lengths, locations, buffers, readLengths, results, {}, {}, {}};
    try {
        // Room for one handout per item, since each item lends out at most one buffer.
        batch.handouts.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            ServeOrQueueBatchItem(*cache, batch, i);
        }
    } catch (const std::bad_alloc&) {
        return batch.Abandon();
    }
    // Disk reads run only after every item is classified, so they go to the store together.
    ReadBatchWindows(batch);
    if (!FinishDiskItems(batch)) {
        return batch.Abandon();
    }
    if (!batch.handouts.empty()) {
        try {
            HandoutRegistry::Instance().Register(buffers, std::move(batch.handouts));
        } catch (const std::bad_alloc&) {
            return batch.Abandon();
        }
    }
    // OK covers the batch as a whole; each item's own outcome is in results[i].
    return KIV_OK;
}

void Engine::ServeOrQueueBatchItem(Cache& cache, BatchRead& batch, uint32_t i)
{
    // Zeroed first, so that any item that fails reports a read length of 0.
    batch.readLengths[i] = 0;
    Target target;
    batch.results[i] = Aim(cache, batch.keys[i], batch.locations[i], target);
    if (batch.results[i] != KIV_OK) {
        return;
    }
    MemObject* object = nullptr;
    disk::DiskAddr addr;
    LookUpForRead(target, object, addr);
    if (object != nullptr) {
        batch.TakeFromMemory(i, object);
    } else if (addr.valid != 0) {
        batch.QueueDiskRead(i, target, addr);
    } else {
        // Not in the index: the under-file-system reads it through, and may add its own handout.
        // Without one, the item is not found.
        batch.results[i] = mUnderFs
                               ? mUnderFs->ReadThroughItem(target, batch.OffsetOf(i), batch.lengths[i],
                                                           batch.buffers[i], batch.readLengths[i], i, batch.handouts)
                               : KIV_ERR_NOT_FOUND;
    }
}

void Engine::ReadBatchWindows(BatchRead& batch)
{
    std::vector<disk::ReadRequest>& reads = batch.reads;
    disk::DiskStore* store = mDisk.Store();
    // Disk items go to the store in windows of bounded keys and bytes, as
    // many windows at once as the pipeline is deep: the store reads them all
    // in parallel, so the device works on the next window while the last
    // reads of one finish.
    const uint64_t windowBytes = uint64_t{mOptions.batchReadWindowBytesMb} << 20;
    const size_t windowKeys = mOptions.batchReadWindowKeys;
    const uint32_t depth = mOptions.batchReadPipelineDepth;
    for (size_t start = 0; start < reads.size();) {
        size_t end = start;
        // Example with windowKeys 2, windowBytes 10 and depth 2, for lengths 6, 6, 3, 8. The first
        // window holds [0,1), since 6+6 exceeds 10. The second holds [1,3), stopping at two keys.
        // The next round then starts at index 3.
        for (uint32_t window = 0; window < depth && end < reads.size(); ++window) {
            const size_t first = end;
            uint64_t bytes = 0;
            while (end < reads.size() && end - first < windowKeys &&
                   (end == first || bytes + reads[end].length <= windowBytes)) {
                bytes += reads[end].length;
                ++end;
            }
        }
        const int batchResult = store != nullptr ? store->ReadBatch(std::span(reads.data() + start, end - start))
                                                 : disk::kDiskIoError;
        // A failure of the whole call overwrites every result in the range; otherwise each request
        // keeps its own result.
        if (batchResult != disk::kDiskOk) {
            for (size_t k = start; k < end; ++k) {
                reads[k].result = batchResult;
            }
        }
        start = end;
    }
}

bool Engine::FinishDiskItems(BatchRead& batch)
{
    for (size_t k = 0; k < batch.reads.size(); ++k) {
        disk::ReadRequest& request = batch.reads[k];
        BatchRead::DiskItem& item = batch.diskItems[k];
        const uint32_t i = item.index;
        int result = FromDiskResult(request.result);
        uint64_t readLength = request.readLength;
        // Corrupt or not found can mean compaction moved the record. ReadFromDisk looks the key up
        // again and reads into the same buffer.
        if (request.result == disk::kDiskCorrupt || request.result == disk::kDiskNotFound) {
            result = ReadFromDisk(item.target, request.addr, request.offset, request.length, request.buffer,
                                  readLength);
        }
        batch.results[i] = result;
        if (result != KIV_OK) {
            // The item's buffer is freed and its flag cleared, so Abandon will not free it again.
            // buffers[i] stays as the caller gave it.
            if (item.ownedBuffer) {
                std::free(request.buffer);
            }
            item.ownedBuffer = false;
            continue;
        }
        batch.readLengths[i] = readLength;
        if (item.ownedBuffer) {
            try {
                // A null object marks an allocated buffer rather than a pinned memory copy.
                batch.handouts.push_back(Handout{i, request.buffer, nullptr});
            } catch (const std::bad_alloc&) {
                return false;
            }
            item.ownedBuffer = false;
            batch.buffers[i] = request.buffer;
        }
    }
    return true;
}

int Engine::BatchGetKeyDiskAddr(uint64_t tenant, const char* const* keys, const ObjLocation* locations, uint32_t count,
                                KeyDiskAddr* addrs)
{
    if (count != 0 && (keys == nullptr || locations == nullptr || addrs == nullptr)) {
        return KIV_ERR_INVALID_ARG;
    }
    std::shared_ptr<Cache> cache = FindCache(tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    disk::DiskStore* store = mDisk.Store();
    for (uint32_t i = 0; i < count; ++i) {
        KeyDiskAddr& out = addrs[i];
        // Zeroing leaves count 0 and an empty path for items that are not found or held in memory
        // only.
        std::memset(&out, 0, sizeof(out));
        Target target;
        out.ret = Aim(*cache, keys[i], locations[i], target);
        if (out.ret != KIV_OK) {
            continue;
        }
        disk::DiskAddr addr;
        bool found = false;
        {
            Cache::Shard& shard = cache->ShardOf(target.hash);
            std::lock_guard<std::mutex> guard(shard.lock);
            const IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
            if (entry != nullptr) {
                found = true;
                // An in-memory entry reports its copy's disk address, which is invalid when the
                // object has not reached disk.
                addr = entry->InMemory() ? entry->Mem()->diskAddr : entry->Disk();
            }
        }
        if (!found) {
            out.ret = KIV_ERR_NOT_FOUND;
            continue;
        }
        // These items keep ret OK with count 0.
        if (addr.valid == 0 || store == nullptr) {
            continue;  // held in memory only
        }
        const std::string path = store->DevicePath(addr);
        // Copies at most size-1 bytes, so the zero from memset stays as the terminator and a long
        // path is truncated.
        std::strncpy(out.path, path.c_str(), sizeof(out.path) - 1);
        out.count = path.empty() ? 0 : 1;
    }
    return KIV_OK;
}

}  // namespace tarn::kiv::engine
