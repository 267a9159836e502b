// Derivation of the daemon, cluster, client and under-file-system settings
// from the store, step by step, with their results and log texts.
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv_config.h"
#include "kiv_config_fixture.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::KivConfigFixture;
using test::ServiceLogRecord;
using test::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// Starts each test from memory 0, so derivation never depends on how much free memory the machine
// has.
class KivConfigDaemonTest : public KivConfigFixture<> {
protected:
    void SetUp() override
    {
        KivConfigFixture::SetUp();
        // Memory 0 passes the free-memory check on any machine.
        SetInt("veyra.mem.size_in_gb", 0);
    }

    // Logged messages of one level, in the order they were written.
    std::vector<std::string> Messages(const std::string& level) const { return mLog.Messages(level); }
};

// ---- log level, features, work scene ----

TEST_F(KivConfigDaemonTest, LogLevelWordsMapToNumbers)
{
    // Each word goes through the same holder in turn, so each call has to overwrite the previous
    // level.
    const std::vector<std::pair<std::string, int32_t>> table = {
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}};
    for (const auto& [word, number] : table) {
        SetStr("veyra.log.level", word);
        EXPECT_EQ(mHolder->AutoConfigDaemonLogAndOther(mStore), 0) << word;
        EXPECT_EQ(mHolder->mDaemonConfig.logLevel, number) << word;
    }
}

// "Info" is rejected, so the level words are case-sensitive. The field keeps 0.
TEST_F(KivConfigDaemonTest, UnknownLogLevelFails)
{
    SetStr("veyra.log.level", "Info");
    EXPECT_EQ(mHolder->AutoConfigDaemonLogAndOther(mStore), 1);
    EXPECT_THAT(Messages("error"), ElementsAre("Failed to load daemon log level config, invalid level Info"));
    EXPECT_EQ(mHolder->mDaemonConfig.logLevel, 0);
}

// The second pass sets every flag to "TRUE" and expects all false. This shows that only the exact
// lower-case word enables a flag and that each call rewrites every flag. The scene "bigdata" maps
// to 1.
TEST_F(KivConfigDaemonTest, FeatureFlagsAreTrueOnlyForTheWordTrue)
{
    const char* flags[] = {"veyra.data.crc.enable", "veyra.trace.enable", "veyra.cache.qos.enable",
                           "veyra.cli_tools.enable", "veyra.prometheus.enable"};
    for (const char* key : flags) {
        SetStr(key, "true");
    }
    SetStr("veyra.prometheus.exposer", "10.1.2.3:9100");
    SetInt("veyra.prometheus.scrape_interval_sec", 30);
    SetStr("veyra.work.scene", "bigdata");
    ASSERT_EQ(mHolder->AutoConfigDaemonLogAndOther(mStore), 0);
    const KivDaemonConfig& daemon = mHolder->mDaemonConfig;
    EXPECT_TRUE(daemon.crcEnable && daemon.traceEnable && daemon.qosEnable && daemon.cliToolsEnable &&
                daemon.prometheusEnable);
    EXPECT_EQ(daemon.prometheusExposer, "10.1.2.3:9100");
    EXPECT_EQ(daemon.prometheusScrapeIntervalSec, 30);
    EXPECT_EQ(daemon.workScene, 1);

    for (const char* key : flags) {
        SetStr(key, "TRUE");
    }
    ASSERT_EQ(mHolder->AutoConfigDaemonLogAndOther(mStore), 0);
    EXPECT_FALSE(daemon.crcEnable || daemon.traceEnable || daemon.qosEnable || daemon.cliToolsEnable ||
                 daemon.prometheusEnable);
}

