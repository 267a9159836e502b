// Cache disks of the service: the disk list derived from "veyra.disk.path",
// with every raw device validated and its capacity probed, and the selection
// of the disk (or virtual disk regions) a standalone process uses.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"
#include "kiv_str_util.h"

namespace tarn::kiv {
namespace {

// The upper bound for standaloneDeviceCount when virtual disk regions are used.
constexpr int32_t kMaxStandaloneDeviceCount = 16;

// An empty operation is reported as "capacity-validation". An err of 0 means the probe returned a
// zero capacity rather than an OS error.
std::string CapacityProbeFailure(const std::string& path, const std::string& operation, int err)
{
    return "VEYRA initial raw block-device capacity probe failed, path:" + path +
           ", operation:" + (operation.empty() ? std::string("capacity-validation") : operation) +
           ", errno:" + std::to_string(err) +
           ", reason:" + (err == 0 ? std::string("device returned a zero capacity") : std::string(std::strerror(err))) +
           ". The probe requires open(O_RDWR|O_SYNC) followed by lseek(SEEK_END). Possible causes: missing "
           "read/write permission, container devices-cgroup or runtime device-policy denial, LSM denial, a "
           "read-only/not-exposed/removed device, or a device that does not support seek.";
}

// Builds the diagnostic text for a failed stat on a device path.
std::string MetadataAccessFailure(const std::string& path, int err)
{
    return "VEYRA initial block-device metadata access failed, path:" + path +
           ", operation:stat, errno:" + std::to_string(err) + ", reason:" + std::strerror(err) +
           ". Possible causes: the device path disappeared or is not visible in the current mount namespace, "
           "path traversal/stat permission is denied, or an LSM policy blocks metadata access.";
}

}  // namespace

// Uses diskEnable and standaloneDeviceCount from AutoConfigDaemonCache, and
// mStandaloneDeviceConfigured, which only SetStandaloneDeviceInfo sets. A device id set after
// loading therefore does not trigger the virtual-mode checks here.
int KivConfig::AutoConfigDaemonDisk(const Ref<Configuration>& store)
{
    KivDaemonConfig& daemon = mDaemonConfig;
    // A retried derivation starts over instead of appending to an earlier try.
    daemon.diskPaths.clear();
    daemon.diskCapacities.clear();

    const std::string diskPathText = StrUtil::TrimSpaces(store->GetStr("veyra.disk.path", ""));
    // Disabled disks leave both lists empty, because they were cleared just above.
    if (!daemon.diskEnable) {
        KIV_SVC_LOG(KIV_LOG_INFO, "Disk cache is disabled, skip disk config.");
        return KIV_CONF_OK;
    }

    // The separator is ":". For example, "/dev/sdb:/dev/sdc" gives two paths, so a path itself
    // cannot contain ":".
    StrUtil::Split(diskPathText, ":", daemon.diskPaths);
    if (daemon.diskPaths.size() > kMaxDiskPathNum) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Failed to spilt disk path, number of paths cannot exceed " << kMaxDiskPathNum
                                                                                               << ". " << diskPathText);
        return KIV_CONF_FAILED;
    }
    // Virtual mode needs both a device id set beforehand and a nonzero device count. In that mode
    // every block device is kept and probed strictly.
    const bool virtualMode = mStandaloneDeviceConfigured && daemon.standaloneDeviceCount != 0;
    if (virtualMode && daemon.diskPaths.size() > kMaxStandaloneVirtualDiskNum) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Standalone virtual disk path num limit:"
                                       << kMaxStandaloneVirtualDiskNum << ", input:" << daemon.diskPaths.size() << ".");
        return KIV_CONF_FAILED;
    }

    std::set<dev_t> virtualDevices;
    for (std::string& path : daemon.diskPaths) {
        // path is a reference into diskPaths, so any change CanonicalizePath makes to it is stored
        // in the list.
        if (path.empty() || path.size() > kMaxPathLength || !FileUtil::CanonicalizePath(path)) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Disk path not exist, value " << path);
            return KIV_CONF_FAILED;
        }
        std::string reason;
        if (!FileUtil::ValidateRawDisk(path, reason)) {
            KIV_SVC_LOG(KIV_LOG_ERROR,
                        "Disk path is not available for raw cache, value " << path << ", reason: " << reason);
            return KIV_CONF_FAILED;
        }
        if (virtualMode) {
            struct stat status {};
            if (stat(path.c_str(), &status) != 0) {
                const int err = errno;
                KIV_SVC_LOG(KIV_LOG_ERROR, MetadataAccessFailure(path, err));
                return KIV_CONF_FAILED;
            }
            // Devices are compared by st_rdev, so two different paths that name the same block
            // device are rejected as duplicates.
            if (!virtualDevices.insert(status.st_rdev).second) {
                KIV_SVC_LOG(KIV_LOG_ERROR, "Duplicate standalone virtual block device, value " << path << ".");
                return KIV_CONF_FAILED;
            }
        }
        std::string operation;
        int err = 0;
        const int64_t capacity = FileUtil::GetDiskCapacityWithDiagnostics(path, operation, err);
        // Outside virtual mode, a zero or negative capacity is stored as it is.
        // SelectStandaloneDiskLegacy rejects it later only if that disk is the one selected.
        if (capacity <= 0 && virtualMode) {
            KIV_SVC_LOG(KIV_LOG_ERROR, CapacityProbeFailure(path, operation, err));
            return KIV_CONF_FAILED;
        }
        // diskCapacities stays index-aligned with diskPaths. The standalone selection checks that
        // the two lists match in length and indexes both lists with the same position.
        daemon.diskCapacities.push_back(capacity);
    }

    if (daemon.diskCapacities.empty()) {
        // With no disks, the memory cap is forced to 0, yet the load still reports success.
        daemon.memCap = 0;
        KIV_SVC_LOG(KIV_LOG_INFO, "This server config disk is null, memory reset to 0, server can not join pt.");
        return KIV_CONF_OK;
    }
    if (daemon.diskCapacities.size() > kMaxDiskPathNum) {
        KIV_SVC_LOG(KIV_LOG_ERROR,
                    "Disk path num limit:" << kMaxDiskPathNum << ", input:" << daemon.diskCapacities.size());
        return KIV_CONF_FAILED;
    }
    return KIV_CONF_OK;
}

