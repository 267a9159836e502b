#ifndef KIV_INDEX_CHECKPOINT_H
#define KIV_INDEX_CHECKPOINT_H

// The form of the index checkpoint file ("index.ckpt" in the data directory,
// data_directory.h): at a clean stop every object's index entry and the disk
// store's state, so that the next start loads them instead of scanning the
// disks. The file counts only while every disk still carries its token.
//
//   magic "KIVCKPT1"                     8 bytes
//   token                                4 bytes, the disks' seal
//   the store's state image              8-byte length, then the bytes
//   object count                         8 bytes
//   each object: tenant (4), partition (2), put time (4), disk address (16),
//                key (8-byte length, then the bytes)
//   CRC-32C of everything before it      4 bytes
//
// Numbers are little-endian, as kiv_byte_codec.h writes them.

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv_byte_codec.h"
#include "kiv_disk_store.h"

namespace tarn::kiv::engine {

// One object of a checkpoint.
struct CheckpointObject {
    uint32_t tenant = 0;
    uint16_t partition = 0;
    uint32_t putTime = 0;
    disk::DiskAddr addr;
    std::string_view key;
};

// Lays a checkpoint out: the header at construction, then the objects one by
// one, then the whole file with its checksum.
class CheckpointWriter {
public:
    CheckpointWriter(uint32_t token, std::string_view storeImage);

    void Add(const CheckpointObject& object);
    uint64_t Count() const { return mCount; }
    // The file's bytes; the writer is spent.
    std::string Finish() &&;

private:
    std::string mHeader;
    std::string mObjects;
    uint64_t mCount = 0;
};

// A checkpoint read back. store and objects point into file, so it stays
// where it was parsed.
struct IndexCheckpoint {
    IndexCheckpoint() = default;
    IndexCheckpoint(const IndexCheckpoint&) = delete;
    IndexCheckpoint& operator=(const IndexCheckpoint&) = delete;

    std::string file;
    disk::CheckpointImage store;
    uint64_t count = 0;
    disk::ByteReader objects{std::string_view()};

    // Checks file (checksum, header, every object whole, nothing after them)
    // and fills the rest; what is wrong with it, or null.
    const char* Parse();
    // Hands the objects to fn in the order they were added; corrupt when they
    // end early.
    int ForEachObject(const disk::RecoverFn& fn);
};

}  // namespace tarn::kiv::engine

#endif
