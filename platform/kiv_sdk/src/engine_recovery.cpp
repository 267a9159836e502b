// Recovery: the records that the disk tier finds at start, or on a disk
// added at run time, become index entries; the newest record of a key wins,
// and the records of destroyed caches are removed.
#include <set>
#include <unordered_map>

#include "engine.h"
#include "kiv_client_log.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {

DiskTier::IndexHooks Engine::DiskHooks()
{
    DiskTier::IndexHooks hooks;
    hooks.recover = [this](disk::DiskStore& store, const DiskTier::IndexHooks::RecordSource& source,
                           bool intoLiveIndex) { return RecoverObjects(store, source, intoLiveIndex); };
    hooks.install = [this](DiskTier::PutRecord& put, const disk::DiskAddr& addr) {
        return InstallPersisted(static_cast<PutRequest&>(put), addr);
    };
    hooks.relocate = [this](const disk::RecordMeta& meta, const disk::DiskAddr& from, const disk::DiskAddr& to) {
        return Relocate(meta, from, to);
    };
    return hooks;
}

// What one recovery scan found so far.
struct Engine::RecoveryScan {
    bool intoLiveIndex;
    std::set<uint32_t> dropped;  // tenants whose records are stale (destroyed caches)
    // The newest record of a key wins; the others are released afterwards,
    // outside the store's scan (the winner outdates them: no tombstone). At
    // start every key comes once (the store resolved them, or the checkpoint
    // lists them), so only a disk added to a running engine needs the sequences.
    std::unordered_map<IndexEntry*, uint64_t> sequences;
    std::vector<std::pair<disk::DiskAddr, disk::RecordMeta>> stale;
    std::set<uint32_t> destroyed;
    std::set<uint32_t> rebuilt;
    uint64_t newestStamp = 0;
    std::shared_ptr<Cache> cache;  // of the last record
    size_t recovered = 0;
};

int Engine::RecoverObjects(disk::DiskStore& store, const DiskTier::IndexHooks::RecordSource& source, bool intoLiveIndex)
{
    RecoveryScan scan{intoLiveIndex, {}, {}, {}, {}, {}, 0, nullptr, 0};
    {
        // Records of destroyed caches, as the catalogues recorded them.
        std::lock_guard<std::mutex> catalogue(mCatalogueLock);
        scan.dropped = mStaleRecords;
        for (const auto& [tenant, pending] : mPendingRemovals) {
            scan.dropped.insert(tenant);
        }
    }
    const int result = source(
        [&](const disk::RecordMeta& meta, const disk::DiskAddr& addr) { RecoverRecord(scan, meta, addr); });
    FinishRecovery(store, scan);
    return result;
}

Cache& Engine::CacheOfRecord(RecoveryScan& scan, uint32_t tenant)
{
    if (!scan.cache || scan.cache->Tenant() != tenant) {
        scan.cache = FindCache(tenant);
    }
    if (!scan.cache) {
        // In no catalogue (none yet, or a damaged one): the cache comes
        // back from its objects, with attributes 0.
        std::unique_lock<std::shared_mutex> guard(mCachesLock);
        scan.cache = mCaches.emplace(tenant, std::make_shared<Cache>(tenant, KivCacheAttr{0, 0}, NewIncarnation()))
                         .first->second;
        scan.rebuilt.insert(tenant);
    }
    return *scan.cache;
}

void Engine::RecoverRecord(RecoveryScan& scan, const disk::RecordMeta& meta, const disk::DiskAddr& addr)
{
    if (meta.key.empty() || meta.key.size() > KIV_MAX_KEY_LEN || meta.partition >= mOptions.ptsCount) {
        scan.stale.emplace_back(addr, meta);
        return;
    }
    if (scan.dropped.count(meta.tenant) != 0) {
        scan.destroyed.insert(meta.tenant);
        scan.stale.emplace_back(addr, meta);
        return;
    }
    const uint64_t hash = HashKey(meta.partition, meta.key);
    Cache::Shard& shard = CacheOfRecord(scan, meta.tenant).ShardOf(hash);
    std::lock_guard<std::mutex> guard(shard.lock);
    IndexEntry* entry = shard.index.Find(meta.partition, meta.key, hash);
    if (entry == nullptr) {
        entry = IndexEntry::Create(meta.partition, meta.key);
        if (entry == nullptr || !shard.index.Insert(entry, hash)) {
            IndexEntry::Destroy(entry);
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Out of memory while recovering key " << meta.key);
            return;
        }
    } else {
        // An entry that this scan did not make (a live object, when a
        // device is added to a running engine) or a newer record wins.
        auto known = scan.sequences.find(entry);
        if (known == scan.sequences.end() || known->second >= meta.sequence) {
            scan.stale.emplace_back(addr, meta);
            return;
        }
        scan.stale.emplace_back(entry->Disk(), meta);
    }
    entry->SetDisk(addr);
    entry->putTime = SecondsOfStamp(meta.putTime);
    scan.newestStamp = std::max(scan.newestStamp, StampOfRecorded(meta.putTime));
    if (scan.intoLiveIndex) {
        scan.sequences[entry] = meta.sequence;
    }
    ++scan.recovered;
}

void Engine::FinishRecovery(disk::DiskStore& store, const RecoveryScan& scan)
{
    // Changes after a restart stay newer than what it recovered, also when
    // the clock went back meanwhile.
    StampsAbove(scan.newestStamp);
    for (uint32_t tenant : scan.rebuilt) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Cache " << tenant
                                              << " is in no catalogue: rebuilt from its records, with "
                                                 "affinity 0 and strategy 0");
    }
    for (uint32_t tenant : scan.destroyed) {
        const int removed = store.RemoveTenant(tenant);
        KIV_CLIENT_LOG(removed == disk::kDiskOk ? KIV_LOG_INFO : KIV_LOG_ERROR,
                       "Removal of destroyed cache " << tenant << " finished: " << disk::DiskResultText(removed));
    }
    for (const auto& [addr, meta] : scan.stale) {
        store.Release(addr, disk::RecordKey{meta.tenant, meta.partition, meta.key});
    }
    KIV_CLIENT_LOG(KIV_LOG_INFO,
                   "Recovered " << scan.recovered << " objects, " << scan.stale.size() << " stale records");
}

}  // namespace tarn::kiv::engine
