// The host's mapping of its settings holder onto the engine's options: every
// setting reaches the engine as the holder has it, the water levels stay
// live, and the engine's start (not the host) puts them in range.
#include <gtest/gtest.h>

#include <functional>

#include "client_log_capture.h"
#include "engine_fixture.h"
#include "kiv_sdk_host_options.h"

namespace tarn::kiv::test {
namespace {

using namespace std::chrono_literals;

// Leaves the holder as it found it: it outlives the test.
class HostOptionsTest : public ::testing::Test {
protected:
    // The holder is a process-wide instance, so the four sections this test edits are copied first
    // and put back in TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        mDaemon = Holder().mDaemonConfig;
        mCm = Holder().mCmConfig;
        mUnderFs = Holder().mUnderFsConfig;
        mNet = Holder().mNetConfig;
    }
    void TearDown() override
    {
        // Any engine the test started is stopped before the settings are put back.
        KivShutdown();
        Restore();
    }
    void Restore()
    {
        Holder().mDaemonConfig = mDaemon;
        Holder().mCmConfig = mCm;
        Holder().mUnderFsConfig = mUnderFs;
        Holder().mNetConfig = mNet;
    }
    static KivConfig& Holder() { return *KivConfig::Instance(); }
    // dataDir is fixed; an empty confPath gives a mapping with nowhere to record added disks.
    static engine::EngineOptions Mapped(const std::string& confPath = "")
    {
        return EngineOptionsFromConfig(KivConfig::Instance(), KivHostOptions{"data", confPath});
    }

    TempDir mDir{"kiv_host_options_test"};
    KivDaemonConfig mDaemon;
    KivCmConfig mCm;
    KivUnderFsConfig mUnderFs;
    KivNetConfig mNet;
};

// The mapping copies values without correcting them: a negative partition count or pipeline depth
// becomes 0 and a segment size of 0 passes as 0; range checks are left to the engine's start.
TEST_F(HostOptionsTest, EverySettingReachesTheEngineAsTheHolderHasIt)
{
    const struct {
        const char* what;
        std::function<void(KivConfig&)> set;
        std::function<bool(const engine::EngineOptions&)> holds;
    } cases[] = {
        {"memory and shares",
         [](KivConfig& c) {
             c.mDaemonConfig.memCap = 3ull << 30;
             c.mDaemonConfig.memReadRatio = 2, c.mDaemonConfig.memWriteRatio = 8;
             c.mDaemonConfig.diskReadRatio = 0, c.mDaemonConfig.diskWriteRatio = 0;
         },
         [](const engine::EngineOptions& o) {
             return o.memCap == 3ull << 30 && o.memReadRatio == 2 && o.memWriteRatio == 8 && o.diskReadRatio == 0 &&
                    o.diskWriteRatio == 0;
         }},
        {"partitions", [](KivConfig& c) { c.mCmConfig.ptsCount = 8192; },
         [](const engine::EngineOptions& o) { return o.ptsCount == 8192; }},
        {"negative partitions are none", [](KivConfig& c) { c.mCmConfig.ptsCount = -3; },
         [](const engine::EngineOptions& o) { return o.ptsCount == 0; }},
        {"disks and their engine",
         [](KivConfig& c) {
             c.mDaemonConfig.diskPaths = {"/dev/a", "/dev/b"};
             c.mDaemonConfig.ioEngine = "io_uring";
             c.mDaemonConfig.segmentSize = 2 << 20;
         },
         [](const engine::EngineOptions& o) {
             return o.diskPaths == std::vector<std::string>{"/dev/a", "/dev/b"} && o.ioEngine == "io_uring" &&
                    o.segmentSize == 2u << 20;
         }},
        {"no segment size", [](KivConfig& c) { c.mDaemonConfig.segmentSize = 0; },
         [](const engine::EngineOptions& o) { return o.segmentSize == 0; }},
        {"batch reads",
         [](KivConfig& c) {
             c.mDaemonConfig.batchGetThreadNum = 9;
             c.mDaemonConfig.batchReadWindowKeys = 10;
             c.mDaemonConfig.batchReadWindowBytesMb = 11;
             // A negative depth reaches the engine as 0, not as the least valid depth.
             c.mDaemonConfig.batchReadPipelineDepth = -1;
         },
         [](const engine::EngineOptions& o) {
             return o.batchGetThreadNum == 9 && o.batchReadWindowKeys == 10 && o.batchReadWindowBytesMb == 11 &&
                    o.batchReadPipelineDepth == 0;
         }},
        {"read-cache level and trace",
         [](KivConfig& c) { c.mDaemonConfig.rcacheMemEvictLevel = 42, c.mDaemonConfig.traceEnable = false; },
         [](const engine::EngineOptions& o) { return o.rcacheMemEvictLevel == 42 && !o.traceEnable; }},
        {"under-file-system",
         [](KivConfig& c) {
             c.mUnderFsConfig.fileSystemType = "ceph";
             c.mUnderFsConfig.cephCfgPath = "/etc/ceph/x.conf";
             c.mUnderFsConfig.cephCluster = "c1";
             c.mUnderFsConfig.cephUser = "client.u";
             c.mUnderFsConfig.cephPools = {{3, "p3"}};
             // ioTimeout is a count of seconds: 75 maps to 75s, and 0 to 0s.
             c.mDaemonConfig.ioTimeout = 75;
         },
         [](const engine::EngineOptions& o) {
             const engine::UnderFsOptions& u = o.underFs;
             return u.type == "ceph" && u.cephConfPath == "/etc/ceph/x.conf" && u.cephCluster == "c1" &&
                    u.cephUser == "client.u" && u.cephPools == std::map<uint64_t, std::string>{{3, "p3"}} &&
                    u.ioTimeout == 75s;
         }},
        {"no under-file-system type, no time-out",
         [](KivConfig& c) { c.mUnderFsConfig.fileSystemType.clear(), c.mDaemonConfig.ioTimeout = 0; },
         [](const engine::EngineOptions& o) { return o.underFs.type.empty() && o.underFs.ioTimeout == 0s; }},
        {"node address", [](KivConfig& c) { c.mNetConfig.ip = "10.1.2.3", c.mNetConfig.listenPort = 7210; },
         [](const engine::EngineOptions& o) { return o.nodeIp == "10.1.2.3" && o.nodePort == 7210; }},
    };
    // Each case edits the holder, maps it, checks the result and restores the holder, so no case
    // sees another's edits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(Holder());
        EXPECT_TRUE(c.holds(Mapped()));
        Restore();
    }
}

