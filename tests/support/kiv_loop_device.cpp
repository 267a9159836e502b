/*
 * Builds a loop block device for tests from a sparse backing file kept either on a TmpfsMount or
 * in a TempDir. The device can then be given a GPT partition table, formatted as ext4 and mounted
 * after entering a private mount namespace. Create runs Attach, Partition and FormatAndMount in
 * that order: each later step uses the path, name or partition count the earlier one set, and the
 * first failure stops with its text in error. Detach unmounts, then clears and closes the held
 * loop descriptor; the destructor calls it, so a device from a failed Create is undone when its
 * unique_ptr is dropped.
 */
#include "kiv_loop_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kiv_root_check.h"
#include "kiv_run_command.h"

namespace tarn::kiv::test {
namespace {

// sfdisk sizes are given in 512-byte sectors, so 1 MiB becomes 2048.
constexpr uint64_t kSectorBytes = 512;

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// On a nonzero status the error holds the command name, the status and the command's output.
bool Run(const std::vector<std::string>& argv, const std::string& input, std::string& error)
{
    std::string output;
    const int status = RunCommand(argv, input, &output);
    if (status == 0) {
        return true;
    }
    error = argv[0] + " failed with status " + std::to_string(status) + ": " + output;
    return false;
}

}  // namespace

bool LoopDevice::CanCreate(std::string& reason)
{
    if (!IsRoot()) {
        reason = NeedsRootReason("attach loop block devices");
        return false;
    }
    // Root alone is not enough: loop devices also need /dev/loop-control to be present and
    // openable.
    const int fd = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        reason = Errno("loop devices are not available here, opening /dev/loop-control failed");
        return false;
    }
    close(fd);
    return true;
}

std::unique_ptr<LoopDevice> LoopDevice::Create(const LoopDeviceOptions& options, std::string& error)
{
    if (!CanCreate(error)) {
        return nullptr;
    }
    std::unique_ptr<LoopDevice> device(new LoopDevice());
    // Returning nullptr here destroys the partly built device, and its destructor detaches
    // whatever was attached.
    if (!device->Attach(options, error) || !device->Partition(options, error) ||
        !device->FormatAndMount(options, error)) {
        return nullptr;
    }
    return device;
}

bool LoopDevice::Attach(const LoopDeviceOptions& options, std::string& error)
{
    std::string dir;
    // A nonzero writableBytes puts the backing file on a TmpfsMount made with that size; otherwise
    // it goes in a temporary folder.
    if (options.writableBytes != 0) {
        mBackingMount = std::make_unique<TmpfsMount>(options.writableBytes);
        if (!mBackingMount->Valid()) {
            error = mBackingMount->Error();
            return false;
        }
        dir = mBackingMount->Path();
    } else {
        mBackingDir = std::make_unique<TempDir>("kiv_loop");
        if (!mBackingDir->Valid()) {
            error = mBackingDir->Error();
            return false;
        }
        dir = mBackingDir->Path();
    }
    mBackingFile = dir + "/disk.img";
    const int file = open(mBackingFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) {
        error = Errno("creating " + mBackingFile);
        return false;
    }
    // ftruncate gives the new file its full size without writing any data.
    if (ftruncate(file, static_cast<off_t>(options.sizeBytes)) != 0) {
        error = Errno("sizing " + mBackingFile);
        close(file);
        return false;
    }
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        error = Errno("opening /dev/loop-control");
        close(file);
        return false;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(file);
    // AUTOCLEAR has the kernel detach the device once its last descriptor closes, and PARTSCAN has
    // it scan for partitions.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN | (options.readOnly ? LO_FLAGS_READ_ONLY : 0);
    // Other tests attach devices at the same time: a free device may be
    // taken between asking for it and configuring it, so ask again.
    for (int attempt = 0; attempt < 64 && mHolderFd < 0; ++attempt) {
        // A failed LOOP_CTL_GET_FREE ends the attempts, while a failed open or LOOP_CONFIGURE
        // tries another free device; error keeps the last failure.
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = Errno("LOOP_CTL_GET_FREE");
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        const int fd = open(path.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0) {
            error = Errno("opening " + path);
            continue;
        }
        if (ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
            error = Errno("LOOP_CONFIGURE on " + path);
            close(fd);
            continue;
        }
        mHolderFd = fd;
        mPath = path;
        mName = "loop" + std::to_string(number);
    }
    // The backing file's descriptor can be closed once the device is configured, since the loop
    // device keeps its own reference to the file.
    close(control);
    close(file);
    if (mHolderFd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(mHolderFd, &st) != 0) {
        error = Errno("fstat " + mPath);
        return false;
    }
    // The device number from st_rdev is what DeviceNumberText prints.
    mDevice = st.st_rdev;
    mSizeBytes = options.sizeBytes;
    return true;
}

