/*
 * Runs one cache engine: a locked data directory, the per-tenant caches, the disk tier, an
 * optional under-file-system tier with its write-back, and cluster membership. Start builds these
 * in a fixed order: sanitise options, lock the directory, connect the under-file-system, load the
 * catalogue, open the disks, settle pending destroys, publish, join the cluster, then start
 * write-back and the evictor thread. The destructor undoes them in near reverse order. Caches live
 * in mCaches under mCachesLock; catalogue changes also hold mCatalogueLock, always taken before
 * mCachesLock. Create and destroy keep the local and shared catalogues in agreement and roll back
 * the in-memory map when either cannot be written.
 */
#include "engine.h"

#include "kiv_file_util.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "kiv_client_log.h"
#include "result_codes.h"
#include "version_stamp.h"
#include "zentra.h"

namespace tarn::kiv::engine {
namespace {

// Canonical form of a disk path; the path itself when it cannot be resolved.
std::string CanonicalDiskPath(std::string path)
{
    // The path is taken by value, so canonicalising it in place leaves the caller's string as it
    // was.
    FileUtil::CanonicalizePath(path);
    return path;
}

}  // namespace

// mDisk is built from the member copies mOptions and mDataDir, not the arguments, so those members
// must be initialised before it. Its last argument says whether an under-file-system type other
// than "none" is configured.
Engine::Engine(const EngineOptions& options, DataDirectory dataDir)
    : mDataDir(std::move(dataDir)), mOptions(options),
      mDisk(mOptions, mDataDir, DiskHooks(), mOptions.underFs.type != "none"),
      mCluster(options.ptsCount, options.nodeIp, options.nodePort, options.cluster.enabled)
{
}

// engine is set only on success. Any return after the engine is built destroys it, and its
// destructor runs with mStarted still false, so the catalogue it found is not rewritten.
int Engine::Start(EngineOptions options, std::unique_ptr<Engine>& engine)
{
    const OptionsReview review = SanitiseEngineOptions(options);
    for (const std::string& correction : review.corrected) {
        KIV_CLIENT_LOG(KIV_LOG_DEBUG, "Setting corrected: " << correction);
    }
    // A refused setting stops the start before the data directory is touched; corrected ones are
    // only logged.
    if (!review.refused.empty()) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, review.refused);
        return KIV_ERR_INVALID_ARG;
    }
    // Locked before an engine exists: a refused one would write its (empty)
    // catalogue into the directory as it goes.
    DataDirectory dataDir;
    if (const int locked = dataDir.Open(options.dataDir, options.syncCommits); locked != KIV_OK) {
        return locked;
    }
    // From here on the locked directory belongs to the engine and is released by its destructor.
    std::unique_ptr<Engine> created(new (std::nothrow) Engine(options, std::move(dataDir)));
    if (!created) {
        return KIV_ERR_NO_MEMORY;
    }
    std::unique_ptr<UnderFs> connection;
    const int connected = OpenUnderFs(options.underFs, connection);
    if (connected != KIV_OK) {
        return connected;
    }
    // An OK result with no connection means no under-file-system is in use, and mUnderFs stays
    // null.
    if (connection) {
        Engine& made = *created;
        // The engine itself serves as the tier's host. The tier and the cluster it counts writes
        // into both live in the engine.
        UnderFsTier::Host& host = made;
        // A partition's flow is its write-back stream: objects and bytes written to the store.
        made.mUnderFs = std::make_unique<UnderFsTier>(
            std::move(connection), made.mOptions, host, made.mMemory, made.mDisk, made.mDataDir,
            [&cluster = made.mCluster](uint16_t partition, uint64_t bytes) { cluster.CountWrite(partition, bytes); },
            made.mStopping);
    }
    // The catalogue is loaded before the disks are opened, so the pending removals it lists are
    // known when recovery's records arrive.
    created->LoadCatalogue();
    const std::vector<std::string> disks = created->DiskPaths();
    if (!disks.empty()) {
        // With no disk path there is no store; Store() stays null, and the destructor and upgrade
        // checks allow for that.
        if (const int opened = created->mDisk.Open(disks); opened != KIV_OK) {
            return opened;
        }
    }
    {
        std::lock_guard<std::mutex> catalogue(created->mCatalogueLock);
        // Needs the opened store to write tenant tombstones. Only then are removals finished and
        // the result saved locally and published.
        created->DropDestroyedRecords();
        created->FinishRemovals();
        created->SaveLocalCatalogue();
        created->PublishCatalogue();
    }
    created->mCluster.Publish(created->mDisk.DiskCount());  // before the flusher, which counts in the flows
    if (options.cluster.enabled) {
        const ClusterNode::Self self{options.nodeIp, options.nodePort, created->mDisk.DiskCount()};
        // A failed join returns; the engine, not yet started, is destroyed with it.
        if (const int joined = ClusterNode::Join(created->mOptions, self, created->mCluster, created->mClusterNode);
            joined != KIV_OK) {
            return joined;
        }
    }
    if (created->mUnderFs) {
        created->mUnderFs->StartWriteBack();
    }
    zentra::ZentraSetEnable(options.traceEnable);
    // Started last. It gets a raw pointer, which stays valid because the destructor joins the
    // thread before tearing down what it uses.
    created->mEvictor = std::thread([raw = created.get()] { raw->EvictorLoop(); });
    KIV_CLIENT_LOG(KIV_LOG_INFO, "Engine started, write cache "
                                     << created->mMemory.Capacity(CopyKind::kWrite) << " bytes, read cache "
                                     << created->mMemory.Capacity(CopyKind::kRead) << " bytes, disks "
                                     << options.diskPaths.size());
    // Only an engine that got this far saves its catalogue when stopped.
    created->mStarted = true;
    engine = std::move(created);
    return KIV_OK;
}

