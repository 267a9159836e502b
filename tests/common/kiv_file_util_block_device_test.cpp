#include "kiv_file_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv_loop_device.h"
#include "kiv_root_check.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::LoopDevice;
using test::LoopDeviceOptions;
using test::TempDir;

constexpr uint64_t kMiB = 1ULL << 20;

// A block device node whose number no driver serves: it has a status but
// no sysfs entry and cannot be opened (ENXIO).
constexpr unsigned kUnservedMajor = 240;  // reserved for local/experimental use
constexpr unsigned kUnservedMinor = 4000;

std::string MakeUnservedDeviceNode(const TempDir& dir)
{
    const std::string path = dir.File("unserved");
    if (mknod(path.c_str(), S_IFBLK | 0600, makedev(kUnservedMajor, kUnservedMinor)) != 0) {
        return "";
    }
    return path;
}

std::unique_ptr<LoopDevice> MakeLoop(const LoopDeviceOptions& options)
{
    std::string error;
    auto device = LoopDevice::Create(options, error);
    EXPECT_NE(device, nullptr) << error;
    return device;
}

#define SKIP_WITHOUT_LOOP_DEVICES()                                                                                    \
    do {                                                                                                               \
        std::string skipReason;                                                                                        \
        if (!LoopDevice::CanCreate(skipReason)) {                                                                      \
            GTEST_SKIP() << skipReason;                                                                                \
        }                                                                                                              \
    } while (0)

// ---------------------------------------------------------------------------
// ValidateRawDisk on real devices and on paths that are no devices.

enum class Target {
    WholeDisk,
    SymlinkToWholeDisk,
    PartitionedDisk,
    UnmountedPartition,
    MountedWholeDisk,
    MountedPartition,
    DiskWithMountedPartition,
    UnservedDeviceNode,
    RegularFile,
    Directory,
    CharacterDevice,
    MissingPath,
};

struct ValidateCase {
    const char* name;
    Target target;
    bool valid;
    // Expected reason; the partition name is appended where the reason names one.
    const char* reason;
};

void PrintTo(const ValidateCase& c, std::ostream* os)
{
    *os << c.name;
}

class ValidateRawDiskTest : public ::testing::TestWithParam<ValidateCase> {
protected:
    // The path to check for the case's target; sets mExpectedPartitions for
    // a partitioned disk.
    std::string Prepare(Target target)
    {
        LoopDeviceOptions options;
        options.sizeBytes = 64 * kMiB;
        switch (target) {
            case Target::RegularFile:
                EXPECT_TRUE(mDir.WriteFile("plain", "not a disk"));
                return mDir.File("plain");
            case Target::Directory:
                return mDir.Path();
            case Target::CharacterDevice:
                return "/dev/null";
            case Target::MissingPath:
                return mDir.File("missing");
            case Target::UnservedDeviceNode:
                return MakeUnservedDeviceNode(mDir);
            case Target::WholeDisk:
            case Target::SymlinkToWholeDisk:
                break;
            case Target::PartitionedDisk:
            case Target::UnmountedPartition:
                options.partitionBytes = {16 * kMiB, 0};
                break;
            case Target::MountedWholeDisk:
                options.mountExt4 = true;
                break;
            case Target::MountedPartition:
            case Target::DiskWithMountedPartition:
                options.partitionBytes = {16 * kMiB, 0};
                options.mountExt4 = true;
                options.mountPartition = 2;
                break;
        }
        mDevice = MakeLoop(options);
        if (mDevice == nullptr) {
            return "";
        }
        switch (target) {
            case Target::SymlinkToWholeDisk: {
                const std::string link = mDir.File("disk-link");
                EXPECT_EQ(symlink(mDevice->Path().c_str(), link.c_str()), 0);
                return link;
            }
            case Target::UnmountedPartition:
                return mDevice->PartitionPath(1);
            case Target::MountedPartition:
                return mDevice->PartitionPath(2);
            default:
                return mDevice->Path();
        }
    }

    TempDir mDir{"kiv_raw_disk"};
    std::unique_ptr<LoopDevice> mDevice;
};

