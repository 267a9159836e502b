/*
 * Opens a cache device, either a block device or a regular file, for direct read-write I/O and
 * keeps it exclusive to one holder. Open identifies the path by stat and resolves it. It then
 * opens it, using O_EXCL for block devices and flock for files, rechecks the identity on the
 * opened descriptor and reads the capacity. Finally it builds the Device, which owns the
 * descriptor until destruction.
 */
#include "kiv_disk_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv_disk_store.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"

namespace tarn::kiv::disk {
namespace {

// Maps open and stat errno values onto the store's result codes; permission and read-only errors
// count as an invalid argument, and anything unlisted as an I/O error.
int ResultOfOpenError(int err)
{
    switch (err) {
        case EBUSY:
        case EWOULDBLOCK:
            return kDiskDeviceInUse;
        case ENOENT:
        case ENOTDIR:
            return kDiskNotFound;
        case ENOMEM:
            return kDiskNoMemory;
        case EACCES:
        case EPERM:
        case EROFS:
            return kDiskInvalidArgument;
        default:
            return kDiskIoError;
    }
}

// A block device is identified by the device number it stands for, a file by its file system and
// inode, so two paths to the same file give the same fields.
DeviceIdentity IdentityOf(const struct stat& st)
{
    DeviceIdentity id;
    id.block = S_ISBLK(st.st_mode);
    if (id.block) {
        id.dev = st.st_rdev;
    } else {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// The loop driver's sysfs directory sits under the device, or under the
// whole device of a partition.
bool IsLoopDevice(dev_t dev)
{
    const std::string sysfs = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    return access((sysfs + "/loop").c_str(), F_OK) == 0 || access((sysfs + "/../loop").c_str(), F_OK) == 0;
}

// The one error line of a device that another holder has open exclusively.
void LogInUse(const std::string& path)
{
    KIV_SVC_LOG(KIV_LOG_ERROR, "Cache device " << path << " is in use by " << FileUtil::DescribeHolders(path)
                                               << "; one engine per cache device.");
}

}  // namespace

int Device::Identify(const std::string& path, DeviceIdentity& identity)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        // An empty path is an invalid argument, without calling stat.
        return path.empty() ? kDiskInvalidArgument : ResultOfOpenError(errno);
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        return kDiskInvalidArgument;
    }
    identity = IdentityOf(st);
    return kDiskOk;
}

int Device::Open(const std::string& path, std::unique_ptr<Device>& device)
{
    DeviceIdentity identity;
    int rc = Identify(path, identity);
    if (rc != kDiskOk) {
        return rc;
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return ResultOfOpenError(errno);
    }
    const int base = O_RDWR | O_CLOEXEC;
    bool direct = true;
    int fd = -1;
    if (identity.block) {
        // O_EXCL on a block device fails with EBUSY while another holder has it open exclusively,
        // which is logged as in use.
        fd = open(resolved, base | O_DIRECT | O_EXCL);
    } else {
        fd = open(resolved, base | O_DIRECT);
        if (fd < 0 && errno == EINVAL) {
            // The file system cannot do direct I/O (tmpfs): the page cache serves.
            direct = false;
            fd = open(resolved, base);
        }
    }
    if (fd < 0) {
        const int err = errno;
        if (err == EBUSY) {
            LogInUse(path);
        } else {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Open cache device failed, path:" << resolved << ", errno:" << err << ".");
        }
        return ResultOfOpenError(err);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(IdentityOf(st) == identity)) {
        close(fd);
        return kDiskIoError;  // replaced between the checks
    }
    // Regular files get a non-blocking exclusive flock instead; a second engine on the same file
    // gets EWOULDBLOCK and kDiskDeviceInUse.
    if (!identity.block && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            LogInUse(path);
        }
        return ResultOfOpenError(err);
    }
    uint64_t capacity = 0;
    if (identity.block) {
        // A block device's size comes from BLKGETSIZE64; a file's size comes from fstat.
        if (ioctl(fd, BLKGETSIZE64, &capacity) != 0) {
            const int err = errno;
            close(fd);
            return ResultOfOpenError(err);
        }
    } else {
        capacity = static_cast<uint64_t>(st.st_size);
    }
    // Only block devices are checked for the loop driver.
    device.reset(new Device(fd, resolved, identity, capacity, direct, identity.block && IsLoopDevice(st.st_rdev)));
    return kDiskOk;
}

Device::Device(int fd, std::string path, DeviceIdentity identity, uint64_t capacity, bool direct, bool loop)
    : mFd(fd), mPath(std::move(path)), mIdentity(identity), mCapacity(capacity), mDirect(direct), mLoop(loop)
{
}

Device::~Device()
{
    close(mFd);
}

int Device::Sync() const
{
    // fdatasync flushes the data and the metadata needed to read it back, but not timestamps.
    return fdatasync(mFd) == 0 ? kDiskOk : kDiskIoError;
}

}  // namespace tarn::kiv::disk