Engine::~Engine()
{
    // Loads stop first; what the under-file-system tier has queued is then admitted to disk while
    // the disk is still open.
    mLoads.Stop();
    if (mUnderFs) {
        mUnderFs->AdmitQueuedToDisk();  // what was fetched stays local across a stop
    }
    {
        // mStopping is set under mEvictLock, so an evictor between checking it and waiting on
        // mEvictWake cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(mEvictLock);
        mStopping = true;
    }
    mEvictWake.notify_all();
    if (mEvictor.joinable()) {
        mEvictor.join();
    }
    // Write-back stops only after the evictor has been joined.
    if (mUnderFs) {
        mUnderFs->Stop();
    }
    if (mDisk.Store() != nullptr) {
        FlushMemoryOnly(nullptr);
    }
    if (mStarted) {
        // A start that failed leaves the catalogue it found.
        std::lock_guard<std::mutex> catalogue(mCatalogueLock);
        SaveLocalCatalogue();
    }
    WriteCheckpoint();
    // The caches are moved out under the lock and dropped outside it. With false, no tombstone is
    // written, so their records stay on disk for the next start.
    std::vector<std::shared_ptr<Cache>> caches;
    {
        std::unique_lock<std::shared_mutex> guard(mCachesLock);
        for (auto& [tenant, cache] : mCaches) {
            caches.push_back(cache);
        }
        mCaches.clear();
    }
    for (const auto& cache : caches) {
        DropCacheObjects(*cache, false);
    }
    // The cluster node goes before the engine withdraws, and the disk is closed last.
    mClusterNode.reset();
    mCluster.Withdraw();
    mDisk.Close();
    KIV_CLIENT_LOG(KIV_LOG_INFO, "Engine stopped");
}

std::shared_ptr<Cache> Engine::FindCache(uint64_t tenant)
{
    // Cache ids are 32-bit. A larger id such as 2^32 + 5 finds nothing instead of being truncated
    // onto cache 5.
    if (tenant > UINT32_MAX) {
        return nullptr;
    }
    // The returned shared_ptr keeps the cache alive even if it is destroyed meanwhile.
    std::shared_lock<std::shared_mutex> guard(mCachesLock);
    auto it = mCaches.find(static_cast<uint32_t>(tenant));
    return it == mCaches.end() ? nullptr : it->second;
}

