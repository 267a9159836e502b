#ifndef KIV_DISK_FORMAT_H
#define KIV_DISK_FORMAT_H

// On-device layout of the disk store (little-endian, every unit 4 KiB):
//   block 0              superblock: magic, version, segment size and count, format id
//   from kDataStart      segments of segmentSize bytes, one after the other
// A segment begins with a header block (format id, epoch). Records follow in
// whole blocks: one header block (fixed part, key, and the data when it fits)
// and then the data blocks. A record belongs to a segment only when it carries
// the segment's format id and epoch; anything else is a leftover of an earlier
// use. Every header carries a CRC of itself and the CRC of the object data.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::kiv::disk {

constexpr uint32_t kBlockSize = 4096;
constexpr uint64_t kDataStart = 1ull << 20;
constexpr uint64_t kSuperMagic = 0x3130'4B53'4456'494Bull;  // "KIVDSK01"
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kSegmentMagic = 0x4745'534Bu;  // "KSEG"
constexpr uint32_t kRecordMagic = 0x4345'524Bu;   // "KREC"
// Block numbers are 32 bits: at most 16 TiB of a device are used.
constexpr uint64_t kMaxDeviceBytes = (1ull << 32) * kBlockSize;

constexpr uint64_t BlocksFor(uint64_t bytes)
{
    return (bytes + kBlockSize - 1) / kBlockSize;
}

struct SuperBlock {
    uint64_t magic;
    uint32_t version;
    uint32_t blockSize;
    uint64_t segmentSize;
    uint32_t segmentCount;
    // Non-zero while the state of the store is saved in the index checkpoint
    // carrying the same token: set at a clean close, cleared at open before
    // anything is written.
    uint32_t checkpointToken;
    uint64_t formatId;
    uint64_t dataStart;
    uint32_t crc;  // of the 52 bytes before it
};

struct SegmentHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t formatId;
    uint64_t epoch;
    uint32_t segmentIndex;
    uint32_t crc;  // of the 28 bytes before it
};

// A tombstone removes the records of its key up to its target sequence; a
// tenant tombstone (no key) those of the whole tenant.
enum RecordType : uint8_t { kRecordObject = 1, kRecordTombstone = 2, kRecordTenantTombstone = 3 };
enum RecordFlags : uint8_t { kRecordInline = 1 };

// Fixed part of a record header block; the key follows, then inline data.
struct RecordHeader {
    uint32_t magic;
    uint8_t type;
    uint8_t flags;
    uint16_t keyLength;
    uint32_t tenant;
    uint16_t partition;
    uint16_t reserved;
    uint64_t formatId;
    uint64_t epoch;
    uint64_t sequence;
    uint64_t putTime;
    uint64_t length;
    uint64_t target;  // tombstones: last removed sequence
    uint32_t dataCrc;
    uint32_t headerCrc;  // of the 68 bytes before it and the key
};
static_assert(sizeof(SuperBlock) == 56);
static_assert(sizeof(SegmentHeader) == 32);
static_assert(sizeof(RecordHeader) == 72);
static_assert(offsetof(RecordHeader, headerCrc) == 68);

// Whether a record of this key and data length keeps its data in the header block.
constexpr bool FitsInline(size_t keyLength, uint64_t length)
{
    return sizeof(RecordHeader) + keyLength + length <= kBlockSize;
}

// Blocks a record takes on the device.
constexpr uint64_t RecordBlocks(size_t keyLength, uint64_t length)
{
    return FitsInline(keyLength, length) ? 1 : 1 + BlocksFor(length);
}

void SealSuperBlock(SuperBlock& sb);
bool SuperBlockValid(const SuperBlock& sb);
void SealSegmentHeader(SegmentHeader& sh);
bool SegmentHeaderValid(const SegmentHeader& sh);

// Computes the header CRC over the header block (fixed part and key).
void SealRecordHeader(unsigned char* block);
// Checks magic, key length and header CRC of a header block; copies the fixed part.
bool ParseRecordHeader(const unsigned char* block, RecordHeader& out);

}  // namespace tarn::kiv::disk

#endif
