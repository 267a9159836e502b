// The engine's side of write-back: what the flusher reads, which objects are
// dirty after a start, and the drain at a clean stop.
//
// Which objects are dirty is kept in memory only. A clean stop that drained
// every one leaves the file "writeback.clean" in the data directory; a start
// takes it away before anything is written, and without it (a crash, or a
// stop with a backlog) every recovered object is written again. Writing an
// object again puts the same bytes, so this is safe, at the cost of a full
// write-back after a crash.
//
// Deletes need more: once the object is gone locally, nothing recovered
// names it. A delete normally waits until the store's copy is removed; one
// that is acknowledged before (the I/O time-out passed) is appended to
// "writeback.removals", which every start replays and a clean stop that
// drained everything removes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine.h"
#include "kiv_client_log.h"
#include "kiv_crc32c.h"

namespace tarn::kiv::engine {
namespace {

constexpr const char* kCleanMarkName = "writeback.clean";
constexpr const char* kRemovalsName = "writeback.removals";

// One removal: tenant, partition and key, then the CRC-32C of those bytes;
// a record cut short by a crash fails its length or CRC and ends the replay
// (its delete was not acknowledged).
std::string RemovalBody(const WriteBack::ObjectId& id)
{
    std::string body;
    disk::ByteWriter out(body);
    out.Put(id.tenant);
    out.Put(id.partition);
    out.PutBytes(id.key);
    return body;
}

bool DecodeRemoval(disk::ByteReader& in, WriteBack::ObjectId& id)
{
    std::string_view key;
    uint32_t crc = 0;
    if (!in.Get(id.tenant) || !in.Get(id.partition) || !in.GetBytes(key) || !in.Get(crc)) {
        return false;
    }
    id.key.assign(key);
    const std::string body = RemovalBody(id);
    return crc == Crc32c(body.data(), body.size());
}

}  // namespace

std::string Engine::CleanMarkPath() const
{
    return mOptions.dataDir + "/" + kCleanMarkName;
}

std::string Engine::RemovalsPath() const
{
    return mOptions.dataDir + "/" + kRemovalsName;
}

bool Engine::RecordPendingRemoval(const WriteBack::ObjectId& id)
{
    if (mOptions.dataDir.empty()) {
        return false;
    }
    std::string record = RemovalBody(id);
    disk::ByteWriter(record).Put(Crc32c(record.data(), record.size()));
    std::lock_guard<std::mutex> guard(mRemovalsLock);
    const int fd = open(RemovalsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // The process's crash keeps what write() handed to the kernel; a power
    // loss needs the sync, as for the disk log's commits.
    bool ok = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
              (!mOptions.syncCommits || fdatasync(fd) == 0);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to record a pending removal in " << RemovalsPath() << ": "
                                                                                 << std::strerror(errno));
    }
    return ok;
}

uint64_t Engine::ReplayPendingRemovals()
{
    std::ifstream file(RemovalsPath(), std::ios::binary);
    if (!file) {
        return 0;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    const std::string text = bytes.str();
    disk::ByteReader in(text);
    uint64_t replayed = 0;
    size_t good = 0;  // bytes of whole records
    WriteBack::ObjectId id;
    while (DecodeRemoval(in, id)) {
        mWriteBack->MarkDirty(id, 0);
        ++replayed;
        good = text.size() - in.Left();
    }
    // A record cut short by a crash goes, so that later ones follow whole records.
    if (good != text.size() && truncate(RemovalsPath().c_str(), static_cast<off_t>(good)) != 0) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to cut the torn end of " << RemovalsPath() << ": "
                                                                       << std::strerror(errno));
    }
    return replayed;
}

void Engine::StartWriteBack()
{
    if (!mUnderFs) {
        return;
    }
    mWriteBack = std::make_unique<WriteBack>(
        *mUnderFs, mOptions.underFs,
        [this](const WriteBack::ObjectId& id, WriteBack::LocalCopy& copy, uint32_t& putTime, uint32_t& affinity) {
            return ReadForFlush(id, copy, putTime, affinity);
        },
        // A partition's flow is its write-back stream: objects and bytes written to the store.
        [this](uint16_t partition, uint64_t bytes) { CountWrite(partition, bytes); });
    const uint64_t removals = mOptions.dataDir.empty() ? 0 : ReplayPendingRemovals();
    if (removals != 0) {
        KIV_CLIENT_LOG(KIV_LOG_INFO, removals << " recorded removals are applied to the under-file-system again");
    }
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
    // Every recorded removal is done: the file goes before the clean mark
    // is written, so a crash between the two only rewrites what is held.
    if (!mOptions.dataDir.empty() && unlink(RemovalsPath().c_str()) != 0 && errno != ENOENT) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to remove " << RemovalsPath() << ": " << std::strerror(errno));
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

int Engine::ReadForFlush(const WriteBack::ObjectId& id, WriteBack::LocalCopy& copy, uint32_t& putTime,
                         uint32_t& affinity)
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
            copy.Hold(object);  // written from in place: a put replaces objects, never changes one
            return KIV_OK;
        }
        std::string& data = copy.Bytes();
        data.resize(addr.length);
        uint64_t readLength = 0;
        result = ReadFromDisk(target, addr, 0, addr.length, data.data(), readLength);
        data.resize(readLength);
    }
    return result;
}

}  // namespace tarn::kiv::engine