// Appends without any validation and keeps both lists aligned. The probed capacity can be zero or
// negative.
void KivConfig::ResizeDaemonConfigDisks(const std::string& diskPath)
{
    std::string operation;
    int err = 0;
    const int64_t capacity = FileUtil::GetDiskCapacityWithDiagnostics(diskPath, operation, err);
    mDaemonConfig.diskPaths.push_back(diskPath);
    mDaemonConfig.diskCapacities.push_back(capacity);
}

// Returns 1 and sets index at the first exact string match against the stored, possibly
// canonicalized, paths. Otherwise it returns 0 and leaves index unchanged.
int KivConfig::CheckDiskIsExist(const std::string& diskPath, uint32_t& index) const
{
    const std::vector<std::string>& paths = mDaemonConfig.diskPaths;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == diskPath) {
            index = static_cast<uint32_t>(i);
            return 1;
        }
    }
    return 0;
}

void KivConfig::SetStandaloneDeviceInfo(uint32_t deviceId)
{
    // Must be called before Initialize for the virtual-mode checks to apply, and before
    // SelectStandaloneDiskByDeviceInfo, which rejects an unset device.
    mStandaloneDeviceConfigured = true;
    mStandaloneDeviceId = deviceId;
    KIV_SVC_LOG(KIV_LOG_INFO, "Set standalone device info, deviceId:" << deviceId << ".");
}

int KivConfig::UpdateStandaloneDiskCapacity(uint32_t diskId, int64_t capacity)
{
    std::vector<int64_t>& capacities = mDaemonConfig.diskCapacities;
    // Only an index inside the list and a positive capacity are accepted. Anything else leaves the
    // list unchanged and returns KIV_CONF_INVALID.
    if (diskId < capacities.size() && capacity > 0) {
        capacities[diskId] = capacity;
        return KIV_CONF_OK;
    }
    KIV_SVC_LOG(KIV_LOG_ERROR,
                "Invalid standalone disk capacity update, diskId:" << diskId << ", capacity:" << capacity << ".");
    return KIV_CONF_INVALID;
}

