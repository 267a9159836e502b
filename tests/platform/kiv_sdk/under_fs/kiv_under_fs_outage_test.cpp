// The cluster's OSD stopped in the middle of writes: puts go on while the
// disk has room and then fail with a clear code after the I/O time-out,
// local objects stay readable, objects held only in the cluster fail with an
// I/O result, the log says so once, and the backlog drains when the OSD is
// back.
#include <cstdlib>
#include <vector>

#include "backlog_driver_process.h"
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
    // The refusal blames the cluster, not the disk.
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_ERROR, "Put refused: the cluster took no write-back"), 1u);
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

// The readiness probe asks the cluster itself, so it sees an outage with no
// operation in flight, within the I/O time-out, and the cluster's return.
TEST_F(OutageTest, HealthProbeSeesTheClusterGoAndComeBack)
{
    UseCeph(TestCephConf(), {{0, "lumpool1"}}, 3);
    Start(EngineSetup{});
    KivEngineHealth health = KivProbeEngineHealth();
    EXPECT_TRUE(health.running);
    EXPECT_TRUE(health.underFs);
    EXPECT_EQ(health.underFsResult, KIV_OK);

    ASSERT_TRUE(ClusterScript("stop-osd"));
    mOsdStopped = true;
    health = KivProbeEngineHealth();
    EXPECT_EQ(health.underFsResult, KIV_ERR_IO);
    EXPECT_EQ(health.failedDisks, 0u) << "the disks are not to blame";

    ASSERT_TRUE(ClusterScript("start-osd"));
    mOsdStopped = false;
    EXPECT_TRUE(Eventually([] { return KivProbeEngineHealth().underFsResult == KIV_OK; }, std::chrono::seconds(120)));
}

// Puts written back, overwritten while the OSD is stopped, then deleted,
// with the node killed at each point: after the restart every key holds the
// newest acknowledged state (the overwrite, or nothing once the delete was
// acknowledged, either of them while the delete was in flight), locally and
// in the cluster, and never the value the overwrite replaced. Deletes are
// acknowledged during the outage without waiting for the cluster.
TEST_F(OutageTest, NewestAcknowledgedStateSurvivesAKillDuringAnOutage)
{
    constexpr int kCount = 3;
    enum class Expect { kOverwrite, kOverwriteOrNothing, kNothing };
    const struct {
        const char* killPoint;
        std::vector<std::string> commands;  // after the overwrite, before the kill
        std::string awaited;                // what the driver says before the kill
        Expect expect;
    } cases[] = {
        {"after the overwrite", {}, "", Expect::kOverwrite},
        {"while the delete is in flight", {"delete"}, "", Expect::kOverwriteOrNothing},
        {"after the delete", {"delete"}, "deleted", Expect::kNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.killPoint);
        WipeLocalTiers();
        mProbe->Clear();
        {
            BacklogDriver driver(mDir.Path(), DiskFile(0), kCount, "commands");
            ASSERT_TRUE(driver.WaitFor("acknowledged"));
            ASSERT_TRUE(Eventually([&] {
                for (int i = 0; i < kCount; ++i) {
                    int result = 0;
                    if (mProbe->Read(BacklogPartition(i), BacklogKey(i), result) != BacklogValue(i)) {
                        return false;
                    }
                }
                return true;
            })) << "the first values did not reach the cluster";
            ASSERT_TRUE(ClusterScript("stop-osd"));
            mOsdStopped = true;
            ASSERT_TRUE(driver.Send("overwrite") && driver.WaitFor("overwritten"));
            for (const std::string& command : c.commands) {
                ASSERT_TRUE(driver.Send(command));
            }
            if (!c.awaited.empty()) {
                ASSERT_TRUE(driver.WaitFor(c.awaited)) << "status " << driver.Kill();
            }
        }  // killed
        ASSERT_TRUE(ClusterScript("start-osd"));
        mOsdStopped = false;
        Start();
        for (int i = 0; i < kCount; ++i) {
            const ObjLocation where{{BacklogPartition(i), 0}};
            int result = -1;
            const std::string got = Get(BacklogKey(i), result, where);
            const bool overwrite = result == KIV_OK && got == BacklogOverwrite(i);
            const bool nothing = result == KIV_ERR_NOT_FOUND;
            EXPECT_TRUE(c.expect == Expect::kOverwrite            ? overwrite
                        : c.expect == Expect::kOverwriteOrNothing ? overwrite || nothing
                                                                  : nothing)
                << BacklogKey(i) << ": result " << result << ", " << got.size() << " bytes"
                << (got == BacklogValue(i) ? " (the overwritten value)" : "");
            // The cluster comes to agree with what this node serves.
            EXPECT_TRUE(Eventually([&] {
                int probe = 0;
                const std::string there = mProbe->Read(BacklogPartition(i), BacklogKey(i), probe);
                return nothing ? probe == -ENOENT : there == got;
            })) << BacklogKey(i);
        }
    }
}

}  // namespace
}  // namespace tarn::kiv::test
