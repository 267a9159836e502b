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
// names it. Every delete is appended to "writeback.deletes" (key and
// stamp) before its local tombstone is written, so that a crash at any
// point leaves either the object (the delete was not acknowledged) or the
// record of its removal; every start replays the file, a clean stop that
// drained everything removes it, and it is rewritten with only the removals
// still pending when it has grown. Deletes thus return without waiting for
// the store. Earlier versions recorded only deletes that timed out, without
// stamps, in "writeback.removals": a start replays that file too, as of now.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine.h"
#include "kiv_client_log.h"
#include "kiv_crc32c.h"
#include "kiv_file_util.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {
namespace {

constexpr const char* kCleanMarkName = "writeback.clean";
constexpr const char* kRemovalsName = "writeback.deletes";
constexpr const char* kUnstampedRemovalsName = "writeback.removals";

// One removal: tenant, partition, key and the delete's stamp, then the
// CRC-32C of those bytes; a record cut short by a crash fails its length or
// CRC and ends the replay (its delete was not acknowledged).
std::string RemovalRecord(const WriteBack::ObjectId& id, uint64_t stamp)
{
    std::string record;
    disk::ByteWriter out(record);
    out.Put(id.tenant);
    out.Put(id.partition);
    out.PutBytes(id.key);
    out.Put(stamp);
    out.Put(Crc32c(record.data(), record.size()));
    return record;
}

// Records without a stamp (stamped false) have no stamp field.
bool DecodeRemoval(disk::ByteReader& in, bool stamped, WriteBack::ObjectId& id, uint64_t& stamp)
{
    std::string_view key;
    uint32_t crc = 0;
    stamp = 0;
    if (!in.Get(id.tenant) || !in.Get(id.partition) || !in.GetBytes(key) || (stamped && !in.Get(stamp)) ||
        !in.Get(crc)) {
        return false;
    }
    id.key.assign(key);
    std::string body;
    disk::ByteWriter out(body);
    out.Put(id.tenant);
    out.Put(id.partition);
    out.PutBytes(id.key);
    if (stamped) {
        out.Put(stamp);
    }
    return crc == Crc32c(body.data(), body.size());
}

// The removals file is rewritten once it holds this many records and twice
// as many as were still pending at its last rewrite.
constexpr size_t kRemovalsRewriteAt = 4096;

bool AppendToFile(const std::string& path, const std::string& bytes, bool sync)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // The process's crash keeps what write() handed to the kernel; a power
    // loss needs the sync, as for the disk log's commits.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              (!sync || fdatasync(fd) == 0);
    ok = close(fd) == 0 && ok;
    return ok;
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

bool Engine::RecordPendingRemoval(const WriteBack::ObjectId& id, uint64_t stamp)
{
    std::lock_guard<std::mutex> guard(mRemovalsLock);
    // Dirty before it is recorded: a rewrite keeps the records of dirty keys.
    mWriteBack->HoldDirty(id);
    if (mOptions.dataDir.empty()) {
        return true;  // nothing survives a crash: there is nothing to replay either
    }
    if (!AppendToFile(RemovalsPath(), RemovalRecord(id, stamp), mOptions.syncCommits)) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Failed to record a removal in " << RemovalsPath() << ": " << std::strerror(errno));
        mWriteBack->ReleaseHold(id);
        return false;
    }
    mRecordedRemovals[id] = stamp;
    if (mRecordedRemovals.size() >= std::max(kRemovalsRewriteAt, 2 * mRemovalsKeptAtRewrite)) {
        RewritePendingRemovals();
    }
    return true;
}

bool Engine::RewritePendingRemovals()
{
    std::string kept;
    for (auto it = mRecordedRemovals.begin(); it != mRecordedRemovals.end();) {
        if (mWriteBack->IsDirty(it->first)) {
            kept += RemovalRecord(it->first, it->second);
            ++it;
        } else {
            it = mRecordedRemovals.erase(it);  // written back, or put again since
        }
    }
    mRemovalsKeptAtRewrite = mRecordedRemovals.size();
    if (!FileUtil::WriteFileAtomically(RemovalsPath(), kept)) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to rewrite " << RemovalsPath() << ": it keeps growing");
        return false;
    }
    return true;
}

