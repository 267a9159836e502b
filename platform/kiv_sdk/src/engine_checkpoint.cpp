// The index checkpoint: at a clean stop the engine saves every object's index
// entry, with the disk store's state, in one file of the data directory, so
// that the next start loads it instead of scanning the disks. The file counts
// only while every disk carries its token (the store clears the tokens at
// open, before anything is written); a damaged or stale file is ignored and
// the disks are scanned.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "engine.h"
#include "kiv_byte_codec.h"
#include "kiv_client_log.h"
#include "kiv_crc32c.h"
#include "kiv_file_util.h"

namespace tarn::kiv::engine {
namespace {

constexpr const char* kCheckpointName = "index.ckpt";
constexpr uint64_t kCheckpointMagic = 0x3154'504B'4349'564Bull;  // "KIVCKPT1"

uint32_t NewToken()
{
    uint32_t token = 0;
    while (token == 0) {
        if (getrandom(&token, sizeof(token), 0) != static_cast<ssize_t>(sizeof(token))) {
            token = static_cast<uint32_t>(std::time(nullptr)) | 1u;
        }
    }
    return token;
}

// One object of a checkpoint, as WriteCheckpoint lays it out.
struct CheckpointObject {
    uint32_t tenant = 0;
    uint16_t partition = 0;
    uint32_t putTime = 0;
    disk::DiskAddr addr;
    std::string_view key;
};

bool ParseCheckpointObject(disk::ByteReader& in, CheckpointObject& object)
{
    return in.Get(object.tenant) && in.Get(object.partition) && in.Get(object.putTime) && in.Get(object.addr) &&
           in.GetBytes(object.key);
}

}  // namespace

std::string Engine::CheckpointPath() const
{
    return mOptions.dataDir + "/" + kCheckpointName;
}

void Engine::WriteCheckpoint()
{
    disk::DiskStore* store = Store();
    if (store == nullptr || mOptions.dataDir.empty()) {
        return;
    }
    const uint32_t token = NewToken();
    std::string file;
    disk::ByteWriter out(file);
    out.Put(kCheckpointMagic);
    out.Put(token);
    out.PutBytes(store->StateImage());
    std::string objects;
    disk::ByteWriter entries(objects);
    uint64_t count = 0;
    ForEachEntry([&](const Cache& cache, const IndexEntry& entry) {
        const disk::DiskAddr addr = entry.InMemory() ? entry.Mem()->diskAddr : entry.Disk();
        if (addr.valid == 0) {
            return;  // held only in memory: not kept
        }
        entries.Put(cache.Tenant());
        entries.Put(entry.partition);
        entries.Put(entry.putTime);
        entries.Put(addr);
        entries.PutBytes(entry.Key());
        ++count;
    });
    out.Put(count);
    file += objects;
    out.Put(Crc32c(file.data(), file.size()));
    if (!FileUtil::WriteFileAtomically(CheckpointPath(), file) || store->SealCheckpoint(token) != disk::kDiskOk) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Index checkpoint not written: the next start scans the disks");
        return;
    }
    KIV_CLIENT_LOG(KIV_LOG_INFO, "Index checkpoint written, " << count << " objects");
}

bool Engine::ReadCheckpoint(Checkpoint& checkpoint) const
{
    if (mOptions.dataDir.empty()) {
        return false;
    }
    if (!FileUtil::ReadWholeFile(CheckpointPath(), checkpoint.file)) {
        return false;  // none: the last stop was a crash, or there was none
    }
    if (const char* damage = ParseCheckpoint(checkpoint)) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Index checkpoint " << CheckpointPath() << " damaged (" << damage
                                                         << "), ignored: the start scans the disks");
        return false;
    }
    return true;
}

const char* Engine::ParseCheckpoint(Checkpoint& checkpoint)
{
    const std::string& file = checkpoint.file;
    uint32_t crc = 0;
    if (file.size() < sizeof(crc)) {
        return file.empty() ? "empty" : "shorter than its checksum";
    }
    std::memcpy(&crc, file.data() + file.size() - sizeof(crc), sizeof(crc));
    if (Crc32c(file.data(), file.size() - sizeof(crc)) != crc) {
        return "checksum mismatch";
    }
    disk::ByteReader reader(std::string_view(file.data(), file.size() - sizeof(crc)));
    uint64_t magic = 0;
    std::string_view image;
    if (!reader.Get(magic) || magic != kCheckpointMagic || !reader.Get(checkpoint.store.token) ||
        !reader.GetBytes(image) || !reader.Get(checkpoint.count)) {
        return "unknown header";
    }
    checkpoint.store.image = image;
    checkpoint.objects = reader;
    // Walked once before it is trusted: a restore must never find it short.
    disk::ByteReader walk = reader;
    CheckpointObject object;
    for (uint64_t i = 0; i < checkpoint.count; ++i) {
        if (!ParseCheckpointObject(walk, object)) {
            return "object list cut short";
        }
    }
    return walk.Done() ? nullptr : "bytes after the object list";
}

int Engine::ForEachCheckpointObject(disk::ByteReader& in, uint64_t count, const disk::RecoverFn& fn)
{
    CheckpointObject object;
    disk::RecordMeta meta;
    for (uint64_t i = 0; i < count; ++i) {
        if (!ParseCheckpointObject(in, object)) {
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Index checkpoint cut short at object " << i);
            return disk::kDiskCorrupt;
        }
        meta.tenant = object.tenant;
        meta.partition = object.partition;
        meta.key.assign(object.key);
        meta.putTime = object.putTime;
        meta.length = object.addr.length;
        fn(meta, object.addr);
    }
    return disk::kDiskOk;
}

}  // namespace tarn::kiv::engine
