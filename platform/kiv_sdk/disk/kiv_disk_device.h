#ifndef KIV_DISK_DEVICE_H
#define KIV_DISK_DEVICE_H

#include <cstdint>
#include <memory>
#include <string>

namespace tarn::kiv::disk {

// Identity of the storage behind a path: the device number of a block device,
// or device and inode of a regular file. Two names of one device compare equal.
struct DeviceIdentity {
    bool block = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const DeviceIdentity&) const = default;
};

// One opened cache device. Block devices are opened with O_DIRECT|O_EXCL, so
// the kernel refuses one that is mounted or held by someone else; regular files
// with O_DIRECT where the file system allows it and an exclusive flock.
class Device {
public:
    // Identity of path without opening it; a DiskResult.
    static int Identify(const std::string& path, DeviceIdentity& identity);
    // Opens path; a DiskResult, device set on success.
    static int Open(const std::string& path, std::unique_ptr<Device>& device);

    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int Fd() const { return mFd; }
    const std::string& Path() const { return mPath; }
    const DeviceIdentity& Identity() const { return mIdentity; }
    uint64_t Capacity() const { return mCapacity; }
    bool Direct() const { return mDirect; }
    // A loop device: its driver completes a write that the backing file took
    // only in part (a full file system) as a success.
    bool Loop() const { return mLoop; }
    // Makes written data durable; a DiskResult.
    int Sync() const;

private:
    Device(int fd, std::string path, DeviceIdentity identity, uint64_t capacity, bool direct, bool loop);

    int mFd;
    std::string mPath;
    DeviceIdentity mIdentity;
    uint64_t mCapacity;
    bool mDirect;
    bool mLoop;
};

}  // namespace tarn::kiv::disk

#endif
