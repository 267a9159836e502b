// kiv-console --check-config on careless and hostile files and disks: each
// problem one clear line, a verdict, an exit status, and nothing changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kiv_loop_device.h"
#include "kiv_root_check.h"
#include "kiv_run_command.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

// Settings that derive on any machine: no memory to reserve, no disk.
const std::string kSane = "veyra.mem.size_in_gb = 0\nveyra.disk.path =\n";

// The result of one console run. status stays -1 until RunCommand fills it.
struct CheckRun {
    int status = -1;
    std::string output;  // standard output and error
    std::string log;     // the service log
};

// Runs the console under `timeout 30`, with its log file inside dir and the check pointed at
// confPath. A check that blocks then ends with a failing status instead of stalling the test
// suite.
CheckRun RunCheck(const TempDir& dir, const std::string& confPath)
{
    CheckRun run;
    const std::string logPath = dir.File("check.log");
    // A check that waits for anything is a failure, not a hung test.
    run.status = RunCommand({"timeout", "30", KIV_CONSOLE_BIN, "--log-file", logPath, "--check-config", confPath}, "",
                            &run.output);
    // The log is read after the process exits, so it holds everything the run wrote to it.
    run.log = TempDir::ReadFile(logPath);
    return run;
}

// One check case. In each expected line, "%F" stands for the path of the written file and is
// replaced before matching.
struct FileCase {
    const char* name;
    std::string content;
    int status;
    std::vector<std::string> lines;  // each expected as a whole output line
};

