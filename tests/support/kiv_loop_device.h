#ifndef KIV_LOOP_DEVICE_H
#define KIV_LOOP_DEVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kiv_namespace.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {

struct LoopDeviceOptions {
    // Size of the device; the backing file is sparse.
    uint64_t sizeBytes = 64ULL << 20;
    // Partition table (GPT) with one partition per entry, in this order; an
    // entry of 0 takes the rest of the disk. Empty: no table at all.
    std::vector<uint64_t> partitionBytes;
    // Attach read-only: the device refuses writes.
    bool readOnly = false;
    // Make an ext4 file system and mount it on a temporary directory, on the
    // whole device (0) or on partition `mountPartition` (1-based). The
    // process enters a private mount namespace first, so the mount is seen
    // by this process only and disappears with it.
    bool mountExt4 = false;
    unsigned mountPartition = 0;
    // Not 0: the backing file lives on a tmpfs of this many bytes (private
    // mount namespace), so writes to the device fail (EIO, or ENOSPC on newer
    // kernels) once that much data was written, like a failing disk. Reads
    // keep working.
    uint64_t writableBytes = 0;
};

// A loop block device attached for the life of the object: a sparse backing
// file in a temporary directory, attached with autoclear (the kernel
// detaches it when the last user closes it, so even a killed test leaves no
// device behind), optionally partitioned, formatted and mounted. Destruction
// unmounts, detaches and removes the backing file; a failed Create() undoes
// whatever it had done.
class LoopDevice {
public:
    // Whether loop devices can be made here; false with a reason for
    // GTEST_SKIP (not root, no /dev/loop-control, ...). Tools needed by an
    // option (sfdisk, partx, mkfs.ext4) are checked by Create().
    static bool CanCreate(std::string& reason);

    // Null on failure, with the reason in error.
    static std::unique_ptr<LoopDevice> Create(const LoopDeviceOptions& options, std::string& error);

    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return mPath; }  // "/dev/loopN"
    const std::string& Name() const { return mName; }  // "loopN"
    dev_t DeviceNumber() const { return mDevice; }
    std::string DeviceNumberText() const;  // "7:N"
    std::string SysfsDir() const { return "/sys/block/" + mName; }
    uint64_t SizeBytes() const { return mSizeBytes; }
    const std::string& BackingFile() const { return mBackingFile; }
    // "/dev/loopNpK" for partition K (1-based).
    std::string PartitionPath(unsigned number) const;
    std::string PartitionName(unsigned number) const;
    size_t PartitionCount() const { return mPartitionCount; }
    // Empty unless mounted.
    const std::string& MountPoint() const { return mMountPoint; }

    // Unmounts and detaches now, as if the disk was pulled: Path() then names
    // a device without medium (opening it fails with ENXIO, its size is 0).
    // The destructor does nothing more for the device afterwards.
    void Detach();

private:
    LoopDevice() = default;
    bool Attach(const LoopDeviceOptions& options, std::string& error);
    bool Partition(const LoopDeviceOptions& options, std::string& error);
    bool FormatAndMount(const LoopDeviceOptions& options, std::string& error);

    std::unique_ptr<TmpfsMount> mBackingMount;
    std::unique_ptr<TempDir> mBackingDir;
    std::unique_ptr<TempDir> mMountDir;
    std::string mBackingFile;
    std::string mPath;
    std::string mName;
    std::string mMountPoint;
    dev_t mDevice = 0;
    uint64_t mSizeBytes = 0;
    size_t mPartitionCount = 0;
    int mHolderFd = -1;
};

}  // namespace tarn::kiv::test

#endif