int Engine::CreateCache(uint32_t tenant, KivCacheAttr attr)
{
    std::lock_guard<std::mutex> catalogue(mCatalogueLock);
    // A new cache must not find the objects of a destroyed one of its name.
    FinishRemovals();
    // A tenant whose earlier destroy could not be finished cannot be created again yet.
    if (mPendingRemovals.count(tenant) != 0) {
        return KIV_ERR_IO;
    }
    std::shared_ptr<Cache> cache;
    {
        std::unique_lock<std::shared_mutex> guard(mCachesLock);
        if (mCaches.count(tenant) != 0) {
            return KIV_ERR_EXISTS;
        }
        try {
            cache = std::make_shared<Cache>(tenant, attr, NewIncarnation());
        } catch (const std::bad_alloc&) {
            return KIV_ERR_NO_MEMORY;
        }
        mCaches.emplace(tenant, cache);
    }
    std::optional<CatalogueEntry> other;
    // The shared catalogue is consulted only with an under-file-system. Returning false from the
    // update leaves it unchanged when it already has a live or destroying entry.
    int result = SaveLocalCatalogue() ? KIV_OK : KIV_ERR_IO;
    if (result == KIV_OK && mUnderFs) {
        // Another node may have made a cache of this id meanwhile, or be
        // removing one.
        const CatalogueEntry mine{CatalogueEntry::State::kLive, attr.affinity, attr.strategy, cache->Incarnation()};
        result = UpdateSharedCatalogue([&](Catalogue& shared) {
            auto there = shared.entries.find(tenant);
            if (there != shared.entries.end() && there->second.state != CatalogueEntry::State::kDestroyed) {
                other = there->second;
                return false;
            }
            shared.entries[tenant] = mine;
            return true;
        });
    }
    // Success needs both catalogues written and no entry from another node.
    if (result == KIV_OK && !other) {
        return KIV_OK;
    }
    {
        // Rollback: our cache is removed. If another node's cache is live, it is adopted with its
        // attributes and incarnation so this node serves the same cache.
        std::unique_lock<std::shared_mutex> guard(mCachesLock);
        mCaches.erase(tenant);
        if (other && other->Live()) {
            mCaches.emplace(tenant, std::make_shared<Cache>(tenant, KivCacheAttr{other->affinity, other->strategy},
                                                            other->incarnation));
        }
    }
    // The local catalogue is rewritten to match the rollback; its result is not checked.
    SaveLocalCatalogue();
    if (!other) {
        return result;
    }
    KIV_CLIENT_LOG(KIV_LOG_WARN, "Cache " << tenant
                                          << (other->Live() ? " was created through another node"
                                                            : " is being destroyed through another node"));
    // A live cache elsewhere reports EXISTS; one being destroyed reports IO.
    return other->Live() ? KIV_ERR_EXISTS : KIV_ERR_IO;
}

// The cache id handed out is the tenant number itself.
int Engine::GetCache(uint32_t tenant, uint64_t* cacheId)
{
    if (cacheId == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    if (!FindCache(tenant)) {
        return KIV_ERR_NO_CACHE;
    }
    *cacheId = tenant;
    return KIV_OK;
}

int Engine::DestroyCache(uint32_t tenant)
{
    std::lock_guard<std::mutex> catalogue(mCatalogueLock);
    std::shared_ptr<Cache> cache;
    {
        // Removed from the map first, so new lookups fail while the destroy goes on.
        std::unique_lock<std::shared_mutex> guard(mCachesLock);
        auto it = mCaches.find(tenant);
        if (it == mCaches.end()) {
            return KIV_ERR_NO_CACHE;
        }
        cache = std::move(it->second);
        mCaches.erase(it);
    }
    // The catalogues' word is final: a start finishes a destroy they list
    // as destroying, and drops the records of a cache they do not list live.
    mPendingRemovals[tenant] = PendingRemoval{cache->Attr().affinity, cache->Incarnation(), true, !mUnderFs};
    // The removal is persisted locally and published before any object is dropped. If either write
    // fails, the cache and catalogue are restored and IO is returned.
    if (!SaveLocalCatalogue() || !PublishCatalogue()) {
        mPendingRemovals.erase(tenant);
        {
            std::unique_lock<std::shared_mutex> guard(mCachesLock);
            mCaches.emplace(tenant, cache);
        }
        SaveLocalCatalogue();
        return KIV_ERR_IO;
    }
    int result = DropCacheObjects(*cache, true);
    // Stays true only when the tenant tombstone failed, so DropDestroyedRecords retries it at the
    // next start.
    mPendingRemovals[tenant].localRecords = result != KIV_OK;
    if (mUnderFs) {
        mUnderFs->ForgetTenant(tenant);
    }
    // May complete the removal and erase its entry; an entry still left without its namespace
    // emptied is reported as an error.
    FinishRemovals();
    auto left = mPendingRemovals.find(tenant);
    if (left != mPendingRemovals.end() && !left->second.namespaceEmptied) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Cache " << tenant
                                               << " destroyed locally; its namespace in the "
                                                  "under-file-system is emptied later");
        result = result == KIV_OK ? KIV_ERR_IO : result;
    }
    // With a kept data directory the leftovers are finished later, so the caller sees success.
    if (result != KIV_OK && mDataDir.Kept()) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Cache " << tenant << " destroyed; what is left of it is removed later");
        return KIV_OK;
    }
    return result;
}

