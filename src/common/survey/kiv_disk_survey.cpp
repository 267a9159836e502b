#include "kiv_disk_survey.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "kiv_disk_format.h"
#include "kiv_file_util.h"

namespace tarn::kiv {
namespace {

constexpr size_t kMaxPathLength = 4096;
constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr const char* kSwaps = "/proc/swaps";

std::string DeviceNumberText(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Canonical(std::string path)
{
    return FileUtil::CanonicalizePath(path) ? path : std::string();
}

// Entries of a directory other than "." and "..", in directory order.
std::vector<std::string> ListDirectory(const std::string& path)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

bool IsMounted(const std::string& deviceNumber)
{
    std::string reason;
    return !FileUtil::CheckNotMounted(kMountInfo, deviceNumber, reason) && reason == "the configured device is mounted";
}

// True when resolvedPath is listed in /proc/swaps as active swap.
bool IsActiveSwap(const std::string& resolvedPath)
{
    std::ifstream swaps(kSwaps);
    std::string line;
    std::getline(swaps, line);  // header
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name && Canonical(name) == resolvedPath) {
            return true;
        }
    }
    return false;
}

// Names of the mounted partitions beside the partition whose sysfs directory
// is sysfsDir; empty when it is a whole disk.
std::vector<std::string> MountedSiblings(const std::string& sysfsDir)
{
    std::vector<std::string> mounted;
    if (access((sysfsDir + "/partition").c_str(), F_OK) != 0) {
        return mounted;
    }
    const std::string disk = sysfsDir.substr(0, sysfsDir.rfind('/'));
    const std::string self = sysfsDir.substr(sysfsDir.rfind('/') + 1);
    for (const std::string& name : ListDirectory(disk)) {
        const std::string entry = disk + "/" + name;
        if (name == self || access((entry + "/partition").c_str(), F_OK) != 0) {
            continue;
        }
        if (IsMounted(ReadFirstLine(entry + "/dev"))) {
            mounted.push_back(name);
        }
    }
    return mounted;
}

// True when the device begins with the disk store's superblock: the cache
// formatted it, so it holds no one else's data, and the bytes of stored
// objects may look like any signature to blkid.
bool HoldsCacheStore(const std::string& resolvedPath)
{
    const int fd = open(resolvedPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    uint64_t magic = 0;
    const bool read = pread(fd, &magic, sizeof(magic), 0) == static_cast<ssize_t>(sizeof(magic));
    close(fd);
    return read && magic == disk::kSuperMagic;
}

// What blkid finds on the device: a file-system or swap type, or a
// partition table type; empty when the device carries no known signature.
std::string ProbeSignature(const std::string& resolvedPath, std::string& error)
{
    blkid_probe probe = blkid_new_probe_from_filename(resolvedPath.c_str());
    if (probe == nullptr) {
        error = std::strerror(errno);
        return "";
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(probe, 1);
    blkid_probe_set_partitions_flags(probe, BLKID_PARTS_MAGIC);
    std::string found;
    const int result = blkid_do_safeprobe(probe);
    const char* value = nullptr;
    if (result == 0) {
        if (blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value != nullptr) {
            found = std::string(value) + (std::strcmp(value, "swap") == 0 ? " signature" : " file-system signature");
        } else if (blkid_probe_lookup_value(probe, "PTTYPE", &value, nullptr) == 0 && value != nullptr) {
            found = std::string(value) + " partition table";
        }
    } else if (result == -2) {
        found = "several conflicting signatures";
    } else if (result < 0) {
        error = "the signature probe failed";
    }
    blkid_free_probe(probe);
    return found;
}

// Problems of one block device that the start's own check let through.
void SurveyBlockDevice(const std::string& path, const std::string& resolved, bool startCheckPassed,
                       std::vector<std::string>& problems)
{
    const std::string prefix = "Disk " + path + ": ";
    struct stat status {};
    if (stat(resolved.c_str(), &status) != 0) {
        return;
    }
    const std::string sysfsDir = Canonical("/sys/dev/block/" + DeviceNumberText(status.st_rdev));

    std::string operation;
    int err = 0;
    const int64_t capacity = FileUtil::GetDiskCapacityWithDiagnostics(resolved, operation, err);
    if (!operation.empty()) {
        problems.push_back(prefix + "the capacity probe failed, operation:" + operation +
                           ", errno:" + std::to_string(err) + " (" + std::strerror(err) + ").");
    } else if (capacity <= 0) {
        problems.push_back(prefix + "the device has a size of zero.");
    }

    if (IsActiveSwap(resolved)) {
        problems.push_back(prefix + "the device is an active swap device.");
    } else if (startCheckPassed) {
        // Mounted devices were named by the start's check already; the
        // kernel refuses an exclusive open of any device in use (a swap, a
        // mount, device-mapper, or a running console holding the disk).
        const int fd = open(resolved.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
        } else if (errno == EBUSY) {
            problems.push_back(prefix + "the device is in use by " + FileUtil::DescribeHolders(resolved) + ".");
        }
    }
    if (!sysfsDir.empty()) {
        const std::vector<std::string> holders = ListDirectory(sysfsDir + "/holders");
        if (!holders.empty()) {
            problems.push_back(prefix + "the device is held by " + holders.front() + " (device-mapper or RAID).");
        }
    }
    if (HoldsCacheStore(resolved)) {
        return;  // the cache's own: opened as it is, never formatted
    }
    if (!sysfsDir.empty()) {
        for (const std::string& sibling : MountedSiblings(sysfsDir)) {
            problems.push_back(prefix + "partition " + sibling +
                               " of the same disk is mounted; the cache does not use a partition of a disk in "
                               "use.");
        }
    }
    std::string error;
    const std::string signature = ProbeSignature(resolved, error);
    if (!signature.empty()) {
        // The start refuses such a device: it never formats over data.
        problems.push_back(prefix + "the device holds a " + signature +
                           "; the cache does not format over it (wipefs clears it if the device is meant for "
                           "the cache).");
    } else if (!error.empty()) {
        problems.push_back(prefix + "cannot look for existing signatures: " + error + ".");
    }
}

}  // namespace

std::vector<std::string> SurveyCacheDisks(const std::vector<std::string>& paths)
{
    std::vector<std::string> problems;
    std::map<dev_t, std::string> seen;  // device number -> first path naming it
    for (const std::string& path : paths) {
        std::string resolved;
        if (!path.empty() && path.size() <= kMaxPathLength) {
            resolved = Canonical(path);
        }
        if (resolved.empty()) {
            problems.push_back("Disk path not exist, value " + path);
            continue;
        }
        std::string reason;
        const bool startCheckPassed = FileUtil::ValidateRawDisk(resolved, reason);
        if (!startCheckPassed) {
            problems.push_back("Disk path is not available for raw cache, value " + path + ", reason: " + reason);
        }
        struct stat status {};
        if (stat(resolved.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
            continue;
        }
        const auto [first, inserted] = seen.emplace(status.st_rdev, path);
        if (!inserted) {
            problems.push_back("Disk " + path + ": the same device (" + DeviceNumberText(status.st_rdev) + ") as " +
                               first->second + ", listed twice.");
            continue;
        }
        SurveyBlockDevice(path, resolved, startCheckPassed, problems);
    }
    return problems;
}

}  // namespace tarn::kiv
