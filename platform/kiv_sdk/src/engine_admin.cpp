// This node's figures for the reports, the health probe, and disks added
// while the engine runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "capacity_math.h"
#include "engine.h"
#include "kiv_client_log.h"
#include "kiv_disk_survey.h"
#include "kiv_file_util.h"
#include "result_codes.h"

namespace tarn::kiv::engine {

int Engine::ShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount)
{
    return mCluster.ShowCacheHitRatio(cluster, nodes, nodeCount);
}

KivEngineHealth Engine::ProbeHealth()
{
    KivEngineHealth health;
    health.running = true;
    if (disk::DiskStore* store = mDisk.Store()) {
        for (const disk::DeviceUsage& device : store->Devices()) {
            ++health.disks;
            health.failedDisks += device.failed ? 1 : 0;
        }
    }
    if (mUnderFs) {
        // One stat, which changes nothing: any answer, absent included,
        // means the store is reachable.
        health.underFs = true;
        uint64_t size = 0;
        uint64_t stamp = 0;
        const int result = mUnderFs->Connection().Stat({0, 0, 0, "kiv.readiness-probe"}, size, stamp);
        health.underFsResult = result == KIV_ERR_NOT_FOUND ? KIV_OK : result;
    }
    return health;
}

int Engine::ShowCacheResource(CacheResourceInfo** nodes, uint64_t* nodeCount)
{
    return mCluster.ShowCacheResource([this](CacheResourceInfo& info) { FillLocalResources(info); }, nodes, nodeCount);
}

void Engine::FillLocalResources(CacheResourceInfo& info)
{
    info.rCacheMemCapacity = mMemory.Capacity(CopyKind::kRead);
    info.wCacheMemCapacity = mMemory.Capacity(CopyKind::kWrite);
    info.rCacheMemUsedSize = mMemory.Used(CopyKind::kRead);
    info.wCacheMemUsedSize = mMemory.Used(CopyKind::kWrite);
    if (disk::DiskStore* store = mDisk.Store()) {
        const disk::DiskSpace space = store->Space();
        info.rCacheDiskCapacity = ShareOf(space.capacity, mOptions.diskReadRatio, mOptions.diskWriteRatio);
        info.wCacheDiskCapacity = space.capacity - info.rCacheDiskCapacity;
        info.wCacheDiskUsedSize = space.live;
        for (const disk::DeviceUsage& device : store->Devices()) {
            ++info.diskNum;
            info.diskFailedNum += device.failed ? 1 : 0;
        }
    }
    uint64_t heldBytes = 0;
    ForEachEntry([&info, &heldBytes](const Cache&, const IndexEntry& entry) {
        ++(entry.InMemory() ? info.memObjectCount : info.diskObjectCount);
        heldBytes += entry.Size();
    });
    if (mUnderFs) {
        // Dirty objects are always held here (a deleted one counts 0 bytes),
        // so the clean bytes are the rest. The write-back's own total costs
        // one pass over the backlog instead of a look-up per held object,
        // which a metrics scrape of a million objects would pay each time.
        // A put between the two readings can make dirty pass held: clamp.
        info.underFsDirtyBytes = mUnderFs->DirtyBytes();
        info.underFsCleanBytes = heldBytes - std::min(heldBytes, info.underFsDirtyBytes);
    }
}

int Engine::AddDisk(const char* path)
{
    if (path == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    std::string canonical(path);
    if (canonical.empty() || canonical.size() > PATH_MAX) {
        return KIV_ERR_INVALID_ARG;
    }
    if (!FileUtil::CanonicalizePath(canonical)) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Disk path does not exist: " << path);
        return KIV_ERR_DISK_INVALID;
    }
    const EngineOptions::AddedDiskHooks& hooks = mOptions.addedDisks;
    if (!mDataDir.Kept() && !hooks.record) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Disk " << canonical
                                              << " not added: without a data directory or a "
                                                 "configuration file the next start would not know it");
        return KIV_ERR_INVALID_ARG;
    }
    // Recorded once the store opened (and, when blank, formatted) it, and
    // before objects can land on it, so that a refused disk leaves no trace
    // and no object is ever orphaned.
    const int result = mDisk.Add(canonical, hooks.configured,
                                 [this, &canonical] { return PersistAddedDisk(canonical) == KIV_OK; });
    if (result != KIV_OK) {
        return result;
    }
    if (hooks.taken) {
        hooks.taken(canonical);
    }
    mCluster.RefreshNodeDisks(mDisk.DiskCount());
    if (mClusterNode) {
        mClusterNode->DisksChanged(mDisk.DiskCount());
    }
    KIV_CLIENT_LOG(KIV_LOG_INFO, "Disk " << canonical << " added to the engine");
    return KIV_OK;
}

int Engine::PersistAddedDisk(const std::string& path)
{
    if (!mDataDir.RecordAddedDisk(path)) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Disk " << path << " not added: it could not be recorded in " << mDataDir.Path());
        return KIV_ERR_IO;
    }
    const EngineOptions::AddedDiskHooks& hooks = mOptions.addedDisks;
    if (hooks.record && !hooks.record(path)) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Disk " << path << " not added: it could not be recorded beside " << hooks.recordedIn);
        mDataDir.ForgetAddedDisk(path);
        return KIV_ERR_IO;
    }
    return KIV_OK;
}

}  // namespace tarn::kiv::engine
