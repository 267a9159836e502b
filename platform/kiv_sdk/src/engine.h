#ifndef KIV_ENGINE_H
#define KIV_ENGINE_H

// The embedded cache engine behind the SDK's C operations: caches of objects
// in memory (write cache, read cache) in front of a log-structured disk tier,
// an evictor that moves the least recently used memory objects to disk as the
// water level asks, and the statistics and cluster view the SDK reports.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache.h"
#include "catalogue.h"
#include "cluster_node.h"
#include "cluster_view.h"
#include "data_directory.h"
#include "disk_tier.h"
#include "engine_options.h"
#include "kiv_disk_store.h"
#include "kiv_sdk_api.h"
#include "kiv_sdk_host.h"
#include "load_queue.h"
#include "mem_object.h"
#include "memory_tier.h"
#include "object_target.h"
#include "under_fs_tier.h"

namespace tarn::kiv::engine {

struct Handout;

class Engine final : private UnderFsTier::Host {
public:
    // Puts the options in range (SanitiseEngineOptions), opens the disks,
    // recovers caches and objects and starts the engine threads. Returns a
    // KivResult code: KIV_ERR_INVALID_ARG for options it refuses.
    static int Start(EngineOptions options, std::unique_ptr<Engine>& engine);

    // Stops the threads, writes memory data to disk and closes the disks.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int CreateCache(uint32_t tenant, KivCacheAttr attr);
    int GetCache(uint32_t tenant, uint64_t* cacheId);
    int DestroyCache(uint32_t tenant);
    std::vector<CacheInfo> ListCaches();
    int UpgradePrepare(uint32_t tenant);
    int UpgradeCheck(uint32_t tenant);
    int UpgradeFinish(uint32_t tenant);
    int AddDisk(const char* path);

    int CalcLocation(uint64_t seed, ObjLocation* location) const;
    int Put(uint64_t tenant, const char* key, const void* data, uint64_t length, ObjLocation location);
    int Get(uint64_t tenant, const char* key, uint64_t offset, uint64_t length, ObjLocation location, void* buffer,
            uint64_t* readLength);
    int Stat(uint64_t tenant, const char* key, ObjLocation location, ObjInfo* info);
    int BatchExist(uint64_t tenant, const char* const* keys, const ObjLocation* locations, uint32_t count,
                   uint8_t* exists);
    int Load(uint64_t tenant, const char* key, uint64_t offset, uint64_t length, ObjLocation location,
             KivLoadCallback callback, void* context);
    int Delete(uint64_t tenant, const char* key, ObjLocation location);
    int ListAll(uint64_t tenant, const char* prefix, ObjInfo** objs, uint64_t* count);
    int BatchGet(uint64_t tenant, const char* const* keys, uint32_t count, const uint64_t* offsets,
                 const uint64_t* lengths, const ObjLocation* locations, void** buffers, uint64_t* readLengths,
                 int32_t* results);
    int BatchGetKeyDiskAddr(uint64_t tenant, const char* const* keys, const ObjLocation* locations, uint32_t count,
                            KeyDiskAddr* addrs);
    int ShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount);
    int ShowCacheResource(CacheResourceInfo** nodes, uint64_t* nodeCount);
    // KivProbeEngineHealth (kiv_sdk_host.h) on this engine.
    KivEngineHealth ProbeHealth();

private:
    // options sanitised; dataDir opened (locked) on options.dataDir.
    Engine(const EngineOptions& options, DataDirectory dataDir);

    // Checks key and location and finds the cache (kept alive by holder).
    int Locate(uint64_t tenant, const char* key, ObjLocation location, Target& target, std::shared_ptr<Cache>& holder);
    // Checks key and location within cache.
    int Aim(Cache& cache, const char* key, ObjLocation location, Target& target) const;
    std::shared_ptr<Cache> FindCache(uint64_t tenant);
    // Hands every object of every cache to fn(cache, entry), under the
    // entry's shard lock.
    template <typename Fn>
    void ForEachEntry(Fn&& fn)
    {
        for (const CacheInfo& info : ListCaches()) {
            std::shared_ptr<Cache> cache = FindCache(info.tenantId);
            if (!cache) {
                continue;
            }
            for (Cache::Shard& shard : cache->Shards()) {
                std::lock_guard<std::mutex> guard(shard.lock);
                shard.index.ForEach([&](const IndexEntry* entry) { fn(*cache, *entry); });
            }
        }
    }
    // This node's capacities, usage and object counts (ShowCacheResource).
    void FillLocalResources(CacheResourceInfo& info);