// An unknown scene returns 3, not 1. traceEnable is set to false and the test checks it stayed
// false, showing that settings read before the scene are written even when the call fails.
TEST_F(KivConfigDaemonTest, UnknownWorkSceneIsInvalidInput)
{
    SetStr("veyra.work.scene", "web");
    SetStr("veyra.trace.enable", "false");
    EXPECT_EQ(mHolder->AutoConfigDaemonLogAndOther(mStore), 3);
    EXPECT_THAT(Messages("error"), ElementsAre("Invalid configuration with scene items: web"));
    // Settings before the scene were written.
    EXPECT_FALSE(mHolder->mDaemonConfig.traceEnable);
}

// ---- cache and memory ----

TEST_F(KivConfigDaemonTest, CacheSettingsAreCopiedAndConverted)
{
    // Several values are converted on the way in. 16 MB of segment size becomes 16 × 1048576 =
    // 16777216 bytes, 3 MB of SDK memory becomes 3145728, and a negotiate delay of 250 becomes
    // 250000.
    const std::vector<std::pair<std::string, int32_t>> values = {
        {"veyra.work.io.alignsize", 4096},
        {"veyra.work.io.timeout", 120},
        {"veyra.work.net.timeout", 64},
        {"veyra.batchget.thread.num", 48},
        {"veyra.bdm.batch_read.window_keys", 256},
        {"veyra.bdm.batch_read.window_bytes_mb", 32},
        {"veyra.bdm.batch_read.pipeline_depth", 8},
        {"veyra.bdm.batch_read.temp_pool_mb", 512},
        {"veyra.segment.size_in_mb", 16},
        {"veyra.sdkmem.size_in_mb", 3},
        {"veyra.standalone.device_count", 4},
        {"veyra.standalone.device_id_gather_timeout_sec", 7},
        {"veyra.wcache.negotiate.delay", 250},
    };
    for (const auto& [key, value] : values) {
        SetInt(key, value);
    }
    SetStr("veyra.bdm.batch_read.standalone.use_scratch_pool", "false");
    SetStr("veyra.standalone.force_new_disk", "true");
    SetStr("veyra.bdm.io_engine", "io_uring");

    ASSERT_EQ(mHolder->AutoConfigDaemonCache(mStore), 0);
    const KivDaemonConfig& daemon = mHolder->mDaemonConfig;
    EXPECT_EQ(daemon.ioAlignSize, 4096);
    EXPECT_EQ(daemon.ioTimeout, 120);
    EXPECT_EQ(daemon.netTimeout, 64);
    EXPECT_EQ(daemon.batchGetThreadNum, 48);
    EXPECT_EQ(daemon.batchReadWindowKeys, 256);
    EXPECT_EQ(daemon.batchReadWindowBytesMb, 32);
    EXPECT_EQ(daemon.batchReadPipelineDepth, 8);
    EXPECT_EQ(daemon.batchReadTempPoolMb, 512);
    EXPECT_FALSE(daemon.useScratchPool);
    EXPECT_EQ(daemon.segmentSize, 16777216);
    EXPECT_EQ(daemon.sdkMemSize, 3145728U);
    EXPECT_EQ(daemon.standaloneDeviceCount, 4);
    EXPECT_EQ(daemon.standaloneGatherTimeoutSec, 7);
    EXPECT_TRUE(daemon.standaloneForceNewDisk);
    EXPECT_EQ(daemon.wcacheNegotiateDelay, 250000);
    EXPECT_EQ(daemon.ioEngine, "io_uring");
}

// With memory 0 the cap is 0, and exactly one info line says the server cannot join.
TEST_F(KivConfigDaemonTest, ZeroMemoryPassesWithAnInfoLine)
{
    ASSERT_EQ(mHolder->AutoConfigDaemonCache(mStore), 0);
    EXPECT_EQ(mHolder->mDaemonConfig.memCap, 0U);
    EXPECT_THAT(Messages("info"),
                ElementsAre("This server config  memory is 0, disk config is invalid , server can not join pt."));
}

