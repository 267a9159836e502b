// With an under-file-system the disk tier is a cache too: objects whose copy
// in the store is current (clean) are dropped from the disk as its water
// level asks, oldest put first. A dirty object is never dropped; a put that
// finds the disk full of dirty data waits for the flusher.
//
// Dropping writes a tombstone per object, and only compaction turns the
// dropped records into free segments. Both need room, so the goal keeps the
// disk's live data below what appends can fill (DiskTier::Goal), objects leave a
// segment at a time (whole segments empty, and compaction has little to
// move), and with the last free segment reached compaction moves
// the emptiest segment so that tombstones have room again.
#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "under_fs_tier.h"

#include "capacity_math.h"
#include "kiv_client_log.h"
#include "kiv_disk_format.h"

namespace tarn::kiv::engine {
namespace {

// Clean objects looked at per pass: bounds the memory and time of a pass.
constexpr size_t kMaxCandidates = 1u << 16;
constexpr auto kRoomPoll = std::chrono::milliseconds(50);

}  // namespace

uint64_t UnderFsTier::DropCleanFromDisk(uint64_t goalLive)
{
    disk::DiskStore* store = mDisk.Store();
    if (store == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> onePass(mCleanDropLock);
    const uint64_t live = store->Space().live;
    // Nothing was clean at the last pass and nothing was written back since:
    // no need to look through the index again.
    const uint64_t flushed = mWriteBack->Totals().flushedObjects;
    if (live <= goalLive || flushed == mFruitlessCleanScan.load()) {
        return 0;
    }
    struct Candidate {
        bool segmentDirty;        // its segment holds an object not yet written back
        uint32_t segmentPutTime;  // the oldest put time of its segment's candidates
        uint64_t segment;
        uint32_t block;
        uint32_t tenant;
        uint16_t partition;
        std::string key;
        uint64_t size;
    };
    // Per segment: whether it holds a dirty object, and its oldest clean put.
    struct SegmentOrder {
        bool dirty = false;
        uint32_t oldestPut = UINT32_MAX;
    };
    std::vector<Candidate> candidates;
    std::unordered_map<uint64_t, SegmentOrder> segments;
    mHost.VisitObjects([&](const Cache& cache, const IndexEntry& entry) {
        const disk::DiskAddr addr = entry.InMemory() ? entry.Mem()->diskAddr : entry.Disk();
        if (addr.valid == 0 || candidates.size() >= kMaxCandidates) {
            return;
        }
        WriteBack::ObjectId id{cache.Tenant(), entry.partition, std::string(entry.Key())};
        const uint64_t segment = store->SegmentOf(addr);
        SegmentOrder& order = segments[segment];
        if (mWriteBack->IsDirty(id)) {
            order.dirty = true;
        } else {
            order.oldestPut = std::min(order.oldestPut, entry.putTime);
            candidates.push_back(
                Candidate{false, 0, segment, addr.block, id.tenant, id.partition, std::move(id.key), addr.length});
        }
    });
    mFruitlessCleanScan.store(candidates.empty() ? flushed : UINT64_MAX);
    // Whole segments leave, the one with the oldest put first, and those that
    // hold nothing dirty before all others: a segment whose objects all left
    // is freed without moving a record, while dropping just the oldest objects
    // spreads the holes over segments that compaction must then copy, dirty
    // objects included (most of the disk's writes, with a stream ten times its
    // size).
    for (Candidate& candidate : candidates) {
        const SegmentOrder& order = segments[candidate.segment];
        candidate.segmentDirty = order.dirty;
        candidate.segmentPutTime = order.oldestPut;
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.segmentDirty, a.segmentPutTime, a.segment, a.block) <
               std::tie(b.segmentDirty, b.segmentPutTime, b.segment, b.block);
    });
    uint64_t dropped = 0;
    for (size_t i = 0; i < candidates.size() && !mStopping.load(); ++i) {
        const Candidate& candidate = candidates[i];
        const bool segmentStarts = i == 0 || candidates[i - 1].segment != candidate.segment;
        if (segmentStarts && dropped >= live - goalLive) {
            break;
        }
        std::shared_ptr<Cache> cache = mHost.CacheOf(candidate.tenant);
        if (!cache) {
            continue;
        }
        Target target{cache.get(), candidate.partition, candidate.key, HashKey(candidate.partition, candidate.key)};
        if (mHost.DeleteObject(target, true) == KIV_OK) {
            dropped += candidate.size;
        }
    }
    return dropped;
}

bool UnderFsTier::MakeRoomForPut(uint64_t length)
{
    const uint64_t live = mDisk.Store()->Space().live;
    // Under the goal, and room for this object and the next at least.
    const uint64_t room = 2 * (length + 2 * disk::kBlockSize);
    const uint64_t dropped = DropCleanFromDisk(std::min(mDisk.Goal(), live > room ? live - room : 0));
    mDisk.MakeRoom();
    return dropped != 0;
}

int UnderFsTier::PutWhenRoom(uint64_t length, const std::function<int()>& retry)
{
    // Progress (clean objects dropped, or objects written back) restarts
    // the time-out; compaction alone is no progress: a segment it frees may
    // have cost as much room as it gives (the unused ends of segments count
    // as reclaimable).
    auto deadline = std::chrono::steady_clock::now() + mOptions.underFs.ioTimeout;
    uint64_t flushed = mWriteBack->Totals().flushedObjects;
    while (std::chrono::steady_clock::now() < deadline) {
        bool madeRoom = false;
        {
            // The others wait here and then try the room made first: a
            // pass looks through the whole index.
            const uint64_t seen = mPutRoomPasses.load();
            std::lock_guard<std::mutex> guard(mPutRoomLock);
            madeRoom = mPutRoomPasses.load() != seen;
            if (!madeRoom && MakeRoomForPut(length)) {
                madeRoom = true;
                ++mPutRoomPasses;
            }
        }
        const int result = retry();
        if (result != KIV_ERR_NO_SPACE) {
            return result;
        }
        if (madeRoom) {
            deadline = std::chrono::steady_clock::now() + mOptions.underFs.ioTimeout;
            continue;
        }
        mWriteBack->WaitForProgress(std::chrono::steady_clock::now() + kRoomPoll);
        const uint64_t nowFlushed = mWriteBack->Totals().flushedObjects;
        if (nowFlushed != flushed) {
            flushed = nowFlushed;
            deadline = std::chrono::steady_clock::now() + mOptions.underFs.ioTimeout;
        }
    }
    ReportPutRefused();
    return KIV_ERR_NO_SPACE;
}

void UnderFsTier::ReportPutRefused()
{
    const WriteBack::Figures backlog = mWriteBack->Totals();
    const disk::DiskSpace space = mDisk.Store()->Space();
    const int64_t seconds = mOptions.underFs.ioTimeout.count() / 1000;
    if (backlog.dirtyObjects != 0) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Put refused: the cluster took no write-back for "
                                          << seconds << " s and the disk tier is full (" << backlog.dirtyObjects
                                          << " objects, " << backlog.dirtyBytes << " bytes wait to be written back)");
    } else {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Put refused: the disk tier made no room for "
                                          << seconds << " s although the cluster holds everything (" << space.live
                                          << " of " << space.capacity << " bytes live); dropping or compaction failed");
    }
}

}  // namespace tarn::kiv::engine
