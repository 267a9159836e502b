// The store's part of the index checkpoint: the state of every segment (live
// marks included) and the dead-record counts, saved at a clean close and
// restored at open when every device still carries the checkpoint's token.

#include <cstring>

#include "kiv_byte_codec.h"
#include "kiv_disk_store_impl.h"
#include "kiv_logger.h"

namespace tarn::kiv::disk {
namespace {

// Written first in each image; RestoreState refuses any image carrying another value.
constexpr uint32_t kImageVersion = 1;

}  // namespace

// Serialises, under the store lock, the sequence, the skipped count, and each device's format id,
// segment count, failed flag and per-segment state, then both dead-count maps. Free segments carry
// only their state byte; the others add epoch, write block, live count and the live bitmap as a
// length-prefixed byte string.
std::string DiskStoreImpl::StateImage() const
{
    std::string image;
    ByteWriter out(image);
    std::lock_guard<std::mutex> guard(mLock);
    out.Put(kImageVersion);
    out.Put(mSequence);
    out.Put(mSkipped.load());
    out.Put(mDeviceCount.load());
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        const DeviceState& d = *mDevices[i].load();
        out.Put(d.formatId);
        out.Put(static_cast<uint32_t>(d.segments.size()));
        out.Put(static_cast<uint8_t>(d.failed));
        for (const Segment& seg : d.segments) {
            out.Put(static_cast<uint8_t>(seg.state));
            if (seg.state == SegmentState::Free) {
                continue;
            }
            out.Put(seg.epoch);
            out.Put(seg.writeBlock);
            out.Put(seg.liveBlocks);
            out.PutBytes(
                std::string_view(reinterpret_cast<const char*>(seg.live.data()), seg.live.size() * sizeof(uint64_t)));
        }
    }
    out.Put(static_cast<uint64_t>(mDeadByKey.size()));
    for (const auto& [hash, count] : mDeadByKey) {
        out.Put(hash);
        out.Put(count);
    }
    out.Put(static_cast<uint64_t>(mDeadByTenant.size()));
    for (const auto& [tenant, count] : mDeadByTenant) {
        out.Put(tenant);
        out.Put(count);
    }
    return image;
}