bool NeedsBlockDevice(Target target)
{
    switch (target) {
        case Target::RegularFile:
        case Target::Directory:
        case Target::CharacterDevice:
        case Target::MissingPath:
            return false;
        default:
            return true;
    }
}

TEST_P(ValidateRawDiskTest, AcceptsOnlyWholeUnpartitionedUnmountedDevices)
{
    const ValidateCase& c = GetParam();
    ASSERT_TRUE(mDir.Valid()) << mDir.Error();
    if (NeedsBlockDevice(c.target)) {
        if (c.target == Target::UnservedDeviceNode && !test::IsRoot()) {
            GTEST_SKIP() << test::NeedsRootReason("create a block device node");
        }
        if (c.target != Target::UnservedDeviceNode) {
            SKIP_WITHOUT_LOOP_DEVICES();
        }
    }
    const std::string path = Prepare(c.target);
    ASSERT_FALSE(path.empty());

    std::string reason = "left over from an earlier call";
    const bool valid = FileUtil::ValidateRawDisk(path, reason);

    std::string expected = c.reason;
    if (c.target == Target::PartitionedDisk || c.target == Target::DiskWithMountedPartition) {
        // The first partition in directory order is named; either may come first.
        const bool namesOne = reason == expected + mDevice->PartitionName(1) ||
                              reason == expected + mDevice->PartitionName(2);
        EXPECT_TRUE(namesOne) << reason;
    } else {
        EXPECT_EQ(reason, expected);
    }
    EXPECT_EQ(valid, c.valid);
}

const ValidateCase kValidateCases[] = {
    {"WholeDisk", Target::WholeDisk, true, ""},
    {"SymlinkToWholeDisk", Target::SymlinkToWholeDisk, true, ""},
    {"UnmountedPartition", Target::UnmountedPartition, true, ""},
    {"PartitionedDisk", Target::PartitionedDisk, false, "the configured device contains partition "},
    {"DiskWithMountedPartition", Target::DiskWithMountedPartition, false, "the configured device contains partition "},
    {"MountedWholeDisk", Target::MountedWholeDisk, false, "the configured device is mounted"},
    {"MountedPartition", Target::MountedPartition, false, "the configured device is mounted"},
    {"UnservedDeviceNode", Target::UnservedDeviceNode, false, "failed to resolve device topology"},
    {"RegularFile", Target::RegularFile, false, "the configured path is not a block device"},
    {"Directory", Target::Directory, false, "the configured path is not a block device"},
    {"CharacterDevice", Target::CharacterDevice, false, "the configured path is not a block device"},
    {"MissingPath", Target::MissingPath, false, "failed to get device status"},
};

