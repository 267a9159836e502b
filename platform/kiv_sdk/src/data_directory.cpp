#include "data_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "kiv_client_log.h"
#include "kiv_crc32c.h"
#include "kiv_file_util.h"
#include "kiv_sdk_api.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {
namespace {

constexpr const char* kCatalogueName = "caches.list";
constexpr const char* kAddedDisksName = "disks.list";
constexpr const char* kCheckpointName = "index.ckpt";
constexpr const char* kCleanMarkName = "writeback.clean";
constexpr const char* kRemovalsName = "writeback.deletes";
constexpr const char* kUnstampedRemovalsName = "writeback.removals";

// The removals file is rewritten once it holds this many records and twice
// as many as were still pending at its last rewrite.
constexpr size_t kRemovalsRewriteAt = 4096;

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

// Appends bytes to path; false when they could not be written (and synced).
// A failed append is cut off again, so that no torn record lies before the
// records appended later (a start's replay stops at the first torn one):
// torn is set when even that failed.
bool AppendToFile(const std::string& path, const std::string& bytes, bool sync, bool& torn)
{
    torn = false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const off_t before = lseek(fd, 0, SEEK_END);
    // The process's crash keeps what write() handed to the kernel; a power
    // loss needs the sync, as for the disk log's commits, and for a file
    // that this append may have made, the sync of its directory entry too.
    bool ok = before >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              (!sync || (fdatasync(fd) == 0 && (before != 0 || FileUtil::SyncDirectoryOf(path))));
    if (!ok) {
        const int error = errno;
        torn = before < 0 || ftruncate(fd, before) != 0 || (sync && fdatasync(fd) != 0);
        errno = error;
    }
    ok = close(fd) == 0 && ok;
    return ok;
}

}  // namespace

DataDirectory::DataDirectory(DataDirectory&& other) noexcept
    : mLock(std::move(other.mLock)), mDir(std::exchange(other.mDir, std::string())), mSyncAppends(other.mSyncAppends),
      mRecordedRemovals(std::move(other.mRecordedRemovals)), mRemovalsKeptAtRewrite(other.mRemovalsKeptAtRewrite),
      mRemovalsTorn(other.mRemovalsTorn)
{
}

int DataDirectory::Open(const std::string& dir, bool syncAppends)
{
    if (const int locked = mLock.Acquire(dir); locked != KIV_OK) {
        return locked;
    }
    mDir = dir;
    mSyncAppends = syncAppends;
    return KIV_OK;
}

bool DataDirectory::ReadCatalogue(Catalogue& catalogue, bool withShared)
{
    if (!Kept()) {
        return false;
    }
    const std::string path = PathOf(kCatalogueName);
    std::string text;
    if (!FileUtil::ReadWholeFile(path, text)) {
        return false;  // none yet: the caches come back from their records
    }
    std::string why;
    if (Catalogue::Decode(text, catalogue, why) != Catalogue::Decoded::kDamaged) {
        return true;
    }
    // Kept for the operator; the next save writes a sound one.
    const std::string aside = path + ".damaged";
    const bool kept = std::rename(path.c_str(), aside.c_str()) == 0;
    KIV_CLIENT_LOG(KIV_LOG_ERROR, "The cache catalogue " << path << " is damaged (" << why
                                                         << "): caches are rebuilt from "
                                                         << (withShared ? "the under-file-system's catalogue and " : "")
                                                         << "their records, nothing is removed"
                                                         << (kept ? "; the damaged file is kept as " + aside : ""));
    return false;
}

bool DataDirectory::SaveCatalogue(const Catalogue& catalogue)
{
    if (!Kept()) {
        return true;
    }
    if (!FileUtil::WriteFileAtomically(PathOf(kCatalogueName), catalogue.Encode())) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to save the cache catalogue in " << mDir);
        return false;
    }
    return true;
}

std::vector<std::string> DataDirectory::AddedDisks() const
{
    std::vector<std::string> disks;
    if (!Kept()) {
        return disks;
    }
    std::ifstream in(PathOf(kAddedDisksName));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            disks.push_back(line);
        }
    }
    return disks;
}

bool DataDirectory::RecordAddedDisk(const std::string& path)
{
    if (!Kept()) {
        return true;
    }
    std::vector<std::string> disks = AddedDisks();
    if (std::find(disks.begin(), disks.end(), path) == disks.end()) {
        disks.push_back(path);
    }
    return WriteAddedDisks(disks);
}

void DataDirectory::ForgetAddedDisk(const std::string& path)
{
    std::vector<std::string> disks = AddedDisks();
    const auto kept = std::remove(disks.begin(), disks.end(), path);
    if (kept != disks.end()) {
        disks.erase(kept, disks.end());
        WriteAddedDisks(disks);
    }
}

bool DataDirectory::WriteAddedDisks(const std::vector<std::string>& disks)
{
    std::string text;
    for (const std::string& disk : disks) {
        text += disk + "\n";
    }
    return FileUtil::WriteFileAtomically(PathOf(kAddedDisksName), text);
}