TEST_F(HostOptionsTest, WaterLevelsStayLiveAndAddedDisksAreRecordedBesideTheFile)
{
    // Options are mapped before the levels change; the level functions read the holder when
    // called, so 37 and 64 set afterwards are what they return.
    const engine::EngineOptions options = Mapped();
    // Index 0 is memory, 1 is disk; the returned values are put back below so the holder is left
    // as found.
    const uint64_t memLevel = Holder().ModifyConfigEvictWaterLevel(0, 37);
    const uint64_t diskLevel = Holder().ModifyConfigEvictWaterLevel(1, 64);
    EXPECT_EQ(options.memEvictLevel(), 37u);
    EXPECT_EQ(options.diskEvictLevel(), 64u);
    Holder().ModifyConfigEvictWaterLevel(0, memLevel);
    Holder().ModifyConfigEvictWaterLevel(1, diskLevel);

    EXPECT_FALSE(options.addedDisks.record) << "no file to record in";
    const engine::EngineOptions withFile = Mapped("/etc/veyra/veyra.conf");
    EXPECT_TRUE(withFile.addedDisks.record);
    EXPECT_EQ(withFile.addedDisks.recordedIn, "/etc/veyra/veyra.conf");
    // configured also reads the holder at call time: a disk listed after mapping counts as
    // configured.
    Holder().mDaemonConfig.diskPaths = {"/dev/listed"};
    EXPECT_TRUE(withFile.addedDisks.configured("/dev/listed"));
    EXPECT_FALSE(withFile.addedDisks.configured("/dev/other"));
}

// The host starts what the engine's start accepts: out-of-range batch
// settings run as the least ones, a partition count of none is refused.
TEST_F(HostOptionsTest, TheEnginesStartPutsTheHoldersSettingsInRange)
{
    // Everything here but the partition count is correctable; a count of 0 alone makes the start
    // refuse with KIV_ERR_INVALID_ARG, leaves no engine running and logs the refusal once as an
    // error.
    LogCapture log;
    Holder().mDaemonConfig.memCap = 16ull << 20;
    Holder().mDaemonConfig.diskPaths.clear();
    Holder().mDaemonConfig.batchGetThreadNum = 0;
    Holder().mDaemonConfig.batchReadWindowKeys = -4;
    Holder().mDaemonConfig.segmentSize = 0;
    Holder().mDaemonConfig.ioTimeout = 0;
    Holder().mUnderFsConfig = KivUnderFsConfig{};
    Holder().mCmConfig.ptsCount = 0;
    EXPECT_EQ(KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{mDir.Path(), ""}), KIV_ERR_INVALID_ARG);
    EXPECT_FALSE(KivIsRunning());
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_ERROR, "Invalid partition count 0"), 1u);

    // With 3 partitions the same out-of-range batch, segment and time-out settings are corrected
    // and the engine starts.
    Holder().mCmConfig.ptsCount = 3;
    ASSERT_EQ(KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{mDir.Path(), ""}), KIV_OK);
    ObjLocation location{};
    ASSERT_EQ(KivCalcLocation(1, 5, &location), KIV_OK);
    // Key hash 5 over 3 partitions lands in partition 5 % 3 = 2.
    EXPECT_EQ(location.words[0], 5u % 3);
}

}  // namespace
}  // namespace tarn::kiv::test
