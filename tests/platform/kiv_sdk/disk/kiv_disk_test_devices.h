#ifndef KIV_DISK_TEST_DEVICES_H
#define KIV_DISK_TEST_DEVICES_H

// Cache devices for the disk store tests: sparse regular files in a temporary
// folder, or real loop block devices.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kiv_disk_store.h"
#include "kiv_loop_device.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::disk::test {

enum class Medium { File, Loop };

class TestDevices {
public:
    explicit TestDevices(Medium medium) : mMedium(medium) {}

    // Adds a device of size bytes; empty path and a reason on failure.
    std::string Add(uint64_t size, std::string& error)
    {
        if (mMedium == Medium::File) {
            const std::string path = mDir.File("dev" + std::to_string(mPaths.size()));
            const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                error = "cannot make " + path;
                if (fd >= 0) {
                    close(fd);
                }
                return "";
            }
            close(fd);
            mPaths.push_back(path);
            return path;
        }
        tarn::kiv::test::LoopDeviceOptions options;
        options.sizeBytes = size;
        auto loop = tarn::kiv::test::LoopDevice::Create(options, error);
        if (loop == nullptr) {
            return "";
        }
        mPaths.push_back(loop->Path());
        mLoops.push_back(std::move(loop));
        return mPaths.back();
    }

    const std::vector<std::string>& Paths() const { return mPaths; }
    const tarn::kiv::test::TempDir& Dir() const { return mDir; }

private:
    Medium mMedium;
    tarn::kiv::test::TempDir mDir{"kiv_disk"};
    std::vector<std::unique_ptr<tarn::kiv::test::LoopDevice>> mLoops;
    std::vector<std::string> mPaths;
};

// Bytes that differ per seed and position.
inline std::vector<unsigned char> Pattern(uint64_t seed, size_t length)
{
    std::vector<unsigned char> bytes(length);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<unsigned char>(x);
    }
    return bytes;
}

// Overwrites bytes of a device behind the store's back (page cache bypassed
// when the store reads directly).
inline bool PokeDevice(const std::string& path, uint64_t offset, const void* bytes, size_t length)
{
    const int fd = open(path.c_str(), O_RDWR | O_SYNC);
    if (fd < 0) {
        return false;
    }
    const bool ok = pwrite(fd, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    const bool synced = fsync(fd) == 0;
    close(fd);
    return ok && synced;
}

}  // namespace tarn::kiv::disk::test

#endif