bool DataDirectory::ReadCheckpoint(IndexCheckpoint& checkpoint) const
{
    if (!Kept()) {
        return false;
    }
    const std::string path = PathOf(kCheckpointName);
    if (!FileUtil::ReadWholeFile(path, checkpoint.file)) {
        return false;  // none: the last stop was a crash, or there was none
    }
    if (const char* damage = checkpoint.Parse()) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Index checkpoint " << path << " damaged (" << damage
                                                         << "), ignored: the start scans the disks");
        return false;
    }
    return true;
}

bool DataDirectory::WriteCheckpoint(CheckpointWriter checkpoint)
{
    return !Kept() || FileUtil::WriteFileAtomically(PathOf(kCheckpointName), std::move(checkpoint).Finish());
}

void DataDirectory::RemoveCheckpoint()
{
    if (Kept()) {
        unlink(PathOf(kCheckpointName).c_str());
    }
}

bool DataDirectory::TakeCleanStopMark()
{
    if (!Kept()) {
        return false;
    }
    const std::string path = PathOf(kCleanMarkName);
    return access(path.c_str(), F_OK) == 0 && unlink(path.c_str()) == 0 && FileUtil::SyncDirectoryOf(path);
}

bool DataDirectory::MarkCleanStop()
{
    return !Kept() || FileUtil::WriteFileAtomically(PathOf(kCleanMarkName), "");
}

bool DataDirectory::RecordRemoval(const WriteBack::ObjectId& id, uint64_t stamp, const RemovalPending& pending)
{
    if (!Kept()) {
        return true;  // nothing survives a crash: there is nothing to replay either
    }
    std::lock_guard<std::mutex> guard(mRemovalsLock);
    const std::string path = PathOf(kRemovalsName);
    // A torn record that could not be cut off: only a rewrite puts records
    // after it where a start replays them.
    if (mRemovalsTorn && !RewriteRemovals(pending)) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to record a removal in " << path << ": it ends in a torn record");
        return false;
    }
    bool torn = false;
    if (!AppendToFile(path, RemovalRecord(id, stamp), mSyncAppends, torn)) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to record a removal in " << path << ": " << std::strerror(errno));
        mRemovalsTorn = torn && !RewriteRemovals(pending);
        return false;
    }
    mRecordedRemovals[id] = stamp;
    if (mRecordedRemovals.size() >= std::max(kRemovalsRewriteAt, 2 * mRemovalsKeptAtRewrite)) {
        RewriteRemovals(pending);
    }
    return true;
}

bool DataDirectory::RewriteRemovals(const RemovalPending& pending)
{
    std::string kept;
    for (auto it = mRecordedRemovals.begin(); it != mRecordedRemovals.end();) {
        if (pending(it->first)) {
            kept += RemovalRecord(it->first, it->second);
            ++it;
        } else {
            it = mRecordedRemovals.erase(it);  // written back, or put again since
        }
    }
    mRemovalsKeptAtRewrite = mRecordedRemovals.size();
    const std::string path = PathOf(kRemovalsName);
    if (!FileUtil::WriteFileAtomically(path, kept)) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to rewrite " << path << ": it keeps growing");
        return false;
    }
    mRemovalsTorn = false;
    return true;
}

uint64_t DataDirectory::ReplayRemovals(const std::function<void(const WriteBack::ObjectId&, uint64_t)>& replay,
                                       const RemovalPending& pending)
{
    if (!Kept()) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(mRemovalsLock);
    const std::string path = PathOf(kRemovalsName);
    std::string text;
    FileUtil::ReadWholeFile(path, text);  // none: nothing to replay
    disk::ByteReader in(text);
    size_t good = 0;  // bytes of whole records
    WriteBack::ObjectId id;
    uint64_t stamp = 0;
    while (DecodeRemoval(in, true, id, stamp)) {
        replay(id, stamp);
        mRecordedRemovals[id] = stamp;
        good = text.size() - in.Left();
    }
    // A record cut short by a crash goes, so that later ones follow whole records.
    if (good != text.size() && truncate(path.c_str(), static_cast<off_t>(good)) != 0) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to cut the torn end of " << path << ": " << std::strerror(errno));
    }
    const std::string unstampedPath = PathOf(kUnstampedRemovalsName);
    std::string unstamped;
    FileUtil::ReadWholeFile(unstampedPath, unstamped);
    disk::ByteReader old(unstamped);
    bool hadUnstamped = false;
    while (DecodeRemoval(old, false, id, stamp)) {
        stamp = NextStamp();
        replay(id, stamp);
        mRecordedRemovals[id] = stamp;
        hadUnstamped = true;
    }
    // Kept in the new file before the old one goes.
    const bool kept = !hadUnstamped || RewriteRemovals(pending);
    if (!unstamped.empty() && kept && unlink(unstampedPath.c_str()) != 0) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to remove " << unstampedPath << ": " << std::strerror(errno));
    }
    mRemovalsKeptAtRewrite = mRecordedRemovals.size();
    return mRecordedRemovals.size();
}

bool DataDirectory::ForgetRemovals()
{
    if (!Kept()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(mRemovalsLock);
    const std::string path = PathOf(kRemovalsName);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Failed to remove " << path << ": " << std::strerror(errno));
        return false;
    }
    mRecordedRemovals.clear();
    mRemovalsKeptAtRewrite = 0;
    return true;
}

}  // namespace tarn::kiv::engine