// Matches whole lines only. The "\n" put before output lets the first line match, and the "\n"
// after line requires the line to end there. For example, with output "a\nb\n" and line "b", the
// code searches "\na\nb\n" for "\nb\n" and finds it. A final line without a trailing newline never
// matches.
bool HasLine(const std::string& output, const std::string& line)
{
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

class ConfigCheckTest : public ::testing::Test {
protected:
    // A temporary directory for each test; each file case is written into it.
    TempDir mDir{"kiv_check"};
};

TEST_F(ConfigCheckTest, ReportsEveryProblemOfAFileOnItsOwnLine)
{
    // "every bad key at once" expects a summary counting 1 unknown key and 3 invalid values, so
    // the check carries on past the first problem. A duplicate key gives only a note and can still
    // be valid (status 0). The file without veyra.disk.path expects 3 disk problems from the
    // default disk list.
    const FileCase cases[] = {
        {"valid", kSane, 0, {"Configuration file %F is valid."}},
        {"every bad key at once",
         kSane + "veyra.bogus = 1\nveyra.mem.size_in_gb = 99999999999\nveyra.log.level = loud\n"
                 "veyra.cm.copy_num = 3\n",
         1,
         {"<veyra.bogus>, it is an unknown key, skip it.", "<veyra.mem.size_in_gb>, it was too long.",
          "Configuration file %F is invalid: 1 unknown key, 3 invalid values."}},
        {"CRLF named as such",
         "veyra.mem.size_in_gb = 0\r\nveyra.disk.path =\r\nveyra.log.level = info\r\n",
         1,
         {"Configuration file %F has CRLF (DOS) line endings on 3 lines, first line 1: the carriage return becomes "
          "part of each value.",
          "<veyra.mem.size_in_gb>, it was empty or in wrong type, it should be a int number."}},
        {"duplicate key noted, last value wins",
         "veyra.mem.size_in_gb = 4000\n# again\n" + kSane,
         0,
         {"Note: <veyra.mem.size_in_gb> is set on lines 1 and 3; the last value is used.",
          "Configuration file %F is valid."}},
        {"duplicate key whose last value is bad",
         kSane + "veyra.mem.size_in_gb = x\n",
         1,
         {"Note: <veyra.mem.size_in_gb> is set on lines 1 and 3; the last value is used."}},
        {"default disk list of a file without one",
         "veyra.mem.size_in_gb = 0\n",
         1,
         {"Disk path not exist, value xxx", "Configuration file %F is invalid: 3 disk problems."}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same case.conf, so the path stays the same and only the
        // content changes.
        ASSERT_TRUE(mDir.WriteFile("case.conf", c.content));
        const std::string path = mDir.File("case.conf");
        const CheckRun run = RunCheck(mDir, path);
        EXPECT_EQ(run.status, c.status) << run.output;
        for (std::string line : c.lines) {
            // Only the first "%F" in a line is replaced, which is enough for the lines listed.
            if (const size_t at = line.find("%F"); at != std::string::npos) {
                line.replace(at, 2, path);
            }
            EXPECT_TRUE(HasLine(run.output, line)) << "missing: " << line << "\n" << run.output;
        }
        // The dump belongs to the debug level only.
        EXPECT_EQ(run.log.find("Configuration Dump:"), std::string::npos);
    }
}

// The debug level is set in the file itself, and the dump is expected to contain that setting's
// own line.
TEST_F(ConfigCheckTest, DumpsTheConfigurationOnlyAtDebugLevel)
{
    ASSERT_TRUE(mDir.WriteFile("debug.conf", kSane + "veyra.log.level = debug\n"));
    const CheckRun run = RunCheck(mDir, mDir.File("debug.conf"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.log.find("Configuration Dump:"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("veyra.log.level = debug"), std::string::npos) << run.log;
}

// A FIFO with no writer would block a plain read. The check has to refuse it by file type, and the
// 30-second timeout in RunCheck turns any wait into a failure. /dev/null covers character devices.
TEST_F(ConfigCheckTest, RefusesSpecialFilesWithoutWaiting)
{
    const std::string fifo = mDir.File("fifo.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = mDir.File("dir.conf");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const struct {
        std::string path;
        std::string type;
    } cases[] = {{fifo, "a FIFO"}, {dir, "a directory"}, {"/dev/null", "a character device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CheckRun run = RunCheck(mDir, c.path);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(
            HasLine(run.output, "Load conf failed as file " + c.path + " is " + c.type + ", not a regular file"))
            << run.output;
        EXPECT_TRUE(HasLine(run.output, "Configuration file " + c.path + " is invalid: it cannot be read."))
            << run.output;
    }
}

// Backup files placed next to my.conf stand in for a pending update. The check has to validate the
// backup that a start would put in place, prefer .bak.init over .bak, and leave every file byte
// for byte as it was.
TEST_F(ConfigCheckTest, ChecksThePendingBackupThatTheStartWouldApply)
{
    struct BackupCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> backups;  // file name, content
        std::string checked;
        int status;
    };
    const BackupCase cases[] = {
        {"bak with a bad value", {{"veyra.conf.bak", kSane + "veyra.log.level = loud\n"}}, "veyra.conf.bak", 1},
        {"bak.init wins over bak",
         {{"veyra.conf.bak", kSane + "veyra.log.level = loud\n"}, {"veyra.conf.bak.init", kSane}},
         "veyra.conf.bak.init",
         0},
    };
    for (const BackupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so the backups from the first case cannot affect the
        // second.
        TempDir dir("kiv_check_bak");
        ASSERT_TRUE(dir.WriteFile("my.conf", kSane));
        for (const auto& [name, content] : c.backups) {
            ASSERT_TRUE(dir.WriteFile(name, content));
        }
        const CheckRun run = RunCheck(dir, dir.File("my.conf"));
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(HasLine(run.output, "Pending backup " + dir.File(c.checked) +
                                            ": the start would put it in place of " + dir.File("my.conf") +
                                            "; checking the backup as the start would read it."))
            << run.output;
        // Nothing renamed or rewritten.
        EXPECT_EQ(TempDir::ReadFile(dir.File("my.conf")), kSane);
        for (const auto& [name, content] : c.backups) {
            EXPECT_EQ(TempDir::ReadFile(dir.File(name)), content) << name;
        }
    }
}

// Disks the start would refuse, or would format while something else uses
// them: real loop devices.
class ConfigCheckDiskTest : public ConfigCheckTest {
protected:
    // Skips the disk tests unless running as root on a host that can create loop devices. A skip
    // in SetUp also prevents the test body from running.
    void SetUp() override
    {
        std::string reason;
        if (!IsRoot()) {
            GTEST_SKIP() << NeedsRootReason("attach loop block devices");
        }
        if (!LoopDevice::CanCreate(reason)) {
            GTEST_SKIP() << reason;
        }
    }

    // Uses EXPECT because gtest's ASSERT macros only work in functions that return void. Callers
    // assert that the result is not null before using it.
    std::unique_ptr<LoopDevice> Make(const LoopDeviceOptions& options)
    {
        std::string error;
        std::unique_ptr<LoopDevice> device = LoopDevice::Create(options, error);
        EXPECT_NE(device, nullptr) << error;
        return device;
    }

    // Writes a configuration with no memory and the given colon-separated disk list, then runs the
    // check on it.
    CheckRun CheckDisks(const std::string& diskPath)
    {
        EXPECT_TRUE(mDir.WriteFile("disks.conf", "veyra.mem.size_in_gb = 0\nveyra.disk.path = " + diskPath + "\n"));
        return RunCheck(mDir, mDir.File("disks.conf"));
    }

    // The buffer starts as 1 MiB of zeros, so a short read leaves zeros instead of stale bytes,
    // and two snapshots of the same device compare equal.
    static std::string FirstMiB(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::string data(1 << 20, '\0');
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        return data;
    }
};

TEST_F(ConfigCheckDiskTest, AcceptsAnUnusedWholeDisk)
{
    const auto disk = Make({});
    ASSERT_NE(disk, nullptr);
    const CheckRun run = CheckDisks(disk->Path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(HasLine(run.output, "Configuration file " + mDir.File("disks.conf") + " is valid.")) << run.output;
}

// Eight paths, each meant to trigger one kind of refusal except the plain disk: a symlink to that
// disk, a zero-size device, an ext4-formatted device, a partition whose sibling is mounted, the
// mounted partition itself, a missing path and a regular file.
TEST_F(ConfigCheckDiskTest, NamesEachDiskProblemOnItsOwnLine)
{
    const auto plain = Make({});
    LoopDeviceOptions empty;
    empty.sizeBytes = 0;
    const auto zero = Make(empty);
    const auto formatted = Make({});
    LoopDeviceOptions parted;
    // A 64 MiB image with a 24 MiB first partition; ext4 is mounted on partition 1, so partition 2
    // sits on a disk that is in use.
    parted.sizeBytes = 64ULL << 20;
    parted.partitionBytes = {24ULL << 20, 0};
    parted.mountExt4 = true;
    parted.mountPartition = 1;
    const auto shared = Make(parted);
    ASSERT_TRUE(plain && zero && formatted && shared);
    // -F makes mkfs.ext4 format a whole device without asking; -q keeps its output quiet.
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", formatted->Path()}), 0);
    // Snapshot taken before the check, to prove afterwards that the check wrote nothing to the
    // formatted device.
    const std::string before = FirstMiB(formatted->Path());
    const std::string alias = mDir.File("same-disk");
    ASSERT_EQ(symlink(plain->Path().c_str(), alias.c_str()), 0);
    const std::string regular = mDir.File("image.img");
    ASSERT_TRUE(mDir.WriteFile("image.img", std::string(4096, 'x')));

    const std::vector<std::string> paths = {plain->Path(),
                                            alias,
                                            zero->Path(),
                                            formatted->Path(),
                                            shared->PartitionPath(2),
                                            shared->PartitionPath(1),
                                            mDir.File("missing"),
                                            regular};
    std::string list;
    for (const std::string& path : paths) {
        // Joins the paths with ':' and puts no separator before the first one.
        list += (list.empty() ? "" : ":") + path;
    }
    const CheckRun run = CheckDisks(list);
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string expected[] = {
        "Disk " + alias + ": the same device (" + plain->DeviceNumberText() + ") as " + plain->Path() +
            ", listed twice.",
        "Disk " + zero->Path() + ": the device has a size of zero.",
        "Disk " + formatted->Path() +
            ": the device holds a ext4 file-system signature; the cache does not format over it (wipefs clears it "
            "if the device is meant for the cache).",
        "Disk " + shared->PartitionPath(2) + ": partition " + shared->PartitionName(1) +
            " of the same disk is mounted; the cache does not use a partition of a disk in use.",
        "Disk path is not available for raw cache, value " + shared->PartitionPath(1) +
            ", reason: the configured device is mounted",
        "Disk path not exist, value " + mDir.File("missing"),
        "Disk path is not available for raw cache, value " + regular +
            ", reason: the configured path is not a block device",
        "Configuration file " + mDir.File("disks.conf") + " is invalid: 8 disk problems.",
    };
    for (const std::string& line : expected) {
        EXPECT_TRUE(HasLine(run.output, line)) << "missing: " << line << "\n" << run.output;
    }
    // The plain disk gets no problem line of its own: the duplicate is reported against the alias
    // that comes after it.
    EXPECT_EQ(run.output.find("Disk " + plain->Path() + ":"), std::string::npos) << run.output;
    EXPECT_EQ(FirstMiB(formatted->Path()), before) << "the check wrote to a disk";
}

// An O_EXCL open of a block device claims it exclusively, so the check should name this test's
// process as the holder. swapon can fail in a restricted environment; the active-swap line is
// expected only when it succeeded, while the swap signature is expected in both cases.
TEST_F(ConfigCheckDiskTest, NamesDevicesInUse)
{
    const auto held = Make({});
    const auto swap = Make({});
    ASSERT_TRUE(held && swap);
    const int exclusive = open(held->Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(exclusive, 0);
    ASSERT_EQ(RunCommand({"mkswap", swap->Path()}), 0);
    const bool swapOn = RunCommand({"swapon", swap->Path()}) == 0;

    const CheckRun run = CheckDisks(held->Path() + ":" + swap->Path());
    // The exclusive handle is closed and swap turned off right after the run, since the output is
    // already captured and the expectations below do not need the devices held.
    close(exclusive);
    if (swapOn) {
        EXPECT_EQ(RunCommand({"swapoff", swap->Path()}), 0);
    }
    EXPECT_EQ(run.status, 1) << run.output;
    // The holder is named: this test, which opened the device exclusively.
    EXPECT_NE(run.output.find("Disk " + held->Path() + ": the device is in use by process " + std::to_string(getpid()) +
                              " ("),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(HasLine(run.output, "Disk " + swap->Path() +
                                        ": the device holds a swap signature; the cache does not format over it "
                                        "(wipefs clears it if the device is meant for the cache)."))
        << run.output;
    if (swapOn) {
        EXPECT_TRUE(HasLine(run.output, "Disk " + swap->Path() + ": the device is an active swap device."))
            << run.output;
    }
}

}  // namespace
}  // namespace tarn::kiv::test