int Engine::DropCacheObjects(Cache& cache, bool removeFromDisk)
{
    // Set before anything is dropped: puts that wrote their record after
    // this point remove it again instead of entering the cache.
    cache.destroyed.store(true);
    disk::DiskStore* store = removeFromDisk ? mDisk.Store() : nullptr;
    int result = KIV_OK;
    if (store != nullptr) {
        // One tombstone for the whole tenant, first: its records are then
        // only dead space, released as the index lets go of them.
        int removed = store->RemoveTenant(cache.Tenant());
        // A full disk gets one retry, and only if making room reclaimed something.
        if (removed == disk::kDiskNoSpace && mDisk.MakeRoom() != 0) {
            removed = store->RemoveTenant(cache.Tenant());
        }
        if (removed != disk::kDiskOk) {
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to write the removal of cache " << cache.Tenant() << ": "
                                                                                  << disk::DiskResultText(removed));
            result = FromDiskResult(removed);
            store = nullptr;  // the records stay until a start removes them
        }
    }
    // Per shard, objects are collected under the lock and unpinned only after it is released.
    for (Cache::Shard& shard : cache.Shards()) {
        std::vector<MemObject*> objects;
        {
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.index.Drain([&](IndexEntry* entry) {
                MemObject* object = nullptr;
                disk::DiskAddr addr;
                DetachValue(cache, *entry, object, addr);
                if (object != nullptr) {
                    objects.push_back(object);
                }
                // Under the shard lock: once the entry is gone, compaction may
                // free the record's segment for reuse, and a later release
                // would mark another record dead.
                if (addr.valid != 0 && store != nullptr) {
                    store->Release(addr, disk::RecordKey{cache.Tenant(), entry->partition, entry->Key()});
                }
                // The entry is destroyed only after Release, which still reads its key.
                IndexEntry::Destroy(entry);
            });
        }
        for (MemObject* object : objects) {
            object->Unpin();
        }
    }
    return result;
}

void Engine::DropDestroyedRecords()
{
    disk::DiskStore* store = mDisk.Store();
    // A checkpoint does not list the records of a destroy whose tombstone
    // failed, but they are still on the disks: one tombstone each, whatever
    // recovery found.
    for (auto& [tenant, pending] : mPendingRemovals) {
        // With no store, or no failed tombstone, nothing is written and the flag is cleared.
        if (!pending.localRecords || store == nullptr) {
            pending.localRecords = false;
            continue;
        }
        const int result = store->RemoveTenant(tenant);
        if (result != disk::kDiskOk) {
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to write the removal of destroyed cache "
                                              << tenant << ": " << disk::DiskResultText(result));
        }
        // The flag stays set only when the tombstone failed again, so the next start retries it.
        pending.localRecords = result != disk::kDiskOk;
    }
}

std::vector<CacheInfo> Engine::ListCaches()
{
    std::vector<CacheInfo> caches;
    // A snapshot taken under the shared lock; caches made or destroyed afterwards are not
    // reflected.
    std::shared_lock<std::shared_mutex> guard(mCachesLock);
    caches.reserve(mCaches.size());
    for (const auto& [tenant, cache] : mCaches) {
        const KivCacheAttr attr = cache->Attr();
        caches.push_back(CacheInfo{tenant, attr.affinity, attr.strategy});
    }
    return caches;
}

