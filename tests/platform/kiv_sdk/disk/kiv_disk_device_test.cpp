// Which devices the store accepts: the same device under two names, a device
// someone else holds, foreign data, devices too small or missing, and devices
// that fail under it.

#include "kiv_disk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv_disk_device.h"
#include "kiv_disk_test_devices.h"
#include "kiv_loop_device.h"

namespace tarn::kiv::disk::test {
namespace {

constexpr uint64_t kSegment = 1ull << 20;

DiskStoreOptions OptionsFor(std::vector<std::string> paths)
{
    DiskStoreOptions options;
    options.devicePaths = std::move(paths);
    options.segmentSize = kSegment;
    return options;
}

// Returns nullptr when the store refuses the paths, and leaves the reason code in error for the
// caller to compare.
std::unique_ptr<DiskStore> Open(const std::vector<std::string>& paths, int& error)
{
    return DiskStore::Open(OptionsFor(paths), error);
}

// Creates or empties the file, then sets its length with ftruncate. Failures are only recorded as
// EXPECTs, so the path is still returned and the case goes on to meet the store's own check.
std::string MakeFile(const TestDevices& devices, const std::string& name, uint64_t size)
{
    const std::string path = devices.Dir().File(name);
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    return path;
}

// Each case names a path the store must refuse, with the exact code expected. DiskResultText is
// printed beside the code so a mismatch shows which reason came back.
TEST(DiskDeviceTest, UnusablePathsAreRefusedWithTheirReason)
{
    TestDevices devices(Medium::File);
    struct Case {
        std::string name;
        std::string path;
        int expected;
    };
    const std::vector<Case> cases = {
        {"missing", devices.Dir().File("nothing-here"), kDiskNotFound},
        {"directory", devices.Dir().Path(), kDiskInvalidArgument},
        {"character device", "/dev/null", kDiskInvalidArgument},
        {"too small", MakeFile(devices, "small", 1ull << 20), kDiskTooSmall},
        {"empty path", "", kDiskInvalidArgument},
    };
    for (const auto& c : cases) {
        // The error starts at kDiskOk, so a refusal that never sets it fails the comparison
        // instead of passing by chance.
        int error = kDiskOk;
        EXPECT_EQ(Open({c.path}, error), nullptr) << c.name;
        EXPECT_EQ(error, c.expected) << c.name << ": " << DiskResultText(error);
    }
    // The file is large enough to be accepted, so the kDiskInvalidArgument seen here can only come
    // from the segment size of 1 MiB + 512.
    DiskStoreOptions bad = OptionsFor({MakeFile(devices, "ok", 8ull << 20)});
    bad.segmentSize = kSegment + 512;
    int error = kDiskOk;
    EXPECT_EQ(DiskStore::Open(bad, error), nullptr);
    EXPECT_EQ(error, kDiskInvalidArgument);
}

TEST(DiskDeviceTest, SameFileUnderTwoNamesIsRefused)
{
    TestDevices devices(Medium::File);
    std::string error;
    const std::string path = devices.Add(8ull << 20, error);
    const std::string link = devices.Dir().File("alias");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    int rc = kDiskOk;
    EXPECT_EQ(Open({path, link}, rc), nullptr);
    EXPECT_EQ(rc, kDiskDuplicateDevice);
    auto store = Open({path}, rc);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->AddDevice(link, [](const RecordMeta&, const DiskAddr&) {}), kDiskDuplicateDevice);
    // A second store cannot take a file this one holds.
    int second = kDiskOk;
    // A separate store opening the held file reports kDiskDeviceInUse rather than
    // kDiskDuplicateDevice. The duplicate check works within one store; the in-use check works
    // across stores.
    EXPECT_EQ(Open({link}, second), nullptr);
    EXPECT_EQ(second, kDiskDeviceInUse);
}

TEST(DiskDeviceTest, BlockDeviceHeldElsewhereOrTwiceIsRefused)
{
    std::string reason;
    if (!tarn::kiv::test::LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << reason;
    }
    TestDevices devices(Medium::Loop);
    const std::string path = devices.Add(16ull << 20, reason);
    ASSERT_FALSE(path.empty()) << reason;
    const std::string link = devices.Dir().File("alias");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    int rc = kDiskOk;
    EXPECT_EQ(Open({path, link}, rc), nullptr);
    EXPECT_EQ(rc, kDiskDuplicateDevice);

    const int holder = open(path.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(Open({path}, rc), nullptr);
    EXPECT_EQ(rc, kDiskDeviceInUse);
    close(holder);
    auto store = Open({path}, rc);
    EXPECT_NE(store, nullptr) << DiskResultText(rc);
}

// Writes to loop devices are read back (their driver may complete a short
// write as whole); files and other devices are trusted, so the store must
// tell them apart, partitions of a loop device included.
TEST(DiskDeviceTest, LoopDevicesAndTheirPartitionsAreRecognised)
{
    TestDevices files(Medium::File);
    std::string reason;
    const std::string file = files.Add(16ull << 20, reason);
    ASSERT_FALSE(file.empty()) << reason;
    std::unique_ptr<Device> device;
    // This file check runs before the loop-device skip, so it still runs on hosts where loop
    // devices cannot be created.
    ASSERT_EQ(Device::Open(file, device), kDiskOk);
    EXPECT_FALSE(device->Loop());
    if (!tarn::kiv::test::LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << reason;
    }
    tarn::kiv::test::LoopDeviceOptions options;
    options.partitionBytes = {8ull << 20, 0};
    auto loop = tarn::kiv::test::LoopDevice::Create(options, reason);
    ASSERT_NE(loop, nullptr) << reason;
    for (const std::string& path : {loop->PartitionPath(1), loop->PartitionPath(2)}) {
        ASSERT_EQ(Device::Open(path, device), kDiskOk) << path;
        EXPECT_TRUE(device->Loop()) << path;
        // Resetting closes each partition's Device before the next Open reuses the pointer.
        device.reset();
    }
    ASSERT_EQ(Device::Open(loop->Path(), device), kDiskOk);
    EXPECT_TRUE(device->Loop());
}

TEST(DiskDeviceTest, ForeignDataIsKeptUnlessFormattingIsAsked)
{
    TestDevices devices(Medium::File);
    std::string error;
    const std::string path = devices.Add(8ull << 20, error);
    const std::string text = "somebody else's file system";
    // Bytes written at offset 0 that the store did not write make the device look foreign.
    ASSERT_TRUE(PokeDevice(path, 0, text.data(), text.size()));
    int rc = kDiskOk;
    EXPECT_EQ(Open({path}, rc), nullptr);
    EXPECT_EQ(rc, kDiskForeignDevice);
    DiskStoreOptions options = OptionsFor({path});
    options.formatForeign = true;
    auto store = DiskStore::Open(options, rc);
    ASSERT_NE(store, nullptr) << DiskResultText(rc);
    RecordMeta meta;
    meta.key = "k";
    DiskAddr addr;
    const char byte = 'x';
    EXPECT_EQ(store->Append(meta, &byte, 1, addr), kDiskOk);
    store.reset();
    // Formatted now: recognised without asking again.
    store = Open({path}, rc);
    ASSERT_NE(store, nullptr) << DiskResultText(rc);
    int found = 0;
    store->Recover([&](const RecordMeta&, const DiskAddr&) { ++found; });
    EXPECT_EQ(found, 1);
}

// A loop device whose backing store runs out fails writes with EIO: appends
// report kDiskIoError and stop using the device, what was written stays
// readable, and a healthy device added later takes the appends.
TEST(DiskDeviceTest, FailingDeviceReportsErrorsAndKeepsWhatItHolds)
{
    std::string reason;
    if (!tarn::kiv::test::LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << reason;
    }
    tarn::kiv::test::LoopDeviceOptions loopOptions;
    // The device reports 32 MiB, but only 4 MiB of it can be written. The 200 appends of 100000
    // bytes, about 20 MB in all, must hit the write error long before the loop ends.
    loopOptions.sizeBytes = 32ull << 20;
    loopOptions.writableBytes = 4ull << 20;
    auto loop = tarn::kiv::test::LoopDevice::Create(loopOptions, reason);
    ASSERT_NE(loop, nullptr) << reason;
    int rc = kDiskOk;
    auto store = Open({loop->Path()}, rc);
    ASSERT_NE(store, nullptr) << DiskResultText(rc);
    std::vector<std::pair<DiskAddr, std::vector<unsigned char>>> written;
    for (int i = 0; i < 200; ++i) {
        RecordMeta meta;
        meta.key = "k" + std::to_string(i);
        auto data = Pattern(i, 100000);
        DiskAddr addr;
        rc = store->Append(meta, data.data(), data.size(), addr);
        // The loop stops at the first failure, so written holds only appends that reported
        // kDiskOk.
        if (rc != kDiskOk) {
            break;
        }
        written.emplace_back(addr, std::move(data));
    }
    ASSERT_EQ(rc, kDiskIoError) << DiskResultText(rc);
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(store->Devices()[0].failed);
    // The loop driver reports a write that its backing file took only in
    // part as complete: the store must catch that and never acknowledge it.
    for (size_t i = 0; i < written.size(); ++i) {
        const auto& [addr, data] = written[i];
        std::vector<unsigned char> got(data.size());
        uint64_t readLength = 0;
        // Every acknowledged record must read back intact from the failed device.
        ASSERT_EQ(store->Read(addr, 0, got.size(), got.data(), readLength), kDiskOk) << i;
        EXPECT_EQ(got, data);
    }
    TestDevices healthy(Medium::File);
    const std::string spare = healthy.Add(8ull << 20, reason);
    ASSERT_EQ(store->AddDevice(spare, [](const RecordMeta&, const DiskAddr&) {}), kDiskOk);
    RecordMeta meta;
    meta.key = "after";
    DiskAddr addr;
    const char byte = 'y';
    EXPECT_EQ(store->Append(meta, &byte, 1, addr), kDiskOk);
    // The spare is the store's second device, index 1. The append lands there because device 0 is
    // marked failed.
    EXPECT_EQ(addr.device, 1);
}

// A file cut short under the store: reads past its new end fail, no crash.
TEST(DiskDeviceTest, ShrunkFileFailsReads)
{
    TestDevices devices(Medium::File);
    std::string error;
    const std::string path = devices.Add(8ull << 20, error);
    int rc = kDiskOk;
    auto store = Open({path}, rc);
    ASSERT_NE(store, nullptr);
    RecordMeta meta;
    meta.key = "k";
    const auto data = Pattern(1, 50000);
    DiskAddr addr;
    ASSERT_EQ(store->Append(meta, data.data(), data.size(), addr), kDiskOk);
    // The record was appended to the 8 MiB file and the file is cut to 1 MiB, so the record's
    // blocks now lie past the end. Both Read and Remove report kDiskIoError.
    ASSERT_EQ(truncate(path.c_str(), 1ull << 20), 0);
    std::vector<unsigned char> got(data.size());
    uint64_t readLength = 0;
    EXPECT_EQ(store->Read(addr, 0, got.size(), got.data(), readLength), kDiskIoError);
    EXPECT_EQ(store->Remove(addr), kDiskIoError);
    store.reset();
    EXPECT_EQ(Open({path}, rc), nullptr);
    EXPECT_EQ(rc, kDiskTooSmall);
}

}  // namespace
}  // namespace tarn::kiv::disk::test
