// The cluster's OSD stopped in the middle of writes: puts go on while the
// disk has room and then fail with a clear code after the I/O time-out,
// local objects stay readable, objects held only in the cluster fail with an
// I/O result, the log says so once, and the backlog drains when the OSD is
// back.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "backlog_workload.h"
#include "ceph_fixture.h"

namespace tarn::kiv::test {
namespace {

bool ClusterScript(const std::string& action)
{
    const char* dir = std::getenv("KIV_TEST_CEPH_DIR");
    const std::string command = std::string(KIV_CEPH_CLUSTER_SCRIPT) + " " + action + " '" + dir + "' >/dev/null";
    return std::system(command.c_str()) == 0;
}

class OutageTest : public CephEngineTest {
protected:
    void SetUp() override
    {
        if (std::getenv("KIV_TEST_CEPH_DIR") == nullptr) {
            GTEST_SKIP() << "KIV_TEST_CEPH_DIR is not set: the test cluster's OSD cannot be stopped";
        }
        CephEngineTest::SetUp();
    }
    void TearDown() override
    {
        if (mOsdStopped) {
            EXPECT_TRUE(ClusterScript("start-osd"));
        }
        CephEngineTest::TearDown();
    }

    LogCapture mLog;
    bool mOsdStopped = false;
};

TEST_F(OutageTest, PutsContinueWhileRoomLastsAndTheBacklogDrains)
{
    UseCeph(TestCephConf(), {{0, "lumpool1"}}, 3);
    EngineSetup setup;
    setup.memCap = 4 << 20;
    setup.devFileBytes = 32ull << 20;
    setup.memEvictLevel = 0;  // the write cache keeps nothing but what awaits the write-back
    Start(setup);
    constexpr size_t kSize = 256 << 10;
    ASSERT_EQ(mProbe->Write(1, "remote", "only in the cluster"), 0);
    int acknowledged = 0;
    for (; acknowledged < 20; ++acknowledged) {
        ASSERT_EQ(Put(Key(acknowledged), Value(Key(acknowledged), kSize)), KIV_OK);
    }

    ASSERT_TRUE(ClusterScript("stop-osd"));
    mOsdStopped = true;
    int refused = KIV_OK;
    while (acknowledged < 400) {
        refused = Put(Key(acknowledged), Value(Key(acknowledged), kSize));
        if (refused != KIV_OK) {
            break;
        }
        ++acknowledged;
    }
    EXPECT_EQ(refused, KIV_ERR_NO_SPACE) << "after " << acknowledged << " puts";
    EXPECT_GT(acknowledged, 40) << "puts stopped long before the disk was full";
    // Copies not yet written back stay in memory whatever the water level,
    // so the write-back need not read them from disk.
    EXPECT_GT(Resources().wCacheMemUsedSize, 0u);
    // Those put during the outage are dirty: held locally whatever room
    // their puts needed (the clean ones before them may have made it).
    for (int i = 20; i < acknowledged; i += 7) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), kSize)) << Key(i) << " result " << result;
    }
    int result = -1;
    Get("remote", result);
    EXPECT_EQ(result, KIV_ERR_IO);
    Get("remote", result);
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, "Write-back to the under-file-system failed"), 1u);
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, "Reads from the under-file-system fail"), 1u);

    ASSERT_TRUE(ClusterScript("start-osd"));
    mOsdStopped = false;
    EXPECT_TRUE(Eventually(
        [&] {
            for (int i = 0; i < acknowledged; ++i) {
                int readResult = 0;
                if (mProbe->Read(1, Key(i), readResult) != Value(Key(i), kSize)) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(120)));
    // Written back: the water level drops them.
    EXPECT_TRUE(Eventually([] { return Resources().wCacheMemUsedSize == 0; }));
    EXPECT_EQ(Put("after", "x"), KIV_OK);
}

// A delete acknowledged while the cluster is away (after the I/O time-out)
// must stay a delete through a crash: the cluster's copy would otherwise be
// read through again after the restart.
TEST_F(OutageTest, DeleteAcknowledgedDuringAnOutageSurvivesACrash)
{
    constexpr int kCount = 3;
    int toDriver[2];
    int fromDriver[2];
    ASSERT_EQ(pipe(toDriver), 0);
    ASSERT_EQ(pipe(fromDriver), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toDriver[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromDriver[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toDriver[1]);
    posix_spawn_file_actions_addclose(&actions, fromDriver[0]);
    const std::string dataDir = mDir.Path();
    const std::string disk = DiskFile(0);
    const std::string count = std::to_string(kCount);
    char* argv[] = {const_cast<char*>(KIV_BACKLOG_DRIVER), const_cast<char*>(dataDir.c_str()),
                    const_cast<char*>(disk.c_str()), const_cast<char*>(count.c_str()), const_cast<char*>("delete"),
                    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, KIV_BACKLOG_DRIVER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toDriver[0]);
    close(fromDriver[1]);
    FILE* from = fdopen(fromDriver[0], "r");
    // The engine's log shares standard output.
    auto waitFor = [&](const std::string& wanted) {
        char line[512] = {};
        while (std::fgets(line, sizeof(line), from) != nullptr) {
            if (wanted == line) {
                return true;
            }
        }
        return false;
    };
    bool acknowledged = waitFor("acknowledged\n");
    bool deleted = false;
    if (acknowledged) {
        acknowledged = Eventually([&] {
            for (int i = 0; i < kCount; ++i) {
                if (!mProbe->Exists(BacklogPartition(i), BacklogKey(i))) {
                    return false;
                }
            }
            return true;
        });
    }
    if (acknowledged && ClusterScript("stop-osd")) {
        mOsdStopped = true;
        deleted = write(toDriver[1], "go\n", 3) == 3 && waitFor("deleted\n");
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(from);
    close(toDriver[1]);
    ASSERT_TRUE(acknowledged) << "the objects did not reach the cluster, driver status " << status;
    ASSERT_TRUE(deleted) << "the deletes were not acknowledged during the outage, driver status " << status;

    ASSERT_TRUE(ClusterScript("start-osd"));
    mOsdStopped = false;
    Start();
    for (int i = 0; i < kCount; ++i) {
        int result = -1;
        Get(BacklogKey(i), result, ObjLocation{{BacklogPartition(i), 0}});
        EXPECT_EQ(result, KIV_ERR_NOT_FOUND) << BacklogKey(i);
    }
    EXPECT_TRUE(Eventually([&] {
        for (int i = 0; i < kCount; ++i) {
            if (mProbe->Exists(BacklogPartition(i), BacklogKey(i))) {
                return false;
            }
        }
        return true;
    }));
}

}  // namespace
}  // namespace tarn::kiv::test
