// The cache disk list derived from "veyra.disk.path", with real loop block
// devices: raw devices accepted and refused, duplicates, limits, the
// capacity probe, and the disk operations that work on real devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_loop_device.h"
#include "kiv_service_log_capture.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::LoopDevice;
using test::LoopDeviceOptions;
using test::ServiceLogCapture;
using test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;

// Sizes below are multiples of this, so expected capacities read directly: 64 * kMiB is 67,108,864
// bytes.
constexpr int64_t kMiB = 1LL << 20;

// Every test needs real loop devices. SetUp skips the whole fixture where they cannot be made, and
// gives it its own store with defaults loaded, which Derive writes "veyra.disk.path" into.
class KivConfigDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        if (!LoopDevice::CanCreate(reason)) {
            // GTEST_SKIP inside SetUp also skips the test body.
            GTEST_SKIP() << "cache disks are raw block devices, made here as loop devices: " << reason;
        }
        mStore = MakeRef<KivConfig>();
        ASSERT_TRUE(mStore);
        mStore->LoadDefaultConf();
        ASSERT_TRUE(mLog.Valid());
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
    }

    // On failure it records a non-fatal failure with the reason and returns null, so callers
    // assert the pointer before using it.
    std::unique_ptr<LoopDevice> MakeDevice(const LoopDeviceOptions& options)
    {
        std::string error;
        std::unique_ptr<LoopDevice> device = LoopDevice::Create(options, error);
        EXPECT_NE(device, nullptr) << error;
        return device;
    }

    std::unique_ptr<LoopDevice> MakeDevice(int64_t bytes)
    {
        LoopDeviceOptions options;
        options.sizeBytes = static_cast<uint64_t>(bytes);
        return MakeDevice(options);
    }

    // A holder with disk caching on, as the daemon step before sets it; in
    // virtual standalone mode with `deviceCount` > 0.
    Ref<KivConfig> Holder(int32_t deviceCount = 0)
    {
        Ref<KivConfig> holder = MakeRef<KivConfig>();
        holder->mDaemonConfig.diskEnable = true;
        if (deviceCount > 0) {
            // Virtual mode needs device info as well as a positive count; device id 0 is below any
            // positive count.
            holder->SetStandaloneDeviceInfo(0);
            holder->mDaemonConfig.standaloneDeviceCount = deviceCount;
        }
        return holder;
    }

    // The log is cleared after storing the text, so each check sees only this derivation's
    // messages.
    int Derive(const Ref<KivConfig>& holder, const std::string& diskPathText)
    {
        mStore->AddStrConf({"veyra.disk.path", diskPathText}, nullptr);
        mLog.Clear();
        return holder->AutoConfigDaemonDisk(mStore);
    }

    // Joins `times` copies with ':', the list separator, so Join(p, 3) gives "p:p:p"; a `times` of
    // 0 or 1 gives p alone.
    static std::string Join(const std::string& path, size_t times)
    {
        std::string text = path;
        for (size_t i = 1; i < times; ++i) {
            text += ":" + path;
        }
        return text;
    }

    Ref<Configuration> mStore;
    ServiceLogCapture mLog;
    TempDir mDir{"kiv_disk"};
};

TEST_F(KivConfigDiskTest, RawDevicesGivePathsAndCapacitiesInOrderAndRetryStartsOver)
{
    auto first = MakeDevice(64 * kMiB);
    auto second = MakeDevice(32 * kMiB);
    ASSERT_TRUE(first && second);
    // A link inside the temp dir that points at the second device; the stored path must be the
    // device's canonical path, not the link.
    ASSERT_EQ(symlink(second->Path().c_str(), mDir.File("second").c_str()), 0);

    Ref<KivConfig> holder = Holder();
    // The blanks around the list must not reach the stored paths.
    const std::string text = "  " + first->Path() + ":" + mDir.File("second") + " ";
    // Deriving twice on one holder must replace the lists rather than append: two entries each
    // time, not four.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_EQ(Derive(holder, text), KivConfig::KIV_CONF_OK);
        // Paths in canonical form: the link names its device.
        EXPECT_THAT(holder->mDaemonConfig.diskPaths, ElementsAre(first->Path(), second->Path()));
        EXPECT_THAT(holder->mDaemonConfig.diskCapacities, ElementsAre(64 * kMiB, 32 * kMiB));
    }
}