int Engine::UpgradePrepare(uint32_t tenant)
{
    std::shared_ptr<Cache> cache = FindCache(tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    // Wakes the evictor so that dirty entries start draining.
    cache->upgrading.store(true);
    KickEvictor();
    return KIV_OK;
}

int Engine::UpgradeCheck(uint32_t tenant)
{
    std::shared_ptr<Cache> cache = FindCache(tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    if (!cache->upgrading.load()) {
        return KIV_ERR_INVALID_ARG;  // no upgrade was prepared
    }
    // OK only when no entry is dirty and the under-file-system tier has no dirty objects for the
    // tenant.
    if (cache->dirtyEntries.load() == 0) {
        if (mUnderFs && mUnderFs->DirtyObjects(tenant) != 0) {
            return KIV_ERR_BUSY;  // the flusher is still writing the cache back
        }
        return KIV_OK;
    }
    // The evictor is woken again so the next check can make progress.
    KickEvictor();
    // Objects put while there was no disk: written once a disk is there.
    return mDisk.Store() == nullptr ? KIV_ERR_NO_SPACE : KIV_ERR_BUSY;
}

int Engine::UpgradeFinish(uint32_t tenant)
{
    std::shared_ptr<Cache> cache = FindCache(tenant);
    if (!cache) {
        return KIV_ERR_NO_CACHE;
    }
    // Cleared whatever UpgradeCheck last reported.
    cache->upgrading.store(false);
    return KIV_OK;
}

int Engine::CalcLocation(uint64_t seed, ObjLocation* location) const
{
    if (location == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    // The partition is the seed modulo ptsCount: with 16 partitions, seed 35 gives partition 3.
    // The second word must stay zero for Aim to accept the location.
    location->words[0] = seed % mOptions.ptsCount;
    location->words[1] = 0;
    return KIV_OK;
}

int Engine::Locate(uint64_t tenant, const char* key, ObjLocation location, Target& target,
                   std::shared_ptr<Cache>& holder)
{
    // holder keeps the cache alive while the caller uses target.cache, a raw pointer.
    holder = FindCache(tenant);
    if (!holder) {
        return KIV_ERR_NO_CACHE;
    }
    return Aim(*holder, key, location, target);
}

int Engine::Aim(Cache& cache, const char* key, ObjLocation location, Target& target) const
{
    if (key == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    // Bounded at one past the maximum, so an overlong key reads no further and is refused. A key
    // of exactly KIV_MAX_KEY_LEN passes.
    const size_t keyLength = strnlen(key, KIV_MAX_KEY_LEN + 1);
    if (keyLength == 0 || keyLength > KIV_MAX_KEY_LEN || location.words[1] != 0 ||
        location.words[0] >= mOptions.ptsCount) {
        return KIV_ERR_INVALID_ARG;
    }
    if (mClusterNode) {
        // The cluster node can refuse a partition; its code is returned as is.
        if (const int served = mClusterNode->Serve(static_cast<uint16_t>(location.words[0])); served != KIV_OK) {
            return served;
        }
    }
    target.cache = &cache;
    target.partition = static_cast<uint16_t>(location.words[0]);
    // The key is a view of the caller's buffer and is valid only while that buffer is.
    target.key = std::string_view(key, keyLength);
    target.hash = HashKey(target.partition, target.key);
    return KIV_OK;
}

std::vector<std::string> Engine::DiskPaths() const
{
    // Configured paths come first, in order. A disk the data directory added is appended unless a
    // configured path canonicalises to it.
    std::vector<std::string> paths = mOptions.diskPaths;
    for (const std::string& added : mDataDir.AddedDisks()) {
        const bool known = std::any_of(paths.begin(), paths.end(),
                                       [&](const std::string& path) { return CanonicalDiskPath(path) == added; });
        if (!known) {
            paths.push_back(added);
        }
    }
    return paths;
}

}  // namespace tarn::kiv::engine