// Returns false without touching the store when the image is truncated or has trailing bytes. It
// also refuses an image with another version or device count, or one that disagrees with a
// device's format id or segment count.
bool DiskStoreImpl::RestoreState(std::string_view image)
{
    ByteReader in(image);
    uint32_t version = 0;
    uint64_t sequence = 0;
    uint64_t skipped = 0;
    uint32_t devices = 0;
    if (!in.Get(version) || version != kImageVersion || !in.Get(sequence) || !in.Get(skipped) || !in.Get(devices) ||
        devices != mDeviceCount.load()) {
        return false;
    }
    // Parsed whole before anything is applied.
    std::vector<std::vector<Segment>> segments(devices);
    std::vector<bool> failed(devices);
    for (uint32_t i = 0; i < devices; ++i) {
        const DeviceState& d = *mDevices[i].load();
        uint64_t formatId = 0;
        uint32_t count = 0;
        uint8_t failedFlag = 0;
        if (!in.Get(formatId) || formatId != d.formatId || !in.Get(count) || count != d.segments.size() ||
            !in.Get(failedFlag)) {
            return false;
        }
        failed[i] = failedFlag != 0;
        segments[i].resize(count);
        // Bitmap words per segment, rounded up: for example, 1000 blocks need 16 words, so the
        // live bytes must be exactly 128.
        const size_t words = (d.blocksPerSegment + 63) / 64;
        for (Segment& seg : segments[i]) {
            uint8_t state = 0;
            // Any state value beyond Sealed is rejected as damage.
            if (!in.Get(state) || state > static_cast<uint8_t>(SegmentState::Sealed)) {
                return false;
            }
            // A segment open at the close takes no more appends: the next one is fresh.
            seg.state = state == static_cast<uint8_t>(SegmentState::Free) ? SegmentState::Free : SegmentState::Sealed;
            if (seg.state == SegmentState::Free) {
                continue;
            }
            std::string_view live;
            if (!in.Get(seg.epoch) || !in.Get(seg.writeBlock) || !in.Get(seg.liveBlocks) || !in.GetBytes(live) ||
                live.size() != words * sizeof(uint64_t) || seg.writeBlock > d.blocksPerSegment) {
                return false;
            }
            seg.live.resize(words);
            std::memcpy(seg.live.data(), live.data(), live.size());
        }
    }
    std::unordered_map<uint64_t, uint32_t> deadByKey;
    std::unordered_map<uint32_t, uint32_t> deadByTenant;
    uint64_t n = 0;
    if (!in.Get(n)) {
        return false;
    }
    for (uint64_t k = 0; k < n; ++k) {
        uint64_t hash = 0;
        uint32_t count = 0;
        if (!in.Get(hash) || !in.Get(count)) {
            return false;
        }
        deadByKey[hash] = count;
    }
    if (!in.Get(n)) {
        return false;
    }
    for (uint64_t k = 0; k < n; ++k) {
        uint32_t tenant = 0;
        uint32_t count = 0;
        if (!in.Get(tenant) || !in.Get(count)) {
            return false;
        }
        deadByTenant[tenant] = count;
    }
    // Trailing bytes count as damage, so an image with extra data is refused.
    if (!in.Done()) {
        return false;
    }
    // Applied under the store lock only after the whole image has parsed. Every segment is now
    // Free or Sealed, so no device has an open segment and the free list is rebuilt from the Free
    // ones.
    std::lock_guard<std::mutex> guard(mLock);
    for (uint32_t i = 0; i < devices; ++i) {
        DeviceState& d = *mDevices[i].load();
        d.segments = std::move(segments[i]);
        d.failed = failed[i];
        d.freeSegments.clear();
        d.openSegment = -1;
        for (uint32_t s = 0; s < d.segments.size(); ++s) {
            if (d.segments[s].state == SegmentState::Free) {
                d.freeSegments.push_back(s);
            }
        }
    }
    mSequence = sequence;
    mSkipped.store(skipped);
    mDeadByKey = std::move(deadByKey);
    mDeadByTenant = std::move(deadByTenant);
    return true;
}

// Writes the token into every device's super block in device order and stops at the first failure,
// so earlier devices may already carry the token when an error is returned.
int DiskStoreImpl::SealCheckpoint(uint32_t token)
{
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        const int rc = WriteToken(*mDevices[i].load(), token);
        if (rc != kDiskOk) {
            return rc;
        }
    }
    return kDiskOk;
}

// Reads block 0, checks it as a super block, sets the token, reseals it and writes it back, then
// syncs the device. A failed read or an invalid super block stops before any write.
int DiskStoreImpl::WriteToken(DeviceState& state, uint32_t token)
{
    AlignedBuffer block(kBlockSize);
    if (block.empty()) {
        return kDiskNoMemory;
    }
    // rc is checked after the copy below; on a failed read, sb holds the zeroed buffer but is
    // never used.
    int rc = RunIo(*mIo, state.device->Fd(), block.data(), kBlockSize, 0, false);
    SuperBlock sb;
    std::memcpy(&sb, block.data(), sizeof(sb));
    if (rc == kDiskOk && !SuperBlockValid(sb)) {
        rc = kDiskCorrupt;
    }
    if (rc == kDiskOk) {
        sb.checkpointToken = token;
        SealSuperBlock(sb);
        std::memcpy(block.data(), &sb, sizeof(sb));
        rc = RunIo(*mIo, state.device->Fd(), block.data(), kBlockSize, 0, true);
        // Only a successful write is synced, and the first error is the one kept.
        rc = rc == kDiskOk ? state.device->Sync() : rc;
    }
    if (rc != kDiskOk) {
        KIV_SVC_LOG(KIV_LOG_ERROR,
                    "Write of the checkpoint mark failed, path:" << state.device->Path() << ", ret:" << rc << ".");
    }
    return rc;
}

}  // namespace tarn::kiv::disk
