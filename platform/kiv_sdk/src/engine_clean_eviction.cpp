// With an under-file-system the disk tier is a cache too: objects whose copy
// in the store is current (clean) are dropped from the disk as its water
// level asks, oldest put first. A dirty object is never dropped; a put that
// finds the disk full of dirty data waits for the flusher.
#include <algorithm>

#include "capacity_math.h"
#include "engine.h"
#include "kiv_client_log.h"

namespace tarn::kiv::engine {
namespace {

// Clean objects looked at per pass: bounds the memory and time of a pass.
constexpr size_t kMaxCandidates = 1u << 16;
constexpr auto kRoomPoll = std::chrono::milliseconds(50);

}  // namespace

uint64_t Engine::DropCleanFromDisk(uint64_t goalLive)
{
    disk::DiskStore* store = Store();
    if (store == nullptr || !mWriteBack) {
        return 0;
    }
    const uint64_t live = store->Space().live;
    // Nothing was clean at the last pass and nothing was written back since:
    // no need to look through the index again.
    const uint64_t flushed = mWriteBack->Totals().flushedObjects;
    if (live <= goalLive || flushed == mFruitlessCleanScan.load()) {
        return 0;
    }
    struct Candidate {
        uint32_t putTime;
        uint32_t tenant;
        uint16_t partition;
        std::string key;
        uint64_t size;
    };
    std::vector<Candidate> candidates;
    ForEachEntry([&](const Cache& cache, const IndexEntry& entry) {
        const disk::DiskAddr addr = entry.InMemory() ? entry.Mem()->diskAddr : entry.Disk();
        if (addr.valid == 0 || candidates.size() >= kMaxCandidates) {
            return;
        }
        WriteBack::ObjectId id{cache.Tenant(), entry.partition, std::string(entry.Key())};
        if (!mWriteBack->IsDirty(id)) {
            candidates.push_back(Candidate{entry.putTime, id.tenant, id.partition, std::move(id.key), addr.length});
        }
    });
    mFruitlessCleanScan.store(candidates.empty() ? flushed : UINT64_MAX);
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.putTime < b.putTime; });
    uint64_t dropped = 0;
    for (const Candidate& candidate : candidates) {
        if (dropped >= live - goalLive || mStopping.load()) {
            break;
        }
        std::shared_ptr<Cache> cache = FindCache(candidate.tenant);
        if (!cache) {
            continue;
        }
        Target target{cache.get(), candidate.partition, candidate.key, HashKey(candidate.partition, candidate.key)};
        if (DeleteLocal(target, true) == KIV_OK) {
            dropped += candidate.size;
        }
    }
    return dropped;
}

int Engine::PutWhenRoom(PutRequest& request)
{
    // Progress (clean objects dropped, or objects written back) restarts the
    // time-out; compaction alone is no progress: it only moves live data.
    auto deadline = std::chrono::steady_clock::now() + mOptions.underFs.ioTimeout;
    uint64_t flushed = mWriteBack->Totals().flushedObjects;
    while (std::chrono::steady_clock::now() < deadline) {
        disk::DiskStore* store = Store();
        const uint64_t capacity = store->Space().capacity;
        const uint64_t goal = PercentOf(capacity, mOptions.diskEvictLevel());
        const uint64_t live = store->Space().live;
        // Below the water level, or room for this object at least.
        const uint64_t target = std::min(goal, live > request.length * 2 ? live - request.length * 2 : 0);
        const bool madeRoom = DropCleanFromDisk(target) != 0;
        if (madeRoom) {
            MakeDiskRoom();
        }
        request.result = KIV_OK;
        mCommits.Submit(request,
                        [this](std::span<PutRequest*> batch, PutCommits::Turns& turns) { CommitPuts(batch, turns); });
        if (request.result != KIV_ERR_NO_SPACE) {
            return request.result;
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
    KIV_CLIENT_LOG(KIV_LOG_ERROR, "Put refused: the disk tier holds only dirty data and the write-back made no "
                                  "progress for "
                                      << mOptions.underFs.ioTimeout.count() / 1000 << " s");
    return KIV_ERR_NO_SPACE;
}

}  // namespace tarn::kiv::engine