// Needs 2 GiB free to request 1 GiB, which leaves room for other processes taking memory during
// the run. 1 GiB gives a cap of 1073741824 bytes and no info line.
TEST_F(KivConfigDaemonTest, MemoryWithinFreeRamIsAccepted)
{
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    if (static_cast<uint64_t>(info.freeram) * info.mem_unit < 2ULL << 30) {
        GTEST_SKIP() << "needs 1 GiB of free memory with a margin";
    }
    SetInt("veyra.mem.size_in_gb", 1);
    ASSERT_EQ(mHolder->AutoConfigDaemonCache(mStore), 0);
    EXPECT_EQ(mHolder->mDaemonConfig.memCap, 1073741824U);
    EXPECT_THAT(Messages("info"), IsEmpty());
}

// 3072 GiB is 3072 × 2^30 = 3298534883328 bytes, above any machine that is not skipped. The call
// returns 1 with one error. The cap itself is already stored, but the evict level stays 0 and the
// ratio keeps "5:5" instead of "4:6", so the failure happens after the cap is set and before
// levels and ratios.
TEST_F(KivConfigDaemonTest, MemoryAboveFreeRamFailsBeforeLevelsAndRatios)
{
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const uint64_t totalBytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    const uint64_t cap = 3072ULL << 30;
    if (totalBytes >= cap) {
        GTEST_SKIP() << "the machine has more than 3 TiB of memory";
    }
    SetInt("veyra.mem.size_in_gb", 3072);
    SetInt("veyra.wcache.evict_water_level", 70);
    SetStr("veyra.cache.mem_read_write_ratio", "4:6");

    EXPECT_EQ(mHolder->AutoConfigDaemonCache(mStore), 1);
    const std::vector<std::string> errors = Messages("error");
    ASSERT_EQ(errors.size(), 1U);
    const std::string prefix = "Failed to set mem cap 3298534883328, over system free mem cap ";
    ASSERT_THAT(errors[0], StartsWith(prefix));
    // The free figure is a byte count: at most the machine's memory, and far
    // more than a count of pages would be.
    const uint64_t freeFigure = std::strtoull(errors[0].c_str() + prefix.size(), nullptr, 10);
    // Free memory changes during the run, so the lower of the two readings taken before and after
    // is used as the bound. A count of pages would fall far below a quarter of it.
    struct sysinfo after {};
    ASSERT_EQ(sysinfo(&after), 0);
    const uint64_t freeLow = std::min(static_cast<uint64_t>(info.freeram) * info.mem_unit,
                                      static_cast<uint64_t>(after.freeram) * after.mem_unit);
    EXPECT_LE(freeFigure, totalBytes);
    EXPECT_GE(freeFigure, freeLow / 4);

    EXPECT_EQ(mHolder->WcacheMemEvictLevel(), 0U);
    EXPECT_EQ(mHolder->mDaemonConfig.memReadWriteRatio, "5:5");
    EXPECT_EQ(mHolder->mDaemonConfig.memCap, cap);
}

// One row: the disk path and configured level, and the disk flag and memory evict level expected
// from them.
struct WaterLevelCase {
    std::string diskPath;
    int32_t configuredLevel;
    bool diskEnable;
    uint64_t memLevel;
};

// An empty or spaces-only disk path disables disks and raises an unset level of 0 to 90, while a
// configured 80 is kept. " /dev/sdb " counts as a disk. A lone tab also counts as a disk, because
// only spaces are trimmed.
TEST_F(KivConfigDaemonTest, WriteCacheLevelFallsBackWithoutDisks)
{
    const std::vector<WaterLevelCase> table = {
        {"   ", 0, false, 90},                               // spaces only: no disk, level raised
        {"", 0, false, 90},         {"   ", 80, false, 80},  // a configured level stays
        {" /dev/sdb ", 0, true, 0}, {"\t", 0, true, 0},      // only spaces are trimmed
    };
    for (const WaterLevelCase& row : table) {
        SCOPED_TRACE("disk path '" + row.diskPath + "', level " + std::to_string(row.configuredLevel));
        SetStr("veyra.disk.path", row.diskPath);
        SetInt("veyra.wcache.evict_water_level", row.configuredLevel);
        ASSERT_EQ(mHolder->AutoConfigDaemonCache(mStore), 0);
        EXPECT_EQ(mHolder->mDaemonConfig.diskEnable, row.diskEnable);
        EXPECT_EQ(mHolder->WcacheMemEvictLevel(), row.memLevel);
    }
}