INSTANTIATE_TEST_SUITE_P(Targets, ValidateRawDiskTest, ::testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// CheckNotMounted and CheckNoPartitions on prepared files and folders.

struct MountTableCase {
    const char* name;
    const char* table;  // nullptr: the file does not exist
    bool notMounted;
    const char* reason;  // expected reason; "" means left untouched
};

void PrintTo(const MountTableCase& c, std::ostream* os)
{
    *os << c.name;
}

class CheckNotMountedTest : public ::testing::TestWithParam<MountTableCase> {};

TEST_P(CheckNotMountedTest, FindsTheDeviceOnlyInTheDeviceField)
{
    const MountTableCase& c = GetParam();
    TempDir dir("kiv_mountinfo");
    ASSERT_TRUE(dir.Valid()) << dir.Error();
    if (c.table != nullptr) {
        ASSERT_TRUE(dir.WriteFile("mountinfo", c.table));
    }
    std::string reason = "untouched";
    EXPECT_EQ(FileUtil::CheckNotMounted(dir.File("mountinfo"), "7:1", reason), c.notMounted);
    EXPECT_EQ(reason, *c.reason == '\0' ? "untouched" : c.reason);
}

const MountTableCase kMountTableCases[] = {
    {"Missing", nullptr, false, "failed to inspect mounted devices"},
    {"Empty", "", false, "failed to parse mounted devices"},
    {"OnlyShortLines", "1 2\n\n   \n", false, "failed to parse mounted devices"},
    {"DeviceMounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n45 22 7:1 / /mnt rw - ext4 /dev/loop1 rw\n", false,
     "the configured device is mounted"},
    {"TabsSeparateFields", "45\t22\t7:1 / /mnt rw - ext4 /dev/loop1 rw\n", false, "the configured device is mounted"},
    {"LastLineWithoutNewline", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n45 22 7:1 / /mnt", false,
     "the configured device is mounted"},
    {"OtherDevicesOnly", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n45 22 7:10 / /mnt rw - ext4 /dev/loop10 rw\n", true, ""},
    // Device numbers elsewhere in a line (a source "7:1" or a root "/7:1") do not count.
    {"NumberInOtherFields", "7:1 7:1 0:50 /7:1 /mnt rw - tmpfs 7:1 rw\n", true, ""},
    {"ShortLinesSkipped", "7:1\n22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", true, ""},
};

INSTANTIATE_TEST_SUITE_P(Tables, CheckNotMountedTest, ::testing::ValuesIn(kMountTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckNoPartitionsTest, ReportsAPartitionSubdirectoryAndIgnoresOtherEntries)
{
    TempDir dir("kiv_sysfs");
    ASSERT_TRUE(dir.Valid()) << dir.Error();
    // A disk's sysfs folder: attribute files and folders without "partition".
    ASSERT_EQ(mkdir(dir.File("queue").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("holders").c_str(), 0755), 0);
    ASSERT_TRUE(dir.WriteFile("size", "131072\n"));
    // Any folder holding a file named "partition" is a partition, whatever
    // its own name.
    ASSERT_TRUE(dir.WriteFile("queue/partition", ""));
    std::string reason = "untouched";
    EXPECT_FALSE(FileUtil::CheckNoPartitions(dir.Path(), reason));
    EXPECT_EQ(reason, "the configured device contains partition queue");

    ASSERT_EQ(unlink(dir.File("queue/partition").c_str()), 0);
    reason = "untouched";
    EXPECT_TRUE(FileUtil::CheckNoPartitions(dir.Path(), reason));
    EXPECT_EQ(reason, "untouched");

    reason = "untouched";
    EXPECT_FALSE(FileUtil::CheckNoPartitions(dir.File("absent"), reason));
    EXPECT_EQ(reason, "failed to inspect device partitions");
}

// ---------------------------------------------------------------------------
// GetDiskCapacityWithDiagnostics.

TEST(DiskCapacityTest, OneGibDeviceReportsItsSizeDirectlyAndThroughALink)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    LoopDeviceOptions options;
    options.sizeBytes = 1ULL << 30;
    auto device = MakeLoop(options);
    ASSERT_NE(device, nullptr);
    TempDir dir("kiv_capacity");
    const std::string link = dir.File("disk-link");
    ASSERT_EQ(symlink(device->Path().c_str(), link.c_str()), 0);

    for (const std::string& path : {device->Path(), link}) {
        std::string operation = "stale";
        int err = -1;
        EXPECT_EQ(FileUtil::GetDiskCapacityWithDiagnostics(path, operation, err), 1073741824) << path;
        EXPECT_EQ(operation, "") << path;
        EXPECT_EQ(err, 0) << path;
    }
}

// Whether no backing file is bound to the loop device named by its sysfs
// folder.
bool LoopUnbound(const std::string& sysfsDir)
{
    struct stat st {};
    return stat((sysfsDir + "/loop/backing_file").c_str(), &st) != 0;
}

// A detach is deferred while anyone else holds the device open (a device
// manager probing a new disk does, briefly): waits up to two seconds for it.
bool WaitUntilUnbound(const std::string& sysfsDir)
{
    for (int poll = 0; poll < 200; ++poll) {
        if (LoopUnbound(sysfsDir)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

TEST(DiskCapacityTest, DetachedDeviceReportsZeroWithoutFailedOperation)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    // Tests running beside this one attach loop devices too, and the kernel
    // hands out the lowest free one: the detached device may be taken again
    // before or during the probe. A probe is only judged when the device was
    // unbound on both sides of it; otherwise it is tried on a new device.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto device = MakeLoop(LoopDeviceOptions{});
        ASSERT_NE(device, nullptr);
        const std::string path = device->Path();
        const std::string sysfs = device->SysfsDir();
        device->Detach();
        if (!WaitUntilUnbound(sysfs)) {
            continue;
        }
        std::string operation = "stale";
        int err = -1;
        const int64_t capacity = FileUtil::GetDiskCapacityWithDiagnostics(path, operation, err);
        if (!LoopUnbound(sysfs)) {
            continue;
        }
        // A loop device without backing file opens fine and has no bytes: the
        // caller tells a zero size apart from a failed probe by the empty name.
        EXPECT_EQ(capacity, 0);
        EXPECT_EQ(operation, "");
        EXPECT_EQ(err, 0);
        return;
    }
    FAIL() << "every detached loop device was taken by another test before it could be probed";
}

struct ProbeResult {
    int64_t capacity;
    int err;
    char operation[64];
};

// Runs the probe in a child that switched to an unprivileged uid, so that the
// device permissions apply as they do for a service without root.
bool ProbeAsNobody(const std::string& path, ProbeResult& result)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        ProbeResult child{};
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        std::string operation;
        child.capacity = FileUtil::GetDiskCapacityWithDiagnostics(path, operation, child.err);
        operation.copy(child.operation, sizeof(child.operation) - 1);
        const bool sent = write(fds[1], &child, sizeof(child)) == static_cast<ssize_t>(sizeof(child));
        _exit(sent ? 0 : 3);
    }
    close(fds[1]);
    const bool got = read(fds[0], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DiskCapacityTest, DeviceWithoutWritePermissionFailsAtOpenWithEacces)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    auto device = MakeLoop(LoopDeviceOptions{});
    ASSERT_NE(device, nullptr);
    // A node of our own for the device that others may read but not write;
    // the node under /dev keeps its permissions.
    TempDir dir("kiv_probe_node");
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string node = dir.File("disk");
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0644, device->DeviceNumber()), 0) << std::strerror(errno);
    ProbeResult result{};
    ASSERT_TRUE(ProbeAsNobody(node, result));
    EXPECT_EQ(result.capacity, 0);
    EXPECT_STREQ(result.operation, "open(O_RDWR|O_SYNC)");
    EXPECT_EQ(result.err, EACCES);
}