// Each text holds one unusable path. Derivation returns KIV_CONF_FAILED and logs the reason; in
// the first case the good path comes first, so the checks get past it to the missing one.
TEST_F(KivConfigDiskTest, UnusablePathsFailAtTheFirstWithTheirReason)
{
    auto good = MakeDevice(16 * kMiB);
    LoopDeviceOptions partitioned;
    partitioned.partitionBytes = {0};
    auto table = MakeDevice(partitioned);
    LoopDeviceOptions mountedOptions;
    mountedOptions.mountExt4 = true;
    auto mounted = MakeDevice(mountedOptions);
    ASSERT_TRUE(good && table && mounted);
    ASSERT_TRUE(mDir.WriteFile("plain", "not a device"));
    // One character longer than kMaxPathLength once the slash is counted; it is reported as not
    // existing.
    const std::string longPath = "/" + std::string(KivConfig::kMaxPathLength, 'd');

    struct Case {
        std::string text;
        std::string message;
    };
    const std::string notAvailable = "Disk path is not available for raw cache, value ";
    const std::vector<Case> cases = {
        {good->Path() + ":" + mDir.File("missing"), "Disk path not exist, value " + mDir.File("missing")},
        {":" + good->Path(), "Disk path not exist, value "},
        {longPath, "Disk path not exist, value " + longPath},
        {"xxx:xxx:xxx", "Disk path not exist, value xxx"},  // the key's default
        {mDir.File("plain"), notAvailable + mDir.File("plain") + ", reason: the configured path is not a block device"},
        {table->Path(), notAvailable + table->Path() + ", reason: the configured device contains partition " +
                            table->PartitionName(1)},
        {mounted->Path(), notAvailable + mounted->Path() + ", reason: the configured device is mounted"},
    };
    // A fresh holder per case, so no list from an earlier case remains.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 100));
        Ref<KivConfig> holder = Holder();
        EXPECT_EQ(Derive(holder, c.text), KivConfig::KIV_CONF_FAILED);
        EXPECT_THAT(mLog.Messages(), Contains(c.message));
    }
}

TEST_F(KivConfigDiskTest, AtMostSixtyFourPathsAndDuplicatesOnlyOutsideVirtualMode)
{
    auto device = MakeDevice(8 * kMiB);
    ASSERT_TRUE(device);
    ASSERT_EQ(symlink(device->Path().c_str(), mDir.File("alias").c_str()), 0);

    Ref<KivConfig> holder = Holder();
    // Outside virtual mode the same device 64 times is accepted, since duplicates are not refused
    // there; 64 is the limit.
    ASSERT_EQ(Derive(holder, Join(device->Path(), 64)), KivConfig::KIV_CONF_OK);
    EXPECT_EQ(holder->mDaemonConfig.diskPaths.size(), 64u);
    EXPECT_EQ(holder->mDaemonConfig.diskCapacities.size(), 64u);

    const std::string tooMany = Join(device->Path(), 65);
    EXPECT_EQ(Derive(Holder(), tooMany), KivConfig::KIV_CONF_FAILED);
    // The message quotes the whole rejected text.
    EXPECT_THAT(mLog.Messages(), Contains("Failed to spilt disk path, number of paths cannot exceed 64. " + tooMany));

    const std::string twoNames = device->Path() + ":" + mDir.File("alias");
    // The alias resolves to the same device: outside virtual mode it gives two entries, while
    // virtual mode refuses it and names the canonical path.
    EXPECT_EQ(Derive(Holder(), twoNames), KivConfig::KIV_CONF_OK);
    EXPECT_EQ(Derive(Holder(2), twoNames), KivConfig::KIV_CONF_FAILED);
    EXPECT_THAT(mLog.Messages(), Contains("Duplicate standalone virtual block device, value " + device->Path() + "."));

    // For 17 copies in virtual mode, the limit message of 16 is logged.
    EXPECT_EQ(Derive(Holder(2), Join(device->Path(), 17)), KivConfig::KIV_CONF_FAILED);
    EXPECT_THAT(mLog.Messages(), Contains("Standalone virtual disk path num limit:16, input:17."));
}

// Checks file permissions for the calling thread as an unprivileged user
// would see them (the file-system ids leave root's capabilities behind), as
// long as the object lives.
class UnprivilegedFileAccess {
public:
    // setfsuid and setfsgid return the previous ids, kept here for restoring; members initialise
    // in declaration order, so the uid changes first.
    UnprivilegedFileAccess() : mUid(setfsuid(kNobody)), mGid(setfsgid(kNobody)) {}
    ~UnprivilegedFileAccess()
    {
        // The ids are restored when the object leaves scope, gid first and then uid, the reverse
        // of the change.
        setfsgid(mGid);
        setfsuid(mUid);
    }
    // Copying is deleted so the ids are restored exactly once.
    UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
    UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

private:
    static constexpr int kNobody = 65534;
    int mUid;
    int mGid;
};

