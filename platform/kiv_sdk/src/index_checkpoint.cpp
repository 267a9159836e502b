/*
 * Writes and reads the index checkpoint file. CheckpointWriter builds the header and the object
 * records in separate strings, because the object count sits before the objects but is known only
 * after the last Add. Finish joins header, count and objects, then appends a CRC-32C of all of
 * them. Parse checks the checksum first, then the header, then walks every object on a copy of the
 * reader. That leaves objects at the first record for ForEachObject.
 */
#include "index_checkpoint.h"

#include <cstring>
#include <utility>

#include "kiv_client_log.h"
#include "kiv_crc32c.h"

namespace tarn::kiv::engine {
namespace {

constexpr uint64_t kCheckpointMagic = 0x3154'504B'4349'564Bull;  // "KIVCKPT1"

bool ParseObject(disk::ByteReader& in, CheckpointObject& object)
{
    // The && chain stops at the first field that does not fit, leaving object partly filled.
    return in.Get(object.tenant) && in.Get(object.partition) && in.Get(object.putTime) && in.Get(object.addr) &&
           in.GetBytes(object.key);
}

}  // namespace

CheckpointWriter::CheckpointWriter(uint32_t token, std::string_view storeImage)
{
    disk::ByteWriter out(mHeader);
    out.Put(kCheckpointMagic);
    out.Put(token);
    out.PutBytes(storeImage);
}

void CheckpointWriter::Add(const CheckpointObject& object)
{
    disk::ByteWriter out(mObjects);
    out.Put(object.tenant);
    out.Put(object.partition);
    out.Put(object.putTime);
    out.Put(object.addr);
    out.PutBytes(object.key);
    ++mCount;
}

std::string CheckpointWriter::Finish() &&
{
    // Moving mHeader out is what spends the writer, hence the rvalue-qualified Finish.
    std::string file = std::move(mHeader);
    disk::ByteWriter out(file);
    out.Put(mCount);
    file += mObjects;
    // The CRC is computed over header, count and objects before it is appended, so it never covers
    // itself.
    out.Put(Crc32c(file.data(), file.size()));
    return file;
}

const char* IndexCheckpoint::Parse()
{
    uint32_t crc = 0;
    // A 3-byte file fails here as shorter than its checksum; a 0-byte file is reported as empty.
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
    if (!reader.Get(magic) || magic != kCheckpointMagic || !reader.Get(store.token) || !reader.GetBytes(image) ||
        !reader.Get(count)) {
        return "unknown header";
    }
    store.image = image;
    // objects keeps the position just after the count; the walk below uses a copy so checking does
    // not consume it.
    objects = reader;
    // Walked once before it is trusted: a restore must never find it short.
    disk::ByteReader walk = reader;
    CheckpointObject object;
    for (uint64_t i = 0; i < count; ++i) {
        if (!ParseObject(walk, object)) {
            return "object list cut short";
        }
    }
    return walk.Done() ? nullptr : "bytes after the object list";
}

int IndexCheckpoint::ForEachObject(const disk::RecoverFn& fn)
{
    CheckpointObject object;
    disk::RecordMeta meta;
    for (uint64_t i = 0; i < count; ++i) {
        // Reads advance objects itself, so a second call starts where the first stopped.
        if (!ParseObject(objects, object)) {
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Index checkpoint cut short at object " << i);
            return disk::kDiskCorrupt;
        }
        meta.tenant = object.tenant;
        meta.partition = object.partition;
        meta.key.assign(object.key);
        meta.putTime = object.putTime;
        // The record length comes from the disk address, not from the stored object.
        meta.length = object.addr.length;
        fn(meta, object.addr);
    }
    return disk::kDiskOk;
}

}  // namespace tarn::kiv::engine
