// The engine's side of write-back: what the flusher reads, which objects are
// dirty after a start, and the drain at a clean stop.
//
// Which objects are dirty is kept in memory only. A clean stop that drained
// every one leaves the file "writeback.clean" in the data directory; a start
// takes it away before anything is written, and without it (a crash, or a
// stop with a backlog) every recovered object is written again. Writing an
// object again puts the same bytes, so this is safe, at the cost of a full
// write-back after a crash.
#include <unistd.h>

#include <cstring>

#include "engine.h"
#include "kiv_client_log.h"

namespace tarn::kiv::engine {
namespace {

constexpr const char* kCleanMarkName = "writeback.clean";

}  // namespace

std::string Engine::CleanMarkPath() const
{
    return mOptions.dataDir + "/" + kCleanMarkName;
}

void Engine::StartWriteBack()
{
    if (!mUnderFs) {
        return;
    }
    mWriteBack = std::make_unique<WriteBack>(
        *mUnderFs, mOptions.underFs,
        [this](const WriteBack::ObjectId& id, std::string& data, uint32_t& putTime, uint32_t& affinity) {
            return ReadForFlush(id, data, putTime, affinity);
        },
        // A partition's flow is its write-back stream: objects and bytes written to the store.
        [this](uint16_t partition, uint64_t bytes) { CountWrite(partition, bytes); });
    const bool cleanStop = !mOptions.dataDir.empty() && access(CleanMarkPath().c_str(), F_OK) == 0;
    if (cleanStop) {
        // Gone before anything changes: a crash from here on rewrites all.
        if (unlink(CleanMarkPath().c_str()) == 0 && SyncDirectoryOf(CleanMarkPath())) {
            return;
        }
    }
    uint64_t marked = 0;
    ForEachEntry([&](const Cache& cache, const IndexEntry& entry) {
        mWriteBack->MarkDirty(WriteBack::ObjectId{cache.Tenant(), entry.partition, std::string(entry.Key())},
                              entry.Size());
        ++marked;
    });
    if (marked != 0) {
        KIV_CLIENT_LOG(KIV_LOG_INFO, "No clean stop recorded: " << marked
                                                                << " recovered objects are written back again");
    }
}

void Engine::StopWriteBack()
{
    if (!mWriteBack) {
        return;
    }
    const bool drained = mWriteBack->WaitClean(std::nullopt, std::chrono::steady_clock::now() +
                                                                 mOptions.underFs.ioTimeout);
    const WriteBack::Figures left = mWriteBack->Totals();
    mWriteBack.reset();
    if (!drained) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, left.dirtyObjects << " dirty objects not written back at stop; the next "
                                                          "start writes them");
        return;
    }
    if (!mOptions.dataDir.empty() && Store() != nullptr && !WriteFileAtomically(CleanMarkPath(), "")) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Clean stop not recorded: the next start writes every object back again");
    }
}

WriteBack::ObjectId Engine::IdOf(const Target& target) const
{
    return WriteBack::ObjectId{target.cache->Tenant(), target.partition, std::string(target.key)};
}

void Engine::NoteChanged(const Target& target, uint64_t bytes)
{
    if (mWriteBack) {
        mWriteBack->MarkDirty(IdOf(target), bytes);
    }
}

void Engine::NoteChanging(const Target& target)
{
    if (mWriteBack) {
        mWriteBack->HoldDirty(IdOf(target));
    }
}

void Engine::NoteUnchanged(const Target& target)
{
    if (mWriteBack) {
        mWriteBack->ReleaseHold(IdOf(target));
    }
}

int Engine::ReadForFlush(const WriteBack::ObjectId& id, std::string& data, uint32_t& putTime, uint32_t& affinity)
{
    std::shared_ptr<Cache> cache = FindCache(id.tenant);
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
            putTime = entry->putTime;
            if (entry->InMemory()) {
                object = entry->Mem();
                object->Pin();
            } else {
                addr = entry->Disk();
            }
        }
        if (object != nullptr) {
            data.assign(reinterpret_cast<const char*>(object->Data()), object->Size());
            object->Unpin();
            return KIV_OK;
        }
        data.resize(addr.length);
        uint64_t readLength = 0;
        result = ReadFromDisk(target, addr, 0, addr.length, data.data(), readLength);
        data.resize(readLength);
    }
    return result;
}

}  // namespace tarn::kiv::engine
