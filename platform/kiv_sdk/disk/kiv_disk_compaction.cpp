// Reclaiming segments: a mostly dead segment is read whole, its live records
// move to the open segments (a copy keeps its original's sequence), the engine
// re-points its index, and the segment is wiped. A tombstone goes with its
// segment once no dead record that it may hide is left anywhere else.

#include <algorithm>
#include <cstring>
#include <tuple>

#include "kiv_crc32c.h"
#include "kiv_disk_store_impl.h"
#include "kiv_logger.h"

namespace tarn::kiv::disk {
namespace {

// A record of a segment's image, found by walking its headers.
struct ImageRecord {
    uint32_t block;
    RecordHeader header;
};

// The records of this segment use (format id and epoch) in the image, in order.
std::vector<ImageRecord> WalkImage(const unsigned char* image, uint32_t blocksPerSegment, uint64_t formatId,
                                   uint64_t epoch)
{
    std::vector<ImageRecord> records;
    uint32_t block = 1;
    while (block < blocksPerSegment) {
        RecordHeader h;
        const unsigned char* p = image + static_cast<uint64_t>(block) * kBlockSize;
        if (!ParseRecordHeader(p, h) || h.formatId != formatId || h.epoch != epoch ||
            ((h.flags & kRecordInline) == 0 &&
             h.length > static_cast<uint64_t>(blocksPerSegment - block - 1) * kBlockSize)) {
            ++block;
            continue;
        }
        records.push_back(ImageRecord{block, h});
        block += static_cast<uint32_t>((h.flags & kRecordInline) != 0 ? 1 : 1 + BlocksFor(h.length));
    }
    return records;
}

std::string KeyOf(const unsigned char* p, const RecordHeader& h)
{
    return std::string(reinterpret_cast<const char*>(p + sizeof(RecordHeader)), h.keyLength);
}

}  // namespace

int DiskStoreImpl::Compact(const RelocateFn& fn, uint32_t maxSegments, double maxLiveRatio, uint64_t& reclaimed)
{
    reclaimed = 0;
    std::lock_guard<std::mutex> compacting(mCompactLock);
    std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> candidates;  // live blocks, device, segment
    uint64_t freeBlocks = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
            const DeviceState& d = *mDevices[i].load();
            if (d.failed) {
                continue;
            }
            freeBlocks += d.freeSegments.size() * (d.blocksPerSegment - 1);
            if (d.openSegment >= 0) {
                freeBlocks += d.blocksPerSegment - d.segments[d.openSegment].writeBlock;
            }
            const double limit = maxLiveRatio * (d.blocksPerSegment - 1);
            for (uint32_t s = 0; s < d.segments.size(); ++s) {
                const Segment& seg = d.segments[s];
                if (seg.state == SegmentState::Sealed && seg.pending == 0 && seg.liveBlocks <= limit) {
                    candidates.emplace_back(seg.liveBlocks, static_cast<uint16_t>(i), s);
                }
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() > maxSegments) {
        candidates.resize(maxSegments);
    }
    AlignedBuffer image;
    for (const auto& [liveBlocks, device, segment] : candidates) {
        // Only what fits the room there is: a move that cannot finish frees nothing.
        if (liveBlocks > freeBlocks) {
            break;
        }
        const DeviceState& d = *mDevices[device].load();
        if (image.size() < d.segmentSize) {
            image = AlignedBuffer(d.segmentSize, false);
            if (image.empty()) {
                return kDiskNoMemory;
            }
        }
        const uint64_t before = reclaimed;
        const int rc = CompactSegment(device, segment, fn, image, reclaimed);
        if (rc != kDiskOk) {
            return rc;
        }
        freeBlocks = freeBlocks - liveBlocks + (reclaimed > before ? d.blocksPerSegment - 1 : 0);
    }
    return kDiskOk;
}

bool DiskStoreImpl::TombstoneCollectable(const RecordHeader& header, const std::string& key,
                                         const std::vector<DeadKey>& wiped) const
{
    if (header.type == kRecordTenantTombstone) {
        const auto dead = mDeadByTenant.find(header.tenant);
        const auto here = std::count_if(wiped.begin(), wiped.end(),
                                        [&](const DeadKey& w) { return w.tenant == header.tenant; });
        return dead == mDeadByTenant.end() || dead->second <= static_cast<uint32_t>(here);
    }
    const DeadKey self = DeadKeyOf(header.tenant, header.partition, key);
    const auto dead = mDeadByKey.find(self.hash);
    const auto here = std::count_if(wiped.begin(), wiped.end(), [&](const DeadKey& w) { return w.hash == self.hash; });
    return dead == mDeadByKey.end() || dead->second <= static_cast<uint32_t>(here);
}

int DiskStoreImpl::CompactSegment(uint16_t deviceIndex, uint32_t segment, const RelocateFn& fn, AlignedBuffer& image,
                                  uint64_t& reclaimed)
{
    DeviceState& state = *mDevices[deviceIndex].load();
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        epoch = state.segments[segment].epoch;
    }
    int rc = RunIo(*mIo, state.device->Fd(), image.data(), state.segmentSize, state.SegmentOffset(segment), false);
    if (rc != kDiskOk) {
        return rc;
    }
    const std::vector<ImageRecord> records = WalkImage(image.data(), state.blocksPerSegment, state.formatId, epoch);
    // The object records wiped with the segment: each is dead (or moved) by then.
    std::vector<DeadKey> wiped;
    for (const ImageRecord& r : records) {
        if (r.header.type == kRecordObject) {
            const unsigned char* p = image.data() + static_cast<uint64_t>(r.block) * kBlockSize;
            wiped.push_back(DeadKeyOf(r.header.tenant, r.header.partition, KeyOf(p, r.header)));
        }
    }
    // Objects first: when the tombstones are looked at, every object record
    // here is dead or moved (and counted dead), so the counts tell what else
    // a tombstone may still hide.
    for (const bool objects : {true, false}) {
        for (const ImageRecord& r : records) {
            bool live = false;
            {
                std::lock_guard<std::mutex> guard(mLock);
                live = state.segments[segment].IsLive(r.block);
            }
            if (live && (r.header.type == kRecordObject) == objects) {
                const unsigned char* p = image.data() + static_cast<uint64_t>(r.block) * kBlockSize;
                rc = RelocateRecord(state, deviceIndex, segment, r.block, p, wiped, fn);
                if (rc != kDiskOk) {
                    return rc;
                }
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto& live = state.segments[segment].live;
        if (std::any_of(live.begin(), live.end(), [](uint64_t word) { return word != 0; })) {
            return kDiskOk;  // kept: something could not move
        }
    }
    // The copies must be durable before the originals disappear.
    rc = SyncAll();
    AlignedBuffer zero(kBlockSize);
    if (rc == kDiskOk && zero.empty()) {
        rc = kDiskNoMemory;
    }
    if (rc == kDiskOk) {
        rc = RunIo(*mIo, state.device->Fd(), zero.data(), kBlockSize, state.SegmentOffset(segment), true);
        rc = rc == kDiskOk ? state.device->Sync() : rc;
    }
    if (rc != kDiskOk) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Wipe segment failed, path:" << state.device->Path() << ", segment:" << segment
                                                                << ", ret:" << rc << ".");
        return rc;
    }
    std::lock_guard<std::mutex> guard(mLock);
    for (const DeadKey& key : wiped) {
        CountDead(key, -1);
    }
    Segment& seg = state.segments[segment];
    seg = Segment{};
    state.freeSegments.push_back(segment);
    reclaimed += state.segmentSize;
    return kDiskOk;
}