// One rcache key sets both the memory and the disk rcache levels, to 70 each.
TEST_F(KivConfigDaemonTest, OtherWaterLevelsAreCopied)
{
    SetInt("veyra.wcache.disk_evict_water_level", 60);
    SetInt("veyra.rcache.evict_water_level", 70);
    ASSERT_EQ(mHolder->AutoConfigDaemonCache(mStore), 0);
    EXPECT_EQ(mHolder->WcacheDiskEvictLevel(), 60U);
    EXPECT_EQ(mHolder->mDaemonConfig.rcacheMemEvictLevel, 70U);
    EXPECT_EQ(mHolder->mDaemonConfig.rcacheDiskEvictLevel, 70U);
}

// "a:b" is split into a read share a and a write share b, and the text is kept as given. A read
// share of 0 turns memory reads off, as "0:10" shows.
TEST_F(KivConfigDaemonTest, RatiosGiveReadAndWriteShares)
{
    struct RatioCase {
        std::string memRatio;
        std::string diskRatio;
        int64_t memRead;
        int64_t memWrite;
        bool memReadEnable;
        int64_t diskRead;
        int64_t diskWrite;
    };
    const std::vector<RatioCase> table = {
        {"0:10", "0:10", 0, 10, false, 0, 10},
        {"3:7", "10:0", 3, 7, true, 10, 0},
    };
    for (const RatioCase& row : table) {
        SCOPED_TRACE(row.memRatio + " " + row.diskRatio);
        SetStr("veyra.cache.mem_read_write_ratio", row.memRatio);
        SetStr("veyra.cache.disk_read_write_ratio", row.diskRatio);
        ASSERT_EQ(mHolder->AutoConfigDaemonCache(mStore), 0);
        const KivDaemonConfig& daemon = mHolder->mDaemonConfig;
        EXPECT_EQ(daemon.memReadWriteRatio, row.memRatio);
        EXPECT_EQ(daemon.memReadRatio, row.memRead);
        EXPECT_EQ(daemon.memWriteRatio, row.memWrite);
        EXPECT_EQ(daemon.memReadEnable, row.memReadEnable);
        EXPECT_EQ(daemon.diskReadWriteRatio, row.diskRatio);
        EXPECT_EQ(daemon.diskReadRatio, row.diskRead);
        EXPECT_EQ(daemon.diskWriteRatio, row.diskWrite);
    }
}

// ---- cluster management and client ----

TEST_F(KivConfigDaemonTest, ClusterAndClientSettings)
{
    // maxNodesCount (256) and the client's 536870912 bytes (512 MiB) are set by no key here. Both
    // calls must log nothing at all.
    SetInt("veyra.cm.initial.nodes_count", 5);
    SetInt("veyra.cm.copy_num", 1);
    SetInt("veyra.cm.pts_count", 4096);
    SetInt("veyra.cm.register_timeout_sec", 45);
    SetInt("veyra.cm.register_perm_timeout_sec", 300);
    SetStr("veyra.cm.zk_host", "10.0.0.1:2181,10.0.0.2:2181");
    EXPECT_EQ(mHolder->AutoConfigCm(mStore), 0);
    EXPECT_EQ(mHolder->AutoConfigClient(mStore), 0);

    const KivCmConfig& cm = mHolder->mCmConfig;
    EXPECT_EQ(cm.initialNodesCount, 5);
    EXPECT_EQ(cm.copyNum, 1);
    EXPECT_EQ(cm.ptsCount, 4096);
    EXPECT_EQ(cm.registerTimeoutSec, 45);
    EXPECT_EQ(cm.registerPermTimeoutSec, 300);
    EXPECT_EQ(cm.maxNodesCount, 256);
    EXPECT_EQ(cm.zkHost, "10.0.0.1:2181,10.0.0.2:2181");
    EXPECT_EQ(mHolder->mClientConfig.clientMemSize, 536870912U);
    EXPECT_THAT(mLog.Records(), IsEmpty());
}