uint64_t Engine::ReplayPendingRemovals()
{
    std::lock_guard<std::mutex> guard(mRemovalsLock);
    std::string text;
    FileUtil::ReadWholeFile(RemovalsPath(), text);  // none: nothing to replay
    disk::ByteReader in(text);
    size_t good = 0;  // bytes of whole records
    WriteBack::ObjectId id;
    uint64_t stamp = 0;
    while (DecodeRemoval(in, true, id, stamp)) {
        mWriteBack->MarkRemoved(id, stamp);
        mRecordedRemovals[id] = stamp;
        good = text.size() - in.Left();
    }
    // A record cut short by a crash goes, so that later ones follow whole records.
    if (good != text.size() && truncate(RemovalsPath().c_str(), static_cast<off_t>(good)) != 0) {
        KIV_CLIENT_LOG(KIV_LOG_WARN,
                       "Failed to cut the torn end of " << RemovalsPath() << ": " << std::strerror(errno));
    }
    const std::string unstampedPath = mOptions.dataDir + "/" + kUnstampedRemovalsName;
    std::string unstamped;
    FileUtil::ReadWholeFile(unstampedPath, unstamped);
    disk::ByteReader old(unstamped);
    bool hadUnstamped = false;
    while (DecodeRemoval(old, false, id, stamp)) {
        stamp = NextStamp();
        mWriteBack->MarkRemoved(id, stamp);
        mRecordedRemovals[id] = stamp;
        hadUnstamped = true;
    }
    // Kept in the new file before the old one goes.
    const bool kept = !hadUnstamped || RewritePendingRemovals();
    if (!unstamped.empty() && kept && unlink(unstampedPath.c_str()) != 0) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to remove " << unstampedPath << ": " << std::strerror(errno));
    }
    mRemovalsKeptAtRewrite = mRecordedRemovals.size();
    return mRecordedRemovals.size();
}

void Engine::StartWriteBack()
{
    if (!mUnderFs) {
        return;
    }
    mWriteBack = std::make_unique<WriteBack>(
        *mUnderFs, mOptions.underFs,
        [this](const WriteBack::ObjectId& id, WriteBack::LocalCopy& copy, uint64_t& stamp, uint32_t& affinity) {
            return ReadForFlush(id, copy, stamp, affinity);
        },
        // A partition's flow is its write-back stream: objects and bytes written to the store.
        [this](uint16_t partition, uint64_t bytes) { mCluster.CountWrite(partition, bytes); },
        [this](const WriteBack::ObjectId& id) { NoteSuperseded(id); });
    const uint64_t removals = mOptions.dataDir.empty() ? 0 : ReplayPendingRemovals();
    if (removals != 0) {
        KIV_CLIENT_LOG(KIV_LOG_INFO, removals << " recorded removals are applied to the under-file-system again");
    }
    const bool cleanStop = !mOptions.dataDir.empty() && access(CleanMarkPath().c_str(), F_OK) == 0;
    if (cleanStop) {
        // Gone before anything changes: a crash from here on rewrites all.
        if (unlink(CleanMarkPath().c_str()) == 0 && FileUtil::SyncDirectoryOf(CleanMarkPath())) {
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
        KIV_CLIENT_LOG(KIV_LOG_INFO,
                       "No clean stop recorded: " << marked << " recovered objects are written back again");
    }
}

void Engine::StopWriteBack()
{
    if (!mWriteBack) {
        return;
    }
    const bool drained = mWriteBack->WaitClean(std::nullopt,
                                               std::chrono::steady_clock::now() + mOptions.underFs.ioTimeout);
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
    if (!mOptions.dataDir.empty() && Store() != nullptr && !FileUtil::WriteFileAtomically(CleanMarkPath(), "")) {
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
        const WriteBack::ObjectId id = IdOf(target);
        mWriteBack->MarkDirty(id, bytes);
        mWriteBack->ReleaseHold(id);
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

void Engine::NoteSuperseded(const WriteBack::ObjectId& id)
{
    {
        std::lock_guard<std::mutex> guard(mSupersededLock);
        mSuperseded.push_back(id);
    }
    KickEvictor();
}

void Engine::DropSuperseded()
{
    std::vector<WriteBack::ObjectId> superseded;
    {
        std::lock_guard<std::mutex> guard(mSupersededLock);
        superseded.swap(mSuperseded);
    }
    for (const WriteBack::ObjectId& id : superseded) {
        std::shared_ptr<Cache> cache = FindCache(id.tenant);
        if (!cache) {
            continue;
        }
        // Only while clean: a put since is newer than the store's version.
        Target target{cache.get(), id.partition, id.key, HashKey(id.partition, id.key)};
        DeleteLocal(target, true);
    }
}

int Engine::ReadForFlush(const WriteBack::ObjectId& id, WriteBack::LocalCopy& copy, uint64_t& stamp, uint32_t& affinity)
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
            if (entry->InMemory()) {
                object = entry->Mem();
                object->Pin();
            } else {
                addr = entry->Disk();
            }
        }
        if (object != nullptr) {
            stamp = object->stamp;
            copy.Hold(object);  // written from in place: a put replaces objects, never changes one
            return KIV_OK;
        }
        // The index keeps whole seconds; the record keeps the stamp.
        disk::RecordMeta meta;
        if (Store()->ReadRecordMeta(addr, meta) != disk::kDiskOk) {
            result = KIV_ERR_IO;  // replaced or moved meanwhile: look again, or try later
            continue;
        }
        stamp = StampOfRecorded(meta.putTime);
        std::string& data = copy.Bytes();
        data.resize(addr.length);
        uint64_t readLength = 0;
        result = ReadFromDisk(target, addr, 0, addr.length, data.data(), readLength);
        data.resize(readLength);
    }
    return result;
}

}  // namespace tarn::kiv::engine
