// The disk tier's room: the goal its live data is held at, compaction, and
// the report of a disk full of live data.
#include <algorithm>

#include "capacity_math.h"
#include "disk_tier.h"
#include "kiv_client_log.h"
#include "kiv_disk_format.h"

namespace tarn::kiv::engine {
namespace {

constexpr double kNearlyEmpty = 0.1;  // live share of a segment that compaction frees first

// Bytes of the store's largest segment: its largest object, the segment
// header and the record header.
uint64_t SegmentBytes(const disk::DiskStore& store)
{
    return store.MaxObjectSize() + 2 * disk::kBlockSize;
}

}  // namespace

uint64_t DiskTier::Goal() const
{
    disk::DiskStore* store = Store();
    const disk::DiskSpace space = store->Space();
    // Held back: the two segments appends leave free for compaction, each
    // device's open segment, and one more for tombstones and the ends of
    // segments that a record did not fit. A goal above that is never reached
    // by dropping: appends stop first, and so would clean eviction, whose
    // tombstones need room too.
    const uint64_t heldBack = (3 + store->DevicePaths().size()) * SegmentBytes(*store);
    const uint64_t roomy = space.capacity > heldBack ? space.capacity - heldBack : 0;
    return std::min(PercentOf(space.capacity, mOptions.diskEvictLevel()), roomy);
}

void DiskTier::CompactWhenDue()
{
    if (CompactionDue(false)) {
        Exclusive([this] { return CompactIfNeeded(false); });
    }
}

bool DiskTier::CompactionDue(bool force) const
{
    disk::DiskStore* store = Store();
    if (store == nullptr) {
        return false;
    }
    const disk::DiskSpace space = store->Space();
    // Only dead bytes can be reclaimed: acknowledged data is never dropped.
    if (space.used <= space.live) {
        return false;
    }
    // Room asked for: any dead record may be worth moving a segment for
    // (Compact takes only segments that are dead enough).
    return force || (space.used > Goal() && space.used - space.live >= mOptions.segmentSize);
}

uint64_t DiskTier::CompactIfNeeded(bool force)
{
    disk::DiskStore* store = Store();
    if (!CompactionDue(force)) {
        return 0;
    }
    const auto compact = [&](uint32_t segments, double maxLiveRatio) {
        uint64_t reclaimed = 0;
        const int result = store->Compact(mHooks.relocate, segments, maxLiveRatio, reclaimed);
        if (result != disk::kDiskOk && result != disk::kDiskNoSpace) {
            KIV_CLIENT_LOG(KIV_LOG_WARN, "Disk compaction failed: " << disk::DiskResultText(result));
        }
        return reclaimed;
    };
    // Segments that clean eviction or deletes all but emptied first: they are
    // freed for almost nothing, while a fuller one costs a copy of what lives
    // there (and with the write-back, much of that would soon leave anyway).
    uint64_t reclaimed = compact(8, kNearlyEmpty);
    if (reclaimed == 0) {
        reclaimed = compact(8, force ? 0.95 : 0.5);
    }
    // Only the segment kept for compaction is left: tombstones cannot be
    // written, so no clean object can leave and no segment gets emptier.
    // Moving the emptiest one with a dead record gives tombstones room again.
    if (force && reclaimed == 0 && store->Space().free <= SegmentBytes(*store)) {
        reclaimed = compact(1, 0.99);
    }
    return reclaimed;
}

void DiskTier::NoteRoom()
{
    if (!mFullReported.load(std::memory_order_relaxed)) {
        return;
    }
    // Clean eviction holds live data at its goal while puts press on; the
    // episode is over once a segment's worth below it is free again.
    const disk::DiskSpace space = Store()->Space();
    if (space.live + SegmentBytes(*Store()) < Goal()) {
        mFullReported.store(false);
    }
}

void DiskTier::ReportFull()
{
    if (!mFullReported.exchange(true)) {
        const disk::DiskSpace space = Store()->Space();
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Disk tier full of live data ("
                                         << space.live << " of " << space.capacity << " bytes live): "
                                         << (mWaitsForWriteBack ? "puts wait for the write-back"
                                                                : "puts are refused until "
                                                                  "objects are deleted"));
    }
}

}  // namespace tarn::kiv::engine