int KivConfig::SelectStandaloneDiskByDeviceInfo()
{
    const KivDaemonConfig& daemon = mDaemonConfig;
    if (!daemon.diskEnable) {
        KIV_SVC_LOG(KIV_LOG_INFO, "Disk cache is disabled, skip standalone disk selection.");
        return KIV_CONF_OK;
    }
    const auto diskNum = static_cast<uint16_t>(daemon.diskPaths.size());
    if (diskNum == 0 || !mStandaloneDeviceConfigured) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid standalone config, diskNum:"
                                       << diskNum << ", deviceConfigured:" << (mStandaloneDeviceConfigured ? 1 : 0)
                                       << ". Standalone mode requires cache disks and KivSetStandaloneDevice "
                                          "before KivInitialize(STANDALONE).");
        return KIV_CONF_INVALID;
    }
    if (daemon.diskPaths.size() != daemon.diskCapacities.size()) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Standalone disk config is inconsistent, disk path num:"
                                       << daemon.diskPaths.size() << ", disk cap num:" << daemon.diskCapacities.size()
                                       << ".");
        return KIV_CONF_FAILED;
    }
    // A nonzero device count selects virtual regions across all disks. Zero selects one disk by
    // its index.
    if (daemon.standaloneDeviceCount != 0) {
        return SelectStandaloneVirtualDisks(diskNum);
    }
    return SelectStandaloneDiskLegacy(diskNum);
}

int KivConfig::SelectStandaloneVirtualDisks(uint16_t diskPathNum)
{
    const KivDaemonConfig& daemon = mDaemonConfig;
    const int32_t deviceCount = daemon.standaloneDeviceCount;
    // For example, deviceCount 4 accepts device ids 0 to 3 and rejects id 4. The lists are not
    // narrowed, so every block device stays configured.
    if (deviceCount < 1 || deviceCount > kMaxStandaloneDeviceCount ||
        mStandaloneDeviceId >= static_cast<uint32_t>(deviceCount) || diskPathNum > kMaxStandaloneVirtualDiskNum) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid standalone virtual disk input, deviceId:"
                                       << mStandaloneDeviceId << ", deviceCount:" << deviceCount
                                       << ", diskPathNum:" << diskPathNum << ".");
        return KIV_CONF_INVALID;
    }
    for (size_t i = 0; i < daemon.diskCapacities.size(); ++i) {
        if (daemon.diskCapacities[i] <= 0) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid standalone virtual disk capacity, diskIndex:"
                                           << i << ", cap:" << daemon.diskCapacities[i] << ".");
            return KIV_CONF_INVALID;
        }
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Standalone uses virtual disk regions, deviceId:"
                                  << mStandaloneDeviceId << ", deviceCount:" << deviceCount
                                  << ", blockDeviceNum:" << diskPathNum << ".");
    return KIV_CONF_OK;
}

int KivConfig::SelectStandaloneDiskLegacy(uint16_t diskPathNum)
{
    KivDaemonConfig& daemon = mDaemonConfig;
    // In legacy mode the device id is used directly as an index into the "veyra.disk.path" list.
    const uint32_t index = mStandaloneDeviceId;
    // The lists are checked too: the selection may be called on its own.
    if (index >= diskPathNum || index >= daemon.diskPaths.size() || index >= daemon.diskCapacities.size()) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid standalone device info, deviceId:"
                                       << index << ", diskPathNum:" << diskPathNum
                                       << ". The device id must match the index in veyra.disk.path.");
        return KIV_CONF_INVALID;
    }
    const int64_t capacity = daemon.diskCapacities[index];
    if (capacity <= 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR,
                    "Invalid standalone disk capacity, diskIndex:" << index << ", cap:" << capacity << ".");
        return KIV_CONF_INVALID;
    }
    // The path is copied before assign() overwrites the vector it came from. A reference into the
    // vector would no longer be valid after that.
    std::string path = daemon.diskPaths[index];
    // Both lists shrink to the chosen disk. For example, paths [a,b,c] with id 1 become [b], and a
    // second call with id 1 then fails because only index 0 remains.
    daemon.diskPaths.assign(1, path);
    daemon.diskCapacities.assign(1, capacity);
    mStandaloneDiskIndex = index;
    KIV_SVC_LOG(KIV_LOG_INFO, "Standalone selects cache disk by device info, deviceId:"
                                  << index << ", configuredDiskNum:" << diskPathNum << ", selectedPath:" << path
                                  << ".");
    return KIV_CONF_OK;
}

}  // namespace tarn::kiv
