/*
 * Seals and checks the CRC32C that ends each on-device structure. For the superblock and segment
 * header, the CRC covers every byte before the crc field and the magic is checked as well. For a
 * record header block, the CRC covers the fixed part and then the key; any inline data is left to
 * the record's own dataCrc.
 */
#include "kiv_disk_format.h"

#include <cstring>

#include "kiv_crc32c.h"
#include "kiv_disk_store.h"

namespace tarn::kiv::disk {

void SealSuperBlock(SuperBlock& sb)
{
    sb.crc = Crc32c(&sb, offsetof(SuperBlock, crc));
}

bool SuperBlockValid(const SuperBlock& sb)
{
    return sb.magic == kSuperMagic && sb.crc == Crc32c(&sb, offsetof(SuperBlock, crc));
}

void SealSegmentHeader(SegmentHeader& sh)
{
    sh.crc = Crc32c(&sh, offsetof(SegmentHeader, crc));
}

bool SegmentHeaderValid(const SegmentHeader& sh)
{
    return sh.magic == kSegmentMagic && sh.crc == Crc32c(&sh, offsetof(SegmentHeader, crc));
}

namespace {
// The CRC of the fixed part is passed as the starting value of the CRC over the key that follows
// it, so one value covers both without copying them together.
uint32_t HeaderCrc(const unsigned char* block, size_t keyLength)
{
    const uint32_t fixed = Crc32c(block, offsetof(RecordHeader, headerCrc));
    return Crc32c(block + sizeof(RecordHeader), keyLength, fixed);
}
}  // namespace

void SealRecordHeader(unsigned char* block)
{
    RecordHeader header;
    // The block is copied in and out with memcpy rather than cast, so the caller's buffer needs no
    // particular alignment for the struct.
    std::memcpy(&header, block, sizeof(header));
    header.headerCrc = HeaderCrc(block, header.keyLength);
    std::memcpy(block, &header, sizeof(header));
}

bool ParseRecordHeader(const unsigned char* block, RecordHeader& out)
{
    std::memcpy(&out, block, sizeof(out));
    // ParseRecordHeader fills out before any check, so a caller can still read the magic, format
    // id and epoch of a header that fails.
    if (out.magic != kRecordMagic || out.keyLength > kDiskMaxKeyLength) {
        return false;
    }
    // A tenant tombstone must have an empty key; any other record needs a key and must be an
    // object or a key tombstone, so unknown types are rejected.
    if (out.type == kRecordTenantTombstone
            ? out.keyLength != 0
            : (out.keyLength == 0 || (out.type != kRecordObject && out.type != kRecordTombstone))) {
        return false;
    }
    // Inline data is read from this one block, so an inline flag with a key and data that would
    // not fit in it is rejected.
    if ((out.flags & kRecordInline) != 0 && !FitsInline(out.keyLength, out.length)) {
        return false;
    }
    return out.headerCrc == HeaderCrc(block, out.keyLength);
}

}  // namespace tarn::kiv::disk