int DiskStoreImpl::RelocateRecord(DeviceState& state, uint16_t deviceIndex, uint32_t segment, uint32_t block,
                                  const unsigned char* p, const std::vector<DeadKey>& wiped, const RelocateFn& fn)
{
    RecordHeader header;
    ParseRecordHeader(p, header);
    const std::string key = KeyOf(p, header);
    const auto blocks = static_cast<uint32_t>(RecordBlocks(header.keyLength, header.length));
    RecordMeta meta = MetaOf(header, key);
    DiskAddr to;
    if (header.type != kRecordObject) {
        bool collectable = false;
        {
            std::lock_guard<std::mutex> guard(mLock);
            collectable = TombstoneCollectable(header, key, wiped);
        }
        int rc = kDiskOk;
        if (!collectable) {
            rc = WriteRecord(static_cast<RecordType>(header.type), meta, nullptr, 0, header.target, Room::kCompaction,
                             0, to, meta.sequence);
        }
        if (rc == kDiskOk) {
            MarkDead(state, segment, block, blocks, nullptr);
        }
        return rc;
    }
    const unsigned char* data = (header.flags & kRecordInline) != 0 ? p + sizeof(RecordHeader) + header.keyLength
                                                                    : p + kBlockSize;
    const DeadKey dead = DeadKeyOf(header.tenant, header.partition, key);
    if (Crc32c(data, header.length) != header.dataCrc) {
        // Damaged since it was written: the engine's reads of it fail the same way.
        KIV_SVC_LOG(KIV_LOG_ERROR, "Drop corrupt record in compaction, path:" << state.device->Path() << ", block:"
                                                                              << state.FirstBlock(segment) + block
                                                                              << ".");
        MarkDead(state, segment, block, blocks, &dead);
        return kDiskOk;
    }
    int rc = WriteRecord(kRecordObject, meta, data, header.length, 0, Room::kCompaction, header.sequence, to,
                         meta.sequence);
    if (rc != kDiskOk) {
        return rc;
    }
    DiskAddr from;
    from.block = state.FirstBlock(segment) + block;
    from.length = static_cast<uint32_t>(header.length);
    from.crc = header.dataCrc;
    from.device = deviceIndex;
    from.flags = header.flags;
    from.valid = 1;
    bool stillLive = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        stillLive = state.segments[segment].IsLive(block);
    }
    // Outside the store lock: the engine takes its own locks. A copy that the
    // engine does not take is dead at once: whatever outdated the original
    // (a newer record, a tombstone) outdates the copy, which has its sequence.
    if (!stillLive || !fn(meta, from, to)) {
        Release(to, RecordKey{header.tenant, header.partition, key});
    }
    MarkDead(state, segment, block, blocks, &dead);
    return kDiskOk;
}

}  // namespace tarn::kiv::disk