bool LoopDevice::Partition(const LoopDeviceOptions& options, std::string& error)
{
    if (options.partitionBytes.empty()) {
        return true;
    }
    // Each size becomes a size= line in sectors, and a 0 becomes a bare comma taking the rest; for
    // example {1 MiB, 0} gives "size=2048\n,\n".
    std::string script = "label: gpt\n";
    for (uint64_t bytes : options.partitionBytes) {
        script += bytes == 0 ? ",\n" : "size=" + std::to_string(bytes / kSectorBytes) + "\n";
    }
    if (!Run({"sfdisk", "--quiet", "--no-reread", mPath}, script, error)) {
        return false;
    }
    mPartitionCount = options.partitionBytes.size();
    // Kernels built without partition table parsers never see the new
    // table, so the partitions are registered one by one (BLKPG) instead
    // of asking the kernel to re-read it.
    if (!Exists(SysfsDir() + "/" + PartitionName(1)) && !Run({"partx", "--add", mPath}, "", error)) {
        return false;
    }
    // Partitions are numbered from 1, and each one's node must exist under /dev.
    for (unsigned number = 1; number <= mPartitionCount; ++number) {
        if (!Exists(PartitionPath(number))) {
            error = "partition " + PartitionPath(number) + " did not appear";
            return false;
        }
    }
    return true;
}

bool LoopDevice::FormatAndMount(const LoopDeviceOptions& options, std::string& error)
{
    if (!options.mountExt4) {
        return true;
    }
    // A mountPartition of 0 formats and mounts the whole device; a number above the partition
    // count fails.
    if (options.mountPartition > mPartitionCount) {
        error = "no partition " + std::to_string(options.mountPartition) + " to mount";
        return false;
    }
    const std::string target = options.mountPartition == 0 ? mPath : PartitionPath(options.mountPartition);
    if (!Run({"mkfs.ext4", "-q", "-F", target}, "", error)) {
        return false;
    }
    if (!EnterPrivateMountNamespace(error)) {
        return false;
    }
    mMountDir = std::make_unique<TempDir>("kiv_loop_mnt");
    if (!mMountDir->Valid()) {
        error = mMountDir->Error();
        return false;
    }
    if (mount(target.c_str(), mMountDir->Path().c_str(), "ext4", 0, nullptr) != 0) {
        error = Errno("mounting " + target + " on " + mMountDir->Path());
        return false;
    }
    mMountPoint = mMountDir->Path();
    return true;
}

std::string LoopDevice::DeviceNumberText() const
{
    // Printed as major:minor, for example 7:3.
    return std::to_string(major(mDevice)) + ":" + std::to_string(minor(mDevice));
}

std::string LoopDevice::PartitionName(unsigned number) const
{
    // For example loop3 and 1 give loop3p1.
    return mName + "p" + std::to_string(number);
}

std::string LoopDevice::PartitionPath(unsigned number) const
{
    return "/dev/" + PartitionName(number);
}

void LoopDevice::Detach()
{
    if (!mMountPoint.empty()) {
        // If a plain unmount fails, for instance while the mount is busy, a lazy detach is used
        // instead.
        if (umount2(mMountPoint.c_str(), 0) != 0) {
            umount2(mMountPoint.c_str(), MNT_DETACH);
        }
        mMountPoint.clear();
    }
    if (mHolderFd >= 0) {
        // With other openers left the kernel defers the detach to the last
        // close (autoclear); ours is normally the last one.
        ioctl(mHolderFd, LOOP_CLR_FD, 0);
        close(mHolderFd);
        mHolderFd = -1;
    }
}

LoopDevice::~LoopDevice()
{
    Detach();
}

}  // namespace tarn::kiv::test
