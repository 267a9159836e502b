// One console per data directory and per cache disk: a second start on
// either is refused with one line naming the process that holds it, and the
// first keeps its data; the lock of a killed console does not outlive it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app_process.h"
#include "console_test_paths.h"
#include "kiv_loop_device.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

constexpr const char* kValue = "0123456789";

class ConsoleExclusiveTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        ASSERT_TRUE(mDir.WriteFile("v.bin", kValue));
    }

    // A console of its own disk that serves the given options until its
    // input closes; started once cache 2 holds key k.
    std::unique_ptr<BackgroundProcess> StartFirst(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{kConsoleBin};
        argv.insert(argv.end(), options.begin(), options.end());
        auto console = std::make_unique<BackgroundProcess>(argv, mDir.File("first.out"), mDir.File("first.err"));
        console->Write("sdk create 2 0 0\nsdk put k " + mDir.File("v.bin") + " 10 3\n");
        EXPECT_TRUE(WaitForText(*console, mDir.File("first.out"), "Put value success"))
            << TempDir::ReadFile(mDir.File("first.err"));
        return console;
    }

    // A loop device and a configuration file that names it as the only disk;
    // null (and the test skipped) where loop devices cannot be made.
    std::unique_ptr<LoopDevice> DiskWithConf(const std::string& confName, const std::string& diskPath = "")
    {
        std::string reason;
        if (!LoopDevice::CanCreate(reason)) {
            return nullptr;
        }
        LoopDeviceOptions options;
        options.sizeBytes = 32ull << 20;
        auto device = LoopDevice::Create(options, reason);
        EXPECT_TRUE(device) << reason;
        if (device) {
            EXPECT_TRUE(mDir.WriteFile(confName, "veyra.mem.size_in_gb = 1\nveyra.disk.path = " +
                                                     (diskPath.empty() ? device->Path() : diskPath) + "\n"));
        }
        return device;
    }

    // What a console on dataDir reads back of key k in cache 2.
    std::string ReadBack(const std::string& dataDir)
    {
        const std::string out = mDir.File("k.out");
        unlink(out.c_str());
        const ProcessResult run = RunProcess(
            {kConsoleBin, "--data-dir", dataDir, "-c", "sdk open 2", "-c", "sdk get k 0 10 3 " + out});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return TempDir::ReadFile(out);
    }

    TempDir mDir{"kiv_exclusive"};
};

TEST_F(ConsoleExclusiveTest, SecondConsoleOnTheDataDirectoryIsRefusedAndTheFirstKeepsItsData)
{
    // The second console brings a disk of its own: nothing but the data
    // directory is shared.
    const auto otherDisk = DiskWithConf("other.conf");
    if (!otherDisk) {
        GTEST_SKIP() << "needs a loop device as the second console's disk";
    }
    const std::string data = mDir.File("data");
    const std::string alias = mDir.File("alias");
    ASSERT_EQ(symlink(data.c_str(), alias.c_str()), 0);
    auto first = StartFirst({"--data-dir", data});
    ASSERT_FALSE(HasFailure());
    const std::string catalogue = TempDir::ReadFile(data + "/caches.list");
    ASSERT_FALSE(catalogue.empty());

    for (const std::string& dir : {data, alias}) {
        const ProcessResult second = RunProcess(
            {kConsoleBin, "--data-dir", dir, "--config", mDir.File("other.conf"), "-c", "sdk list"});
        EXPECT_EQ(second.status, 1) << dir << "\n" << second.out;
        EXPECT_NE(second.err.find("The data directory " + dir + " is in use by process " +
                                  std::to_string(first->Pid()) + " (lock file " + dir + "/engine.lock)"),
                  std::string::npos)
            << second.err;
        EXPECT_EQ(TempDir::ReadFile(data + "/caches.list"), catalogue) << "the refused console wrote to it";
    }
    // Even a crash of the first now would find its catalogue as it left it.
    ASSERT_EQ(first->Stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(ReadBack(data), kValue);
}

TEST_F(ConsoleExclusiveTest, LockOfAKilledConsoleDoesNotBlockTheNextStart)
{
    const std::string data = mDir.File("data");
    auto first = StartFirst({"--data-dir", data});
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(first->Stop(SIGKILL), 128 + SIGKILL);
    // The killed console's process id is still in the lock file.
    EXPECT_EQ(TempDir::ReadFile(data + "/engine.lock"), std::to_string(first->Pid()) + "\n");
    EXPECT_EQ(ReadBack(data), kValue);
}

TEST_F(ConsoleExclusiveTest, SecondConsoleOnTheSameDiskUnderAnotherNameIsRefused)
{
    const std::string alias = mDir.File("disk-alias");
    const auto disk = DiskWithConf("first.conf");
    if (!disk) {
        GTEST_SKIP() << "needs a loop device as the shared disk";
    }
    ASSERT_EQ(symlink(disk->Path().c_str(), alias.c_str()), 0);
    ASSERT_TRUE(mDir.WriteFile("second.conf", "veyra.mem.size_in_gb = 1\nveyra.disk.path = " + alias + "\n"));
    auto first = StartFirst({"--data-dir", mDir.File("data1"), "--config", mDir.File("first.conf")});
    ASSERT_FALSE(HasFailure());

    const ProcessResult second = RunProcess(
        {kConsoleBin, "--data-dir", mDir.File("data2"), "--config", mDir.File("second.conf"), "-c", "sdk list"});
    EXPECT_EQ(second.status, 1) << second.out;
    // Every process with the device open is named: the first console, and
    // this test, which keeps the loop device attached.
    const size_t line = second.err.find("Disk " + disk->Path() + ": the device is in use by ");
    ASSERT_NE(line, std::string::npos) << second.err;
    EXPECT_NE(second.err.substr(line, second.err.find('\n', line) - line)
                  .find("process " + std::to_string(first->Pid()) + " (kiv-console)"),
              std::string::npos)
        << second.err;
    first->CloseInput();
    EXPECT_EQ(first->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tarn::kiv::test