// ---- under file system ----

class KivConfigUnderFsTest : public KivConfigDaemonTest {
protected:
    // Adds a temporary directory for real ceph configuration files and fails early if it could not
    // be created.
    void SetUp() override
    {
        KivConfigDaemonTest::SetUp();
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
    }
    TempDir mDir{"kiv_underfs"};
};

// realpath resolves "sub/../ceph.conf" only if sub exists, hence the mkdir. The stored path must
// equal that resolved form. No pool key is set, yet two pools are expected.
TEST_F(KivConfigUnderFsTest, CephPathIsCanonicalised)
{
    ASSERT_TRUE(mDir.WriteFile("ceph.conf", "[global]\n"));
    ASSERT_EQ(mkdir(mDir.File("sub").c_str(), 0700), 0);
    char* real = realpath(mDir.File("ceph.conf").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string expected = real;
    free(real);

    SetStr("veyra.underfs.file_system_type", "ceph");
    SetStr("veyra.underfs.ceph.cfg.path", mDir.File("sub/../ceph.conf"));
    SetStr("veyra.underfs.ceph.cluster", "prod");
    SetStr("veyra.underfs.ceph.user", "client.cache");
    SetStr("veyra.underfs.hdfs.name_node", "nn:8020");
    SetStr("veyra.underfs.hdfs.working_path", "/data");
    ASSERT_EQ(mHolder->AutoConfigUnderFs(mStore), 0);

    const KivUnderFsConfig& underFs = mHolder->mUnderFsConfig;
    EXPECT_EQ(underFs.fileSystemType, "ceph");
    EXPECT_EQ(underFs.cephCfgPath, expected);
    EXPECT_EQ(underFs.cephCluster, "prod");
    EXPECT_EQ(underFs.cephUser, "client.cache");
    EXPECT_EQ(underFs.hdfsNameNode, "nn:8020");
    EXPECT_EQ(underFs.hdfsWorkingPath, "/data");
    EXPECT_THAT(underFs.cephPools, UnorderedElementsAre(Pair(0U, "lumpool1"), Pair(1U, "lumpool2")));
}

// A missing path, an empty path and a 4097-byte path each fail with the same message. The raw path
// is kept, and the cluster name and pools are never set. mLog is cleared each time so that only
// that path's error is seen.
TEST_F(KivConfigUnderFsTest, BadCephPathFailsBeforeTheOtherSettings)
{
    const std::vector<std::string> paths = {mDir.File("missing.conf"), "", "/" + std::string(4096, 'a')};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path.substr(0, 64));
        mLog.Clear();
        SetStr("veyra.underfs.file_system_type", "ceph");
        SetStr("veyra.underfs.ceph.cfg.path", path);
        EXPECT_EQ(mHolder->AutoConfigUnderFs(mStore), 1);
        EXPECT_THAT(Messages("error"), ElementsAre("Ceph config path not exist, value:" + path));
        EXPECT_EQ(mHolder->mUnderFsConfig.cephCfgPath, path);
        EXPECT_TRUE(mHolder->mUnderFsConfig.cephCluster.empty());
        EXPECT_TRUE(mHolder->mUnderFsConfig.cephPools.empty());
    }
}

