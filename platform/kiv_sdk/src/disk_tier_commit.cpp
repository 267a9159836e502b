// Group commit: every put is written to the disk log before it is
// acknowledged, grouped with the puts of other threads into one batched
// append, and installed in the index in the order of its record.
#include <algorithm>

#include "disk_tier.h"
#include "result_codes.h"

namespace tarn::kiv::engine {
namespace {

// Rounds of "make room, then append once more" for puts the disk refused.
constexpr int kMaxRoomRounds = 64;

}  // namespace

void DiskTier::Commit(PutRecord& put)
{
    mCommits.Submit(put, [this](std::span<PutRecord*> batch, PutCommits::Turns& turns) { CommitBatch(batch, turns); });
}

void DiskTier::CommitBatch(std::span<PutRecord*> batch, PutCommits::Turns& turns)
{
    disk::DiskStore* store = Store();
    std::vector<disk::AppendItem> items(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const PutRecord& put = *batch[i];
        disk::AppendItem& item = items[i];
        item.meta.tenant = put.key.tenant;
        item.meta.partition = put.key.partition;
        item.meta.key.assign(put.key.key);
        item.meta.putTime = put.stamp;
        item.data = put.data;
        item.length = put.length;
        item.crc = put.crc;
    }
    disk::AppendPlan plan;
    turns.Reserve([&] { store->ReserveAppend(items, plan); });
    store->WriteAppend(plan);
    SyncCommitted(items);
    turns.Install([&] { InstallAppended(batch, items); });
    NoteRoom();
    // What the disk refused: once more after making room (full), or on
    // another device (a failed device takes no more appends).
    std::vector<PutRecord*> refused;
    bool full = false;
    bool retried = false;
    bool refusedForGood = false;  // a put ends refused: no room after its last round
    for (size_t i = 0; i < batch.size(); ++i) {
        PutRecord& put = *batch[i];
        const int result = items[i].result;
        if ((result == disk::kDiskNoSpace || (result == disk::kDiskIoError && put.rounds == 0)) &&
            put.rounds + 1 < kMaxRoomRounds) {
            refused.push_back(&put);
            full = full || result == disk::kDiskNoSpace;
            retried = retried || put.rounds > 0;
        } else if (result == disk::kDiskNoSpace) {
            refusedForGood = true;
        }
    }
    if (refusedForGood) {
        ReportFull();
    }
    if (refused.empty()) {
        return;
    }
    turns.Leave();
    if (full && MakeRoom() == 0 && retried) {
        ReportFull();
        return;
    }
    for (PutRecord* put : refused) {
        ++put->rounds;
        turns.Again(put);
    }
}

void DiskTier::SyncCommitted(std::vector<disk::AppendItem>& items)
{
    const bool any = std::any_of(items.begin(), items.end(),
                                 [](const auto& item) { return item.result == disk::kDiskOk; });
    if (!mOptions.syncCommits || !any) {
        return;
    }
    const int synced = Store()->Sync();
    if (synced == disk::kDiskOk) {
        return;
    }
    for (auto& item : items) {
        if (item.result == disk::kDiskOk) {
            Store()->Release(item.addr, disk::RecordKey{item.meta.tenant, item.meta.partition, item.meta.key});
            item.result = synced;
        }
    }
}

void DiskTier::InstallAppended(std::span<PutRecord*> batch, const std::vector<disk::AppendItem>& items)
{
    // Installed in the order of their records: the index then names, for every
    // key, the record that a restart would find.
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return items[a].meta.sequence < items[b].meta.sequence; });
    for (size_t i : order) {
        PutRecord& put = *batch[i];
        const disk::AppendItem& item = items[i];
        if (item.result != disk::kDiskOk) {
            put.result = FromDiskResult(item.result);
            continue;
        }
        put.result = mHooks.install(put, item.addr);
        if (put.result != KIV_OK) {
            // Not acknowledged: the record must not come back after a restart.
            Store()->Remove(item.addr);
        }
    }
}

}  // namespace tarn::kiv::engine
