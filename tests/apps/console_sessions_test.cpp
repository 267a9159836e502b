// Sessions of one kiv-console on the real engine and plug-in: the console's
// own input and attach clients, each with its own open cache, none holding
// up another, long lines stopped by their operator.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app_process.h"
#include "attach_client.h"
#include "console_test_paths.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

class ConsoleSessionsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        ASSERT_EQ(mkdir(mDir.File("sock").c_str(), 0700), 0);
        ASSERT_TRUE(mDir.WriteFile("v.bin", "0123456789"));
        mConsole = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{kConsoleBin, "--data-dir", mDir.File("data"), "--socket", SocketPath()},
            mDir.File("console.out"), mDir.File("console.err"));
        ASSERT_TRUE(WaitForText(*mConsole, mDir.File("console.err"), "Diagnose plug-in")) << Log();
    }

    void TearDown() override
    {
        mConsole->CloseInput();
        mConsole->Stop(SIGTERM);
    }

    std::string SocketPath() const { return mDir.File("sock/console.sock"); }
    std::string Log() const { return TempDir::ReadFile(mDir.File("console.err")); }

    TempDir mDir{"kiv_sessions"};
    std::unique_ptr<BackgroundProcess> mConsole;
};

TEST_F(ConsoleSessionsTest, EachSessionWorksInItsOwnOpenCache)
{
    AttachClient a(SocketPath());
    AttachClient b(SocketPath());
    ASSERT_GE(a.Fd(), 0);
    ASSERT_GE(b.Fd(), 0);
    const std::string value = mDir.File("v.bin");
    EXPECT_EQ(a.Run("sdk create 1 0 0"), "Create cache success, tenantId:1.\n");
    EXPECT_EQ(b.Run("sdk listall k"), "Create and open a cache first!\n");  // A's cache is not B's
    EXPECT_EQ(b.Run("sdk create 2 0 0"), "Create cache success, tenantId:2.\n");
    EXPECT_NE(a.Run("sdk put ka " + value + " 10 3").find("Put value success, key:ka"), std::string::npos);
    EXPECT_NE(b.Run("sdk put kb " + value + " 10 3").find("Put value success, key:kb"), std::string::npos);
    EXPECT_EQ(b.Run("sdk destroy 2"), "Destroy cache success, tenantId:2\n");
    // B's destroy leaves A's cache, and A's next puts, alone.
    EXPECT_NE(a.Run("sdk put ka2 " + value + " 10 3").find("Put value success, key:ka2"), std::string::npos);
    const std::string listed = a.Run("sdk listall k");
    EXPECT_NE(listed.find("List all success, obj num: 2."), std::string::npos) << listed;
    EXPECT_EQ(listed.find("kb"), std::string::npos) << listed;
    // The console's own session has opened nothing.
    ASSERT_TRUE(mConsole->Write("sdk cachehit\n"));
    EXPECT_TRUE(WaitForText(*mConsole, mDir.File("console.out"), "Create and open a cache first!\n"));
}

TEST_F(ConsoleSessionsTest, PutFromAFifoWaitsWithoutHoldingOthersAndStopsAtCtrlC)
{
    const std::string fifo = mDir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    AttachClient a(SocketPath());
    AttachClient b(SocketPath());
    EXPECT_EQ(a.Run("sdk create 1 0 0"), "Create cache success, tenantId:1.\n");

    // No writer yet: the put waits, and the other session is not held up.
    ASSERT_TRUE(a.Send("sdk put k " + fifo + " 6 3"));
    std::string started;
    ASSERT_EQ(a.Next(started), 'O');  // the put runs: it printed its location before it waits
    EXPECT_EQ(b.Run("sdk list").substr(0, 8), "Cache#0\n");
    // Ctrl-C in kiv-cli sends CANCEL.
    ASSERT_TRUE(WriteAttachFrame(a.Fd(), AttachFrameType::CANCEL, ""));
    std::string out;
    int32_t result = 0;
    ASSERT_TRUE(a.Finish(out, result));
    EXPECT_EQ(started + out, "Location info: 3.\nRead value from file cancelled.\n");
    EXPECT_NE(result, 0);

    // A writer that comes later, in pieces, delivers the whole value.
    ASSERT_TRUE(a.Send("sdk put k " + fifo + " 6 3"));
    std::thread writer([&fifo] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "abc", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(write(fd, "def", 3), 3);
        close(fd);
    });
    ASSERT_TRUE(a.Finish(out, result));
    writer.join();
    EXPECT_EQ(out, "Location info: 3.\nPut value success, key:k, length:6.\n");
    EXPECT_EQ(result, 0);
    // A writer that ends too early leaves a short read, as a short file does.
    ASSERT_TRUE(a.Send("sdk put k2 " + fifo + " 6 3"));
    {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_EQ(write(fd, "ab", 2), 2);
        close(fd);
    }
    ASSERT_TRUE(a.Finish(out, result));
    EXPECT_EQ(out, "Location info: 3.\nRead value from file failed, errno:0.\n");
    // get into a FIFO that nobody reads fails at once.
    EXPECT_EQ(a.Run("sdk get k 0 6 3 " + fifo), "fopen file failed, file:" + fifo + ".\n");
}

TEST_F(ConsoleSessionsTest, CtrlCCancelsARunningBenchmarkAndTheSessionGoesOn)
{
    AttachClient a(SocketPath());
    EXPECT_EQ(a.Run("sdk create 1 0 0"), "Create cache success, tenantId:1.\n");
    struct Case {
        std::string line;
        std::string cancelled;
    };
    const Case cases[] = {
        {"sdk perf write 4 2 1000000", "Perf test cancelled.\n"},
        {"sdk batchgetmixperf 64 8 2 50 100000 64", "BatchGet mix perf cancelled.\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(a.Send(c.line));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(WriteAttachFrame(a.Fd(), AttachFrameType::CANCEL, ""));
        std::string out;
        int32_t result = 0;
        ASSERT_TRUE(a.Finish(out, result)) << c.line;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.line;
        EXPECT_NE(result, 0) << c.line;
        // One line says so, and it is the last one.
        ASSERT_GE(out.size(), c.cancelled.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.cancelled.size()), c.cancelled) << out;
        EXPECT_EQ(out.find("cancelled"), out.size() - c.cancelled.size() + c.cancelled.find("cancelled")) << out;
        // The session runs its next line.
        EXPECT_EQ(a.Run("sdk open 1"), "Open cache success, tenantId:1\n");
    }
}

}  // namespace
}  // namespace tarn::kiv::test