    // Puts (engine_put.cpp). Every put that the disk tier commits is one
    // of these: its install hook (InstallPersisted) gets it back.
    struct PutRequest : DiskTier::PutRecord {
        Target target;
        MemObject* copy = nullptr;  // the write cache's copy; null: disk only
    };
    int PutToMemory(Target& target, const void* data, uint64_t length);
    // The disk tier's install hook: the index names the put's record (and
    // the write cache's copy, if any) from now.
    int InstallPersisted(PutRequest& request, const disk::DiskAddr& addr);
    // The write cache's copy of a put's data, charged to it; null when it has
    // no room (the object then lives on disk only).
    MemObject* MakeWriteCopy(const PutRequest& request);
    // Makes entry (new or replaced) hold object or addr; releases what it held.
    int InstallEntry(Target& target, MemObject* object, const disk::DiskAddr* addr, uint64_t putTime);
    // Takes the value out of entry (under its shard lock): the memory object
    // (the caller unpins it) and the record on disk, if any.
    void DetachValue(Cache& cache, IndexEntry& entry, MemObject*& object, disk::DiskAddr& addr);

    // Deletes. With onlyClean (asked only by the under-file-system tier), a
    // dirty object stays (KIV_ERR_BUSY).
    int DeleteLocal(Target& target, bool onlyClean = false);
    // Writes the tombstone of the record at addr; removedUpTo receives the
    // last sequence it removes.
    int RemoveRecord(const disk::DiskAddr& addr, uint64_t& removedUpTo);
    // Whether entry still holds what a delete saw before its tombstone (or a
    // compaction copy of it), so that the delete takes it out of the index.
    bool StillCovered(const IndexEntry& entry, const MemObject* seen, const disk::DiskAddr& addr, uint64_t removedUpTo);

    // Finds target for a read and counts the hit: object (pinned) when it is
    // in memory, otherwise addr when it is on disk; neither when absent.
    void LookUpForRead(Target& target, MemObject*& object, disk::DiskAddr& addr);
    // Batch reads (engine_batch.cpp), in the phases of BatchGet: each item
    // served from memory or the under-file-system, or queued for the disk;
    // the queue read in windows; the disk items' results and buffers handed
    // back (false: out of memory, the batch is to be abandoned).
    struct BatchRead;
    void ServeOrQueueBatchItem(Cache& cache, BatchRead& batch, uint32_t i);
    void ReadBatchWindows(BatchRead& batch);
    bool FinishDiskItems(BatchRead& batch);
    // Reads one object range; counts the hit.
    int ReadObject(Target& target, uint64_t offset, uint64_t length, void* buffer, uint64_t& readLength);
    // Reads from disk; when compaction moved the record meanwhile, looks it
    // up again once.
    int ReadFromDisk(Target& target, disk::DiskAddr addr, uint64_t offset, uint64_t length, void* buffer,
                     uint64_t& readLength);
    // Runs a load of the queue: brings the object into the read cache when
    // it has room, or fetches it from the under-file-system. A KivResult.
    int LoadObject(const LoadQueue::Task& task);

    // Eviction and compaction (engine_evictor.cpp).
    void EvictorLoop();
    void KickEvictor() override;
    // Whether the write cache holds more than its water level allows and
    // there is a disk to leave copies on.
    bool NeedsWriteTrim() const;
    // Writes the objects of tenant held only in memory to disk, one at a
    // time under their shard's lock (nothing else writes their keys: the
    // cache refuses puts while it upgrades, and shutdown runs alone).
    void FlushMemoryOnly(const uint32_t* onlyTenant);
    static disk::RecordMeta RecordOf(const MemObject& object);
    // The memory tier's drop function (MemoryTier::DropFn): points the entry
    // that holds object (pinned by the caller, unlinked from its list) at the
    // object's record on disk, or erases it when there is none, and drops
    // both references.
    void DropCopy(MemObject* object, CopyKind kind);
    // The disk tier's relocate hook: the entry that names from names to.
    bool Relocate(const disk::RecordMeta& meta, const disk::DiskAddr& from, const disk::DiskAddr& to);

    // Index checkpoint (engine_checkpoint.cpp): at a clean stop, once
    // nothing else runs, every object on disk into the data directory.
    void WriteCheckpoint();

