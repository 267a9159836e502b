/*
 * Checks that a configured path is an unpartitioned, unmounted block device, measures a device's
 * size and names the processes that hold a device or file open. ValidateRawDisk builds the
 * "major:minor" device number and resolves its sysfs directory through /sys/dev/block. It then
 * runs CheckNoPartitions on that directory and CheckNotMounted on /proc/self/mountinfo, stopping
 * at the first check that fails. DescribeHolders walks the numeric entries of /proc, and HolderIn
 * and SameStorage compare each open descriptor with the target.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kiv_file_util.h"

namespace tarn::kiv {

bool FileUtil::ValidateRawDisk(const std::string& path, std::string& reason)
{
    // The checks leave reason alone when they pass, so a true result leaves it empty.
    reason.clear();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        reason = "failed to get device status";
        return false;
    }
    if (!S_ISBLK(st.st_mode)) {
        reason = "the configured path is not a block device";
        return false;
    }
    // Major 8 and minor 16 give "8:16", the form used both under /sys/dev/block and in the third
    // mountinfo field.
    const std::string devNumber = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    char resolved[PATH_MAX];
    if (realpath(("/sys/dev/block/" + devNumber).c_str(), resolved) == nullptr) {
        reason = "failed to resolve device topology";
        return false;
    }
    if (!CheckNoPartitions(resolved, reason)) {
        return false;
    }
    return CheckNotMounted("/proc/self/mountinfo", devNumber, reason);
}

bool FileUtil::CheckNoPartitions(const std::string& sysfsDir, std::string& reason)
{
    DIR* dir = opendir(sysfsDir.c_str());
    if (dir == nullptr) {
        reason = "failed to inspect device partitions";
        return false;
    }
    // Every partition of a disk is a subdirectory holding a file named
    // "partition"; errno tells the end of the listing from a read error.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Entries without a "partition" file pass, whatever they are.
        if (access((sysfsDir + "/" + name + "/partition").c_str(), F_OK) == 0) {
            reason = "the configured device contains partition " + name;
            closedir(dir);
            return false;
        }
        // A failed access sets errno, which would otherwise read as a listing error below.
        errno = 0;
    }
    // readdir returns null both at the end and on error; only a nonzero errno tells them apart.
    const bool listed = (errno == 0);
    closedir(dir);
    if (!listed) {
        reason = "failed to enumerate device partitions";
    }
    return listed;
}

bool FileUtil::CheckNotMounted(const std::string& mountInfoPath, const std::string& devNumber, std::string& reason)
{
    std::ifstream table(mountInfoPath);
    if (!table.is_open()) {
        reason = "failed to inspect mounted devices";
        return false;
    }
    // Third field of a mount table line: "major:minor" of the mounted device.
    bool parsed = false;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string mountId;
        std::string parentId;
        std::string device;
        // Lines with fewer than three fields are skipped and do not count as parsed.
        if (!(fields >> mountId >> parentId >> device)) {
            continue;
        }
        if (device == devNumber) {
            reason = "the configured device is mounted";
            return false;
        }
        parsed = true;
    }
    // An empty table, or one with no line of three fields, fails rather than reporting the device
    // as unmounted.
    if (!parsed) {
        reason = "failed to parse mounted devices";
        return false;
    }
    return true;
}

int64_t FileUtil::GetDiskCapacityWithDiagnostics(const std::string& path, std::string& operation, int& err)
{
    operation.clear();
    err = 0;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        err = errno;
        operation = "realpath";
        return 0;
    }
    const int fd = open(resolved, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        operation = "open(O_RDWR|O_SYNC)";
        return 0;
    }
    // Seeking to the end gives the size in bytes; a size of 0 returns 0 with operation left empty.
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        err = errno;
        operation = "lseek(SEEK_END)";
        close(fd);
        return 0;
    }
    close(fd);
    return static_cast<int64_t>(end);
}

namespace {

// Whether st, found behind a descriptor, is the device or file target.
bool SameStorage(const struct stat& st, const struct stat& target)
{
    // Block devices match by device number, so another device node for the same disk also matches;
    // other files match by file system and inode.
    if (S_ISBLK(target.st_mode)) {
        return S_ISBLK(st.st_mode) && st.st_rdev == target.st_rdev;
    }
    return st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

// "process PID (NAME)" when process pid has a descriptor on target.
std::string HolderIn(const std::string& pid, const struct stat& target)
{
    const std::string fdDir = "/proc/" + pid + "/fd";
    // The deleter closes the directory on every return; if opendir fails the loop never runs, and
    // the result is an empty string.
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
    while (fds != nullptr) {
        const dirent* fd = readdir(fds.get());
        if (fd == nullptr) {
            break;
        }
        struct stat st {};
        // stat follows the /proc/PID/fd link to the object the descriptor refers to.
        if (fd->d_name[0] != '.' && stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 && SameStorage(st, target)) {
            std::string name;
            // If comm cannot be read, name stays empty, giving "process 12 ()".
            std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
            return "process " + pid + " (" + name + ")";
        }
    }
    return "";
}

}  // namespace

std::string FileUtil::DescribeHolders(const std::string& path)
{
    constexpr int kMaxNamed = 4;
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) {
        return "another process";
    }
    std::string holders;
    int named = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    // HolderIn stops at a process's first matching descriptor, so each process is named once, and
    // at most four are listed.
    while (proc != nullptr && named < kMaxNamed) {
        const dirent* process = readdir(proc.get());
        if (process == nullptr) {
            break;
        }
        const std::string pid = process->d_name;
        // Only all-digit names are processes, which skips entries such as "self".
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string holder = HolderIn(pid, target);
        if (!holder.empty()) {
            // Two holders read "process 12 (a), process 40 (b)".
            holders += (holders.empty() ? "" : ", ") + holder;
            ++named;
        }
    }
    if (!holders.empty()) {
        return holders;
    }
    return S_ISBLK(target.st_mode) ? "the kernel (a mount, an active swap, device-mapper or RAID)" : "another process";
}

}  // namespace tarn::kiv