// For the types none and hdfs, even a relative path to a missing file passes and is stored as
// given.
TEST_F(KivConfigUnderFsTest, CephPathIsNotCheckedForOtherTypes)
{
    for (const char* type : {"none", "hdfs"}) {
        SetStr("veyra.underfs.file_system_type", type);
        SetStr("veyra.underfs.ceph.cfg.path", "relative/missing.conf");
        EXPECT_EQ(mHolder->AutoConfigUnderFs(mStore), 0) << type;
        EXPECT_EQ(mHolder->mUnderFsConfig.cephCfgPath, "relative/missing.conf");
    }
}

// For an id that appears more than once, the first entry wins, for example "3:x,1:y,3:z" gives
// {3:x, 1:y}. The holder is reused across rows, so the last row shows each load starts from an
// empty map.
TEST_F(KivConfigUnderFsTest, PoolListKeepsTheFirstEntryOfAnId)
{
    const std::vector<std::pair<std::string, std::unordered_map<uint64_t, std::string>>> table = {
        {"0:a,0:b", {{0, "a"}}},
        {"3:x,1:y,3:z", {{3, "x"}, {1, "y"}}},
        // A later load starts from an empty list.
        {"7:only", {{7, "only"}}},
    };
    for (const auto& [pools, expected] : table) {
        SetStr("veyra.underfs.ceph.pool", pools);
        ASSERT_EQ(mHolder->AutoConfigUnderFs(mStore), 0);
        EXPECT_EQ(mHolder->mUnderFsConfig.cephPools, expected) << pools;
    }
}

// ---- order of the steps ----

TEST_F(KivConfigDaemonTest, FailingDaemonStepStopsTheSequence)
{
    // The scene error returns 3, which passes up through AutoConfigDaemon and
    // AutoConfAfterLoadFromFile, each adding its own check-failed record. The network fields are
    // already set, while ptsCount stays 2 instead of 128 because the cluster step never ran.
    SetStr("veyra.net.data.ip_mask", "127.0.0.1/8");
    SetStr("veyra.work.scene", "web");
    SetInt("veyra.cm.pts_count", 128);

    EXPECT_EQ(mHolder->AutoConfAfterLoadFromFile(mStore), 3);
    std::vector<std::pair<std::string, std::string>> errors;
    for (const ServiceLogRecord& record : mLog.Records()) {
        if (record.level == "error") {
            errors.emplace_back(record.function, record.message);
        }
    }
    EXPECT_THAT(errors, ElementsAre(Pair("AutoConfigDaemonLogAndOther", "Invalid configuration with scene items: web"),
                                    Pair("AutoConfigDaemon", "Check Failed: ret == KIV_OK"),
                                    Pair("AutoConfAfterLoadFromFile", "Check Failed: ret == KIV_OK")));
    // The network step ran before, the cluster step never.
    EXPECT_EQ(mHolder->mNetConfig.ip, "127.0.0.1");
    EXPECT_EQ(mHolder->mNetConfig.listenPort, 7201);
    EXPECT_EQ(mHolder->mCmConfig.ptsCount, 2);
}

TEST_F(KivConfigDaemonTest, FullSequenceWithoutDisks)
{
    // A single space as the disk path means no disks, so the sequence succeeds without errors and
    // the write-cache memory level falls back to 90.
    SetStr("veyra.net.data.ip_mask", "127.0.0.1/8");
    SetStr("veyra.disk.path", " ");
    SetInt("veyra.cm.pts_count", 128);
    EXPECT_EQ(mHolder->AutoConfAfterLoadFromFile(mStore), 0);
    EXPECT_THAT(Messages("error"), IsEmpty());
    EXPECT_EQ(mHolder->mCmConfig.ptsCount, 128);
    EXPECT_EQ(mHolder->mClientConfig.clientMemSize, 536870912U);
    EXPECT_EQ(mHolder->mUnderFsConfig.fileSystemType, "none");
    EXPECT_TRUE(mHolder->mDaemonConfig.diskPaths.empty());
    EXPECT_EQ(mHolder->WcacheMemEvictLevel(), 90U);
}

}  // namespace
}  // namespace tarn::kiv