struct ProbeFailureCase {
    const char* name;
    const char* operation;
    int err;
};

void PrintTo(const ProbeFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class DiskCapacityFailureTest : public ::testing::TestWithParam<ProbeFailureCase> {};

// Each case names the path it builds; all need no loop device.
TEST_P(DiskCapacityFailureTest, NamesTheFailedCallAndItsErrno)
{
    const ProbeFailureCase& c = GetParam();
    TempDir dir("kiv_probe");
    ASSERT_TRUE(dir.Valid()) << dir.Error();
    std::string path;
    const std::string name = c.name;
    if (name == "MissingPath") {
        path = dir.File("missing");
    } else if (name == "DanglingLink") {
        path = dir.File("dangling");
        ASSERT_EQ(symlink(dir.File("gone").c_str(), path.c_str()), 0);
    } else if (name == "Directory") {
        path = dir.Path();
    } else if (name == "UnservedDeviceNode") {
        if (!test::IsRoot()) {
            GTEST_SKIP() << test::NeedsRootReason("create a block device node");
        }
        path = MakeUnservedDeviceNode(dir);
    } else if (name == "Fifo") {
        path = dir.File("fifo");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    ASSERT_FALSE(path.empty());
    std::string operation;
    int err = 0;
    EXPECT_EQ(FileUtil::GetDiskCapacityWithDiagnostics(path, operation, err), 0);
    EXPECT_EQ(operation, c.operation);
    EXPECT_EQ(err, c.err);
}

const ProbeFailureCase kProbeFailureCases[] = {
    {"MissingPath", "realpath", ENOENT},          {"DanglingLink", "realpath", ENOENT},
    {"Directory", "open(O_RDWR|O_SYNC)", EISDIR}, {"UnservedDeviceNode", "open(O_RDWR|O_SYNC)", ENXIO},
    {"Fifo", "lseek(SEEK_END)", ESPIPE},
};

INSTANTIATE_TEST_SUITE_P(Paths, DiskCapacityFailureTest, ::testing::ValuesIn(kProbeFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::kiv