    // Recovery (engine_recovery.cpp), the disk tier's recover hook:
    // indexes the objects that source hands over; removes superseded records.
    // intoLiveIndex: the index holds objects already (a disk added at run time).
    DiskTier::IndexHooks DiskHooks();
    int RecoverObjects(disk::DiskStore& store, const DiskTier::IndexHooks::RecordSource& source, bool intoLiveIndex);
    // The steps of RecoverObjects: each record indexed or marked stale
    // (under its shard's lock), its cache found or rebuilt; then the stamps,
    // the removals of destroyed caches and the release of stale records.
    struct RecoveryScan;
    void RecoverRecord(RecoveryScan& scan, const disk::RecordMeta& meta, const disk::DiskAddr& addr);
    // The cache of tenant's records, kept in scan; made when no catalogue
    // knows it.
    Cache& CacheOfRecord(RecoveryScan& scan, uint32_t tenant);
    void FinishRecovery(disk::DiskStore& store, const RecoveryScan& scan);
    // Records an added disk where the next start finds it: in the data
    // directory, and beside the configuration file when there is one.
    int PersistAddedDisk(const std::string& path);
    // Catalogues (engine_catalogue.cpp): the data directory's and, with an
    // under-file-system, the shared one.
    // A damaged shared catalogue is logged and read as empty.
    int ReadSharedCatalogue(Catalogue& catalogue, uint64_t& version);
    // At start: the caches both catalogues list, the destroys to finish and
    // the tenants whose records are of a destroyed cache.
    void LoadCatalogue();
    // This node's caches and destroys.
    Catalogue LocalCatalogue();
    // False when the catalogue could not be written (and synced).
    bool SaveLocalCatalogue();
    // Reads the shared catalogue, lets change edit it (false: nothing to
    // write) and writes it unless another node wrote it meanwhile, then
    // tries again. Returns a KivResult.
    int UpdateSharedCatalogue(const std::function<bool(Catalogue&)>& change);
    // Brings this node's caches and destroys into the shared catalogue; true
    // when it holds them (or there is none).
    bool PublishCatalogue();
    // Removes what is left of destroyed caches: their namespaces in the
    // under-file-system and, once that and their local records are gone,
    // their catalogue entries. The caller holds mCatalogueLock.
    void FinishRemovals();
    // The settings' disks and those added at run time (data directory).
    std::vector<std::string> DiskPaths() const;
    // At start, once recovery ran: removes the records of the caches that a
    // catalogue lists as destroying. The caller holds mCatalogueLock.
    void DropDestroyedRecords();
    // Releases every object of cache; with removeFromDisk also its records
    // (one tenant tombstone). Returns a KivResult.
    int DropCacheObjects(Cache& cache, bool removeFromDisk);

    // The under-file-system tier's view of the engine (UnderFsTier::Host).
    std::shared_ptr<Cache> CacheOf(uint32_t tenant) override { return FindCache(tenant); }
    void VisitObjects(const std::function<void(const Cache&, const IndexEntry&)>& fn) override { ForEachEntry(fn); }
    int DeleteObject(Target& target, bool onlyClean) override { return DeleteLocal(target, onlyClean); }

    // Every file of the data directory, and its lock. Declared first, so
    // that it is released last, after the stop wrote the catalogue and the
    // checkpoint.
    DataDirectory mDataDir;
    const EngineOptions mOptions;
    bool mStarted = false;  // Start completed

    std::shared_mutex mCachesLock;
    std::map<uint32_t, std::shared_ptr<Cache>> mCaches;
    std::mutex mCatalogueLock;  // serialises catalogue writes and cache creation/removal
    // Destroyed caches with something left to remove, listed as destroying
    // in the catalogue until nothing is. Guarded by mCatalogueLock.
    struct PendingRemoval {
        uint32_t affinity = 0;
        uint64_t incarnation = 0;
        bool localRecords = true;       // records on the disks may be left
        bool namespaceEmptied = false;  // nothing left in the under-file-system
    };
    std::map<uint32_t, PendingRemoval> mPendingRemovals;
    // Tenants whose records on the disks belong to a cache destroyed through
    // another node (a cache of the id may live on as another incarnation):
    // recovery drops them, also those of a disk added later. Guarded by
    // mCatalogueLock.
    std::set<uint32_t> mStaleRecords;

    // The disk store, group commit and compaction.
    DiskTier mDisk;

    std::mutex mEvictLock;
    std::condition_variable mEvictWake;
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mEvictKicked{false};
    std::thread mEvictor;
    // The write and read caches' copies (kMemWrite and kMemRead entries);
    // its passes end once mStopping is set.
    MemoryTier mMemory{mOptions, mStopping};
    // DropCopy as the tier's passes take it, made once: a put that makes
    // room would otherwise build (and allocate) it each time.
    const MemoryTier::DropFn mDropCopy = [this](MemObject* copy, CopyKind kind) { DropCopy(copy, kind); };

    // Hits, flows and the mirror of the cluster tables.
    ClusterView mCluster;
    // This node's part in a cluster; null for a node alone. After the view
    // it shows the cluster in, so that it leaves first.
    std::unique_ptr<ClusterNode> mClusterNode;

    // The store behind the cache, its write-back, read-through, disk
    // admission and clean eviction; null for the store type "none". After
    // what it is handed, so that it goes first.
    std::unique_ptr<UnderFsTier> mUnderFs;

    // Last, so that its thread starts once the rest is in place; stopped
    // first, by the destructor, so that every accepted load completes on a
    // whole engine.
    LoadQueue mLoads{[this](const LoadQueue::Task& task) { return LoadObject(task); }};
};

}  // namespace tarn::kiv::engine

#endif