TEST_F(KivConfigDiskTest, FailedCapacityProbeIsListedOutsideVirtualModeAndFatalInside)
{
    // A node of a real device that only root may open, and a device of
    // size 0.
    auto device = MakeDevice(8 * kMiB);
    LoopDeviceOptions empty;
    empty.sizeBytes = 0;
    auto zero = MakeDevice(empty);
    ASSERT_TRUE(device && zero);
    // 0755 lets the unprivileged file-system identity traverse the temp dir and reach the node
    // inside it.
    ASSERT_EQ(chmod(mDir.Path().c_str(), 0755), 0);
    const std::string locked = mDir.File("locked");
    // A second block node for the same device number, with mode 0600 and owned by root, so the
    // unprivileged open fails with EACCES.
    ASSERT_EQ(mknod(locked.c_str(), S_IFBLK | 0600, device->DeviceNumber()), 0) << std::strerror(errno);

    // The probe advice both failure messages end with.
    const std::string tail =
        ". The probe requires open(O_RDWR|O_SYNC) followed by lseek(SEEK_END). Possible causes: missing "
        "read/write permission, container devices-cgroup or runtime device-policy denial, LSM denial, a "
        "read-only/not-exposed/removed device, or a device that does not support seek.";
    // Only the derivation runs unprivileged: the log stays readable.
    const auto deriveUnprivileged = [this](const Ref<KivConfig>& holder, const std::string& text) {
        mStore->AddStrConf({"veyra.disk.path", text}, nullptr);
        mLog.Clear();
        // The guard lives only until the lambda returns, so reading the log afterwards runs with
        // the previous ids.
        UnprivilegedFileAccess unprivileged;
        return holder->AutoConfigDaemonDisk(mStore);
    };
    Ref<KivConfig> holder = Holder();
    // Outside virtual mode both failing probes, one for permission and one for zero size, still
    // succeed and are listed with capacity 0.
    ASSERT_EQ(deriveUnprivileged(holder, locked + ":" + zero->Path()), KivConfig::KIV_CONF_OK);
    EXPECT_THAT(holder->mDaemonConfig.diskCapacities, ElementsAre(0, 0));

    // In virtual mode the same locked node is fatal, and the message names the open step and
    // EACCES.
    EXPECT_EQ(deriveUnprivileged(Holder(2), locked), KivConfig::KIV_CONF_FAILED);
    EXPECT_THAT(mLog.Messages(), Contains("VEYRA initial raw block-device capacity probe failed, path:" + locked +
                                          ", operation:open(O_RDWR|O_SYNC), errno:" + std::to_string(EACCES) +
                                          ", reason:" + std::strerror(EACCES) + tail));
    // Run with full privileges: the zero-size device fails the validation step with errno 0.
    EXPECT_EQ(Derive(Holder(2), zero->Path()), KivConfig::KIV_CONF_FAILED);
    EXPECT_THAT(mLog.Messages(), Contains("VEYRA initial raw block-device capacity probe failed, path:" + zero->Path() +
                                          ", operation:capacity-validation, errno:0, reason:device returned a "
                                          "zero capacity" +
                                          tail));
}

TEST_F(KivConfigDiskTest, DisabledOrEmptyDiskListResetsMemory)
{
    Ref<KivConfig> disabled = Holder();
    disabled->mDaemonConfig.diskEnable = false;
    disabled->mDaemonConfig.diskPaths = {"/dev/stale"};
    // With the disk cache disabled, the lists are cleared even though the text names a path, so
    // the stale entry goes.
    EXPECT_EQ(Derive(disabled, "/dev/stale"), KivConfig::KIV_CONF_OK);
    EXPECT_TRUE(disabled->mDaemonConfig.diskPaths.empty());
    EXPECT_THAT(mLog.Messages(), Contains("Disk cache is disabled, skip disk config."));

    // Enabled but nothing left after the split (a lone ":" gives one empty
    // piece, so only an empty text reaches this).
    Ref<KivConfig> empty = Holder();
    // An empty text also sets the memory capacity to 0.
    EXPECT_EQ(Derive(empty, ""), KivConfig::KIV_CONF_OK);
    EXPECT_EQ(empty->mDaemonConfig.memCap, 0u);
    EXPECT_THAT(mLog.Messages(),
                Contains("This server config disk is null, memory reset to 0, server can not join pt."));
}

TEST_F(KivConfigDiskTest, AddedDiskIsProbedWithoutChecks)
{
    auto device = MakeDevice(24 * kMiB);
    ASSERT_TRUE(device);
    Ref<KivConfig> holder = Holder();
    // No validation here: a missing path is appended with capacity 0, and the real device with its
    // probed size.
    holder->ResizeDaemonConfigDisks(mDir.File("missing"));
    holder->ResizeDaemonConfigDisks(device->Path());
    EXPECT_THAT(holder->mDaemonConfig.diskPaths, ElementsAre(mDir.File("missing"), device->Path()));
    EXPECT_THAT(holder->mDaemonConfig.diskCapacities, ElementsAre(0, 24 * kMiB));

    uint32_t index = 0;
    // The appended device is found at index 1, behind the missing path.
    EXPECT_EQ(holder->CheckDiskIsExist(device->Path(), index), 1);
    EXPECT_EQ(index, 1u);
}

}  // namespace
}  // namespace tarn::kiv
