// Reclaiming segments: the live records of a mostly dead segment move to the
// open segments, the engine re-points its index, and the segment is wiped.

#include <algorithm>
#include <cstring>
#include <tuple>

#include "kiv_crc32c.h"
#include "kiv_disk_store_impl.h"
#include "kiv_logger.h"

namespace tarn::kiv::disk {

int DiskStoreImpl::Compact(const RelocateFn& fn, uint32_t maxSegments, double maxLiveRatio, uint64_t& reclaimed)
{
    reclaimed = 0;
    std::lock_guard<std::mutex> compacting(mCompactLock);
    std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> candidates; // live blocks, device, segment
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
            const DeviceState& d = *mDevices[i].load();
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
    for (const auto& [liveBlocks, device, segment] : candidates) {
        const int rc = CompactSegment(device, segment, fn, reclaimed);
        if (rc != kDiskOk) {
            return rc;
        }
    }
    return kDiskOk;
}

uint64_t DiskStoreImpl::MinEpochExcept(const DeviceState* except, uint32_t segment) const
{
    uint64_t minEpoch = UINT64_MAX;
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        const DeviceState* d = mDevices[i].load();
        for (uint32_t s = 0; s < d->segments.size(); ++s) {
            const Segment& seg = d->segments[s];
            if (seg.state != SegmentState::Free && !(d == except && s == segment)) {
                minEpoch = std::min(minEpoch, seg.epoch);
            }
        }
    }
    return minEpoch;
}

int DiskStoreImpl::CompactSegment(uint16_t deviceIndex, uint32_t segment, const RelocateFn& fn,
                                  uint64_t& reclaimed)
{
    DeviceState& state = *mDevices[deviceIndex].load();
    std::vector<uint32_t> liveBlocks;
    uint64_t minEpoch = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        const Segment& seg = state.segments[segment];
        for (uint32_t b = 1; b < state.blocksPerSegment; ++b) {
            if (seg.IsLive(b)) {
                liveBlocks.push_back(b);
            }
        }
        // Segments opened from now on hold only records newer than any tombstone here.
        minEpoch = MinEpochExcept(&state, segment);
    }
    for (uint32_t b : liveBlocks) {
        const int rc = RelocateRecord(state, deviceIndex, segment, b, minEpoch, fn);
        if (rc != kDiskOk) {
            return rc;
        }
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto& live = state.segments[segment].live;
        if (std::any_of(live.begin(), live.end(), [](uint64_t word) { return word != 0; })) {
            return kDiskOk; // kept: something could not move
        }
    }
    // The copies must be durable before the originals disappear.
    int rc = SyncAll();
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
    Segment& seg = state.segments[segment];
    seg = Segment{};
    state.freeSegments.push_back(segment);
    reclaimed += state.segmentSize;
    return kDiskOk;
}

int DiskStoreImpl::RelocateRecord(DeviceState& state, uint16_t deviceIndex, uint32_t segment, uint32_t block,
                                  uint64_t minEpoch, const RelocateFn& fn)
{
    DiskAddr from;
    from.block = state.FirstBlock(segment) + block;
    from.device = deviceIndex;
    from.valid = 1;
    from.flags = kRecordInline;
    RecordHeader header;
    std::string key;
    int rc = ReadHeader(from, header, key);
    auto drop = [&] {
        MarkDead(state, segment, block, static_cast<uint32_t>(RecordBlocks(header.keyLength, header.length)));
    };
    if (rc == kDiskCorrupt) {
        // Unreadable since it was written: the engine's reads of it fail the same way.
        KIV_SVC_LOG(KIV_LOG_ERROR, "Drop corrupt record in compaction, path:" << state.device->Path()
                                                                              << ", block:" << from.block << ".");
        std::lock_guard<std::mutex> guard(mLock);
        state.segments[segment].SetLive(block, false); // its size is unknown: the wipe settles the count
        return kDiskOk;
    }
    if (rc != kDiskOk) {
        return rc;
    }
    RecordMeta meta = MetaOf(header, key);
    DiskAddr to;
    if (header.type != kRecordObject) {
        if (header.target < minEpoch) {
            drop(); // every record it removes is gone from the devices
            return kDiskOk;
        }
        rc = WriteRecord(static_cast<RecordType>(header.type), meta, nullptr, 0, header.target, true, to,
                         meta.sequence);
        if (rc == kDiskOk) {
            drop();
        }
        return rc;
    }
    from.flags = header.flags;
    from.length = static_cast<uint32_t>(header.length);
    from.crc = header.dataCrc;
    std::vector<unsigned char> data(header.length);
    uint64_t readLength = 0;
    rc = Read(from, 0, header.length, data.data(), readLength);
    if (rc == kDiskCorrupt) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Drop corrupt record in compaction, path:" << state.device->Path()
                                                                              << ", block:" << from.block << ".");
        drop();
        return kDiskOk;
    }
    if (rc != kDiskOk) {
        return rc;
    }
    rc = WriteRecord(kRecordObject, meta, data.data(), header.length, 0, true, to, meta.sequence);
    if (rc != kDiskOk) {
        return rc;
    }
    bool stillLive = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        stillLive = state.segments[segment].IsLive(block);
    }
    // Outside the store lock: the engine takes its own locks, and calls Remove under them.
    if (!stillLive || !fn(meta, from, to)) {
        RecordHeader copy = header;
        copy.sequence = meta.sequence;
        rc = RemoveRecord(to, copy, key);
        if (rc != kDiskOk && rc != kDiskNotFound) {
            return rc;
        }
    }
    drop();
    return kDiskOk;
}

} // namespace tarn::kiv::disk
