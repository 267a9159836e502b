// Opening the disk tier: at start on the settings' and the added disks, and
// one disk at a time while the engine runs.
#include "disk_tier.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "index_checkpoint.h"
#include "kiv_client_log.h"
#include "kiv_disk_survey.h"
#include "result_codes.h"

namespace tarn::kiv::engine {

DiskTier::DiskTier(const EngineOptions& options, DataDirectory& dataDir, IndexHooks hooks, bool waitsForWriteBack)
    : mOptions(options), mDataDir(dataDir), mHooks(std::move(hooks)), mWaitsForWriteBack(waitsForWriteBack)
{
}

size_t DiskTier::DiskCount() const
{
    disk::DiskStore* store = Store();
    return store != nullptr ? store->DevicePaths().size() : 0;
}

int DiskTier::Open(const std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> guard(mOpenLock);
    if (const int unfit = RefuseUnfitDisks(paths, true); unfit != KIV_OK) {
        return unfit;
    }
    return OpenStore(paths, nullptr);
}

// The known-path check and the add both run under mOpenLock, so two Adds of one path cannot both
// pass the check.
int DiskTier::Add(const std::string& path, const std::function<bool(const std::string&)>& configured,
                  const std::function<bool()>& record)
{
    std::lock_guard<std::mutex> guard(mOpenLock);
    disk::DiskStore* store = Store();
    const std::vector<std::string> inUse = store != nullptr ? store->DevicePaths() : std::vector<std::string>();
    if ((configured && configured(path)) || std::find(inUse.begin(), inUse.end(), path) != inUse.end()) {
        return KIV_ERR_EXISTS;
    }
    // The checks of a start, so that nothing a start would refuse is
    // formatted or recorded.
    if (const int unfit = RefuseUnfitDisks({path}, false); unfit != KIV_OK) {
        return unfit;
    }
    int result = KIV_OK;
    // With no store yet, the disk opens a new store with record as its accept. Otherwise it joins
    // the live store through the recover hook with intoLiveIndex true, and a false record becomes
    // kDiskIoError for AddDevice.
    if (store == nullptr) {
        result = OpenStore({path}, record);
    } else {
        const auto accept = [&record] { return record() ? disk::kDiskOk : disk::kDiskIoError; };
        result = FromDiskResult(mHooks.recover(
            *store, [&](const disk::RecoverFn& fn) { return store->AddDevice(path, fn, accept); }, true));
    }
    if (result != KIV_OK) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to add disk " << path << ", result " << result);
    }
    return result;
}

void DiskTier::Close()
{
    std::lock_guard<std::mutex> guard(mOpenLock);
    // The pointer is cleared before the owner is destroyed, so a later Store() returns null rather
    // than a freed store.
    mStore.store(nullptr, std::memory_order_release);
    mOwner.reset();
}

int DiskTier::OpenStore(const std::vector<std::string>& paths, const std::function<bool()>& accept)
{
    disk::DiskStoreOptions options;
    options.devicePaths = paths;
    options.segmentSize = mOptions.segmentSize;
    if (!disk::ParseIoEngine(mOptions.ioEngine, options.engine)) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Unknown io engine " << mOptions.ioEngine);
        return KIV_ERR_INVALID_ARG;
    }
    // A store read runs the windows of one pipeline at once: its queue holds
    // them all.
    const uint32_t depth = mOptions.batchReadPipelineDepth;
    options.readThreads = mOptions.batchGetThreadNum;
    // Example: 1024 keys per window at depth 3 gives 3072, under the cap; at depth 8 it would be
    // 8192, capped to 4096. The byte budget is megabytes shifted by 20 and scaled by depth, with
    // no cap.
    options.readWindow = std::min<uint32_t>(4096, mOptions.batchReadWindowKeys * depth);
    options.readWindowBytes = (uint64_t{mOptions.batchReadWindowBytesMb} << 20) * depth;
    IndexCheckpoint checkpoint;
    // The checkpoint stays in scope after this call, because options.restore points into it and
    // its objects feed the recover hook when the store reports Restored().
    if (mDataDir.ReadCheckpoint(checkpoint)) {
        options.restore = &checkpoint.store;
    }
    int error = disk::kDiskOk;
    std::unique_ptr<disk::DiskStore> store = disk::DiskStore::Open(options, error);
    if (!store) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Failed to open the cache disks: " << disk::DiskResultText(error));
        return FromDiskResult(error);
    }
    // accept runs after the open but before recovery and before mOwner is set, so on false the
    // local unique_ptr closes the store and nothing is ever served from it.
    if (accept && !accept()) {
        return FromDiskResult(disk::kDiskIoError);
    }
    disk::DiskStore& opened = *store;
    if (opened.Restored()) {
        mHooks.recover(
            opened, [&](const disk::RecoverFn& fn) { return checkpoint.ForEachObject(fn); }, false);
    } else {
        mHooks.recover(
            opened, [&opened](const disk::RecoverFn& fn) { return opened.Recover(fn); }, false);
    }
    // Once the store is open for writing, new appends would make the checkpoint stale, so a crash
    // from here on scans the disks instead of restoring.
    mDataDir.RemoveCheckpoint();
    mOwner = std::move(store);
    // Published last with release, so a thread that gets the pointer through Store() also sees the
    // recovered index.
    mStore.store(&opened, std::memory_order_release);
    return KIV_OK;
}

int DiskTier::RefuseUnfitDisks(const std::vector<std::string>& paths, bool blockDevicesOnly)
{
    std::vector<std::string> checked;
    // With blockDevicesOnly false, as in Add, every path is surveyed; with true, a path that fails
    // stat or is not a block device is left out.
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(checked), [blockDevicesOnly](const std::string& path) {
        struct stat status {};
        return !blockDevicesOnly || (stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode));
    });
    const std::vector<std::string> problems = SurveyCacheDisks(checked);
    for (const std::string& problem : problems) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, problem);
    }
    // One problem anywhere refuses the whole set of paths.
    return problems.empty() ? KIV_OK : KIV_ERR_DISK_INVALID;
}

}  // namespace tarn::kiv::engine
