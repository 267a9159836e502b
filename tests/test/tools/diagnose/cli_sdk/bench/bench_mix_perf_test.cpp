// batchgetmixperf over the storing test SDK with real worker threads: the
// mixed batches, the report, the first failing worker, and the water level
// restored on every way out. Each run waits three seconds for eviction.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "sdk_batch_get_mix_worker.h"

namespace tarn::kiv::testing {
namespace {

// This is the level each test starts from, so a raise to 100 and its undo can both be seen.
constexpr uint64_t kLevelBefore = 80;

// Sets memory eviction level 80 for each test, and puts back the level it replaced when the test
// ends.
class MixPerfTest : public BenchCommandTest {
protected:
    void SetUp() override
    {
        BenchCommandTest::SetUp();
        // ModifyConfigEvictWaterLevel returns the level it replaced, and TearDown restores that
        // level.
        savedLevel = KivConfig::Instance()->ModifyConfigEvictWaterLevel(0, kLevelBefore);
    }
    void TearDown() override
    {
        KivConfig::Instance()->ModifyConfigEvictWaterLevel(0, savedLevel);
        BenchCommandTest::TearDown();
    }
    uint64_t savedLevel = 0;
};

// The run prints this line when it raises the water level from 80 to 100 for the cache targets.
const std::string kRaised = "BatchGet mix perf prepare cache targets, raise wcache mem water level:80 => 100.\n";

TEST_F(MixPerfTest, ReadsEvenlyMixedBatchesAndReportsObservedHits)
{
    // The words are block size in KiB, batch size, workers, hit percent, rounds and filler MB.
    // Here that is 1 KiB blocks, four keys per batch, two workers, half cache keys, three rounds
    // and 1 MB of filler.
    const std::vector<std::string> texts = Run({"batchgetmixperf", "1", "4", "2", "50", "3", "1"});
    ASSERT_EQ(texts.size(), 9u) << ::testing::PrintToString(texts);
    // Fifty percent of four keys gives two cache keys and two disk keys per batch.
    EXPECT_EQ(texts[0], "BatchGet mix perf prepare disk targets, bs:1024, batch:4, concurrency:2, hit_percent:50, "
                        "cache_per_batch:2, disk_per_batch:2.\n");
    EXPECT_EQ(texts[1], "BatchGet mix perf write filler, size:1 MB.\n");
    // The printed order is disk targets, filler, the eviction wait, and only then the raise of the
    // level.
    EXPECT_EQ(texts[2], "BatchGet mix perf wait for async eviction.\n");
    EXPECT_EQ(texts[3], kRaised);
    EXPECT_EQ(texts[4], "BatchGet mix perf warmup success, disk_verified:4, disk_verify:verified, "
                        "cache_disk_check:skipped.\n");
    // Six timed batches (two workers by three rounds) of four 1 KiB items make 24576 bytes, which
    // is printed as 0.02 MB.
    EXPECT_EQ(texts[5].rfind("BatchGet mix perf result bs:1024 batch:4 concurrency:2 hit_percent:50 "
                             "actual_hit_percent:50.00 cache_keys_per_batch:2 disk_keys_per_batch:2 rounds:3 "
                             "fill_MB:1 total_batches:6 total_data_MB:0.02 disk_verified:4 disk_verify:verified "
                             "cache_disk_check:skipped avg_get_us:",
                             0),
              0u)
        << texts[5];
    EXPECT_EQ(texts[6], "BatchGet mix result_detail failed_items:0 first_item_ret:0 short_reads:0.\n");
    EXPECT_EQ(texts[7].rfind("BatchGet mix phase_us prepare_disk:", 0), 0u);
    // Only the timed batches fall between the two snapshots: 2 workers x 3 x 4.
    EXPECT_EQ(texts[8], "BatchGet mix observed_hit query_total:24 wcache_total:24 wcache_hit:24 wcache_mem:12 "
                        "wcache_disk:12 rcache_total:0 rcache_hit:0 rcache_mem:0 rcache_disk:0 backend:0 "
                        "mem_hit_percent:50.00 disk_hit_percent:50.00 wcache_hit_percent:100.00 "
                        "backend_percent:0.00.\n");

    // Eight batches reached the SDK: one warm-up per worker plus the six timed ones.
    ASSERT_EQ(Sdk().batches.size(), 8u);
    for (const std::vector<std::string>& batch : Sdk().batches) {
        ASSERT_EQ(batch.size(), 4u);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // With two cache keys among four, ArrangeMixBatch puts cache keys at even positions
            // and disk keys at odd ones.
            EXPECT_NE(batch[i].find(i % 2 == 0 ? "_cache_" : "_disk_"), std::string::npos) << batch[i];
        }
    }
    EXPECT_TRUE(Sdk().openBatches.empty());
    // The level is back at 80 after a run that finished.
    EXPECT_EQ(WaterLevel(), kLevelBefore);
}

// One run holds its words, the faults and results to inject, how many hit-statistics queries
// succeed before they fail, the lines that must appear, and whether the raise and result lines
// were printed.
struct MixCase {
    std::string name;
    std::vector<std::string> words;  // after batchgetmixperf
    std::vector<KeyFault> faults;
    std::map<std::string, int32_t> results;
    uint32_t hitQueries;
    std::vector<std::string> expected;  // each printed
    bool raised;                        // the water level was raised (and put back)
    bool reported;                      // the result line was printed
};

void PrintTo(const MixCase& c, std::ostream* os)
{
    *os << c.name;
}

class MixPerfCaseTest : public MixPerfTest, public ::testing::WithParamInterface<MixCase> {};

TEST_P(MixPerfCaseTest, EndsAsExpectedAndPutsTheWaterLevelBack)
{
    const MixCase& c = GetParam();
    Sdk().faults = c.faults;
    Sdk().results = c.results;
    // With kAll the statistics queries never fail. With 1 the first snapshot succeeds and the
    // second fails.
    Sdk().hitQueriesBeforeFailure = c.hitQueries;
    std::vector<std::string> words = {"batchgetmixperf"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const std::vector<std::string> texts = Run(words);
    for (const std::string& line : c.expected) {
        EXPECT_TRUE(Printed(texts, line)) << line << " in " << ::testing::PrintToString(texts);
    }
    // Runs that fail while putting or verifying disk targets end before the raise, while a failed
    // cache put comes after it. In every case the level ends at 80.
    EXPECT_EQ(Printed(texts, kRaised), c.raised);
    EXPECT_EQ(PrintedWithPrefix(texts, "BatchGet mix perf result ").empty(), !c.reported);
    EXPECT_TRUE(Sdk().openBatches.empty());
    EXPECT_EQ(WaterLevel(), kLevelBefore);
}

// This hit-query count is large enough that no snapshot fails in these runs.
constexpr uint32_t kAll = UINT32_MAX;

// In ThirdBatchFails, the fourth get of _w0_disk_0 fails, after the warm-up and two finished
// batches. In FirstFailingWorker, workers 1 and 2 both fail on their second get, and the report
// names worker 1 with its code. In DiskQueryUnsupported, verification is skipped and the run still
// reports. In SecondSnapshotFails, only the observed_hit figures are lost.
INSTANTIATE_TEST_SUITE_P(
    Runs, MixPerfCaseTest,
    ::testing::Values(
        MixCase{
            "AllHits",
            {"1", "2", "2", "100", "1", "1"},
            {},
            {},
            kAll,
            {"BatchGet mix perf warmup success, disk_verified:0, disk_verify:verified, cache_disk_check:skipped.\n"},
            true,
            true},
        MixCase{
            "NoHits",
            {"1", "2", "1", "0", "1", "1"},
            {},
            {},
            kAll,
            {"BatchGet mix perf warmup success, disk_verified:2, disk_verify:verified, cache_disk_check:skipped.\n"},
            true,
            true},
        MixCase{"ThirdBatchFails",
                {"1", "2", "1", "50", "5", "1"},
                {{FaultKind::ItemFails, "_w0_disk_0", KIV_ERR_IO, 4}},
                {},
                kAll,
                // A failed item delivers nothing, which also counts as a short read.
                {"BatchGet mix worker failed, worker:0, ret:7, finished_batches:2, failed_items:1, first_item_ret:7, "
                 "short_reads:1.\n"},
                true,
                false},
        MixCase{"FirstFailingWorker",
                {"1", "2", "3", "50", "2", "1"},
                {{FaultKind::ItemFails, "_w2_", KIV_ERR_IO, 2}, {FaultKind::ItemFails, "_w1_", KIV_ERR_NO_CACHE, 2}},
                {},
                kAll,
                {"BatchGet mix worker failed, worker:1, ret:6, finished_batches:0, failed_items:1, first_item_ret:6, "
                 "short_reads:1.\n"},
                true,
                false},
        MixCase{"ShortReadInWorker",
                {"1", "2", "1", "50", "3", "1"},
                {{FaultKind::ShortRead, "_w0_cache_0", KIV_OK, 3}},
                {},
                kAll,
                {"BatchGet mix worker failed, worker:0, ret:2, finished_batches:1, failed_items:1, first_item_ret:0, "
                 "short_reads:1.\n"},
                true,
                false},
        MixCase{"WarmupCrcLeavesStatistics",
                {"1", "2", "1", "50", "1", "1"},
                {{FaultKind::CorruptData, "_w0_cache_0"}},
                {},
                kAll,
                {"BatchGet mix warmup failed, worker:0, ret:2, failed_items:0, first_item_ret:0, short_reads:0.\n"},
                true,
                false},
        MixCase{"WarmupWholeBatch",
                {"1", "2", "1", "50", "1", "1"},
                {},
                {{"KivBatchGet", KIV_ERR_IO}},
                kAll,
                {"BatchGet mix warmup failed, worker:0, ret:7, failed_items:0, first_item_ret:0, short_reads:0.\n"},
                true,
                false},
        MixCase{"CachePutFails",
                {"1", "2", "1", "50", "1", "1"},
                {{FaultKind::PutFails, "_cache_", KIV_ERR_IO}},
                {},
                kAll,
                {"Put cache target failed, worker:0, index:0, ret:7.\n"},
                true,
                false},
        MixCase{"DiskPutFails",
                {"1", "2", "1", "50", "1", "1"},
                {{FaultKind::PutFails, "_disk_", KIV_ERR_IO}},
                {},
                kAll,
                {"Put disk target failed, worker:0, index:0, ret:7.\n"},
                false,
                false},
        MixCase{"DiskKeyInMemory",
                {"1", "4", "1", "0", "1", "1"},
                {{FaultKind::NotOnDisk, "_w0_disk_2"}},
                {},
                kAll,
                {"BatchGet mix disk verification failed, expected:4, verified:2.\n"},
                false,
                false},
        MixCase{"DiskQueryUnsupported",
                {"1", "2", "1", "50", "1", "1"},
                {},
                {{"KivBatchGetKeyDiskAddr", KIV_ERR_INVALID_ARG}},
                kAll,
                {"BatchGet mix disk verification skipped, current deployment does not support disk address query.\n",
                 "BatchGet mix perf warmup success, disk_verified:0, disk_verify:skipped, cache_disk_check:skipped.\n"},
                true,
                true},
        MixCase{"SecondSnapshotFails",
                {"1", "2", "1", "50", "1", "1"},
                {},
                {},
                1,
                {"BatchGet mix observed_hit unavailable.\n"},
                true,
                true}),
    [](const ::testing::TestParamInfo<MixCase>& info) { return info.param.name; });

// One snapshot succeeds and one fails, and both release their node array, so there are two frees.
TEST_F(MixPerfTest, EverySnapshotReleasesTheNodeArray)
{
    Sdk().hitQueriesBeforeFailure = 1;
    Run({"batchgetmixperf", "1", "1", "1", "50", "1", "1"});
    EXPECT_EQ(Sdk().hitFrees, 2u);
}

// One batch, straight through RunMixBatch.
class RunMixBatchTest : public BenchCommandTest {
protected:
    // Stores two 512-byte objects, "a" and "b", and records each key with the CRC of its data, so
    // RunMixBatch can check what it reads.
    void SetUp() override
    {
        BenchCommandTest::SetUp();
        for (const char* name : {"a", "b"}) {
            const std::string data(512, name[0]);
            ASSERT_EQ(KivPut(kTenant, name, data.data(), data.size(), ObjLocation{}), KIV_OK);
            diagnose::BatchGetMixKey key;
            key.key = name;
            key.crc = diagnose::KivCrcUtil::SoftCrc32(data.data(), static_cast<uint32_t>(data.size()));
            keys.push_back(key);
        }
    }
    diagnose::BatchGetMixKeyList keys;
};

TEST_F(RunMixBatchTest, TimesOnlyBatchesWhoseReleaseSucceeds)
{
    diagnose::AlignedBufferList buffers;
    diagnose::BatchGetMixItemStats stats;
    double getUs = -1.0;
    double freeUs = -1.0;
    // A batch that is served and released sets both timings and leaves one buffer per key in the
    // list.
    EXPECT_EQ(diagnose::RunMixBatch(keys, 512, true, buffers, getUs, freeUs, stats), KIV_OK);
    EXPECT_GE(getUs, 0.0);
    EXPECT_GE(freeUs, 0.0);
    EXPECT_EQ(buffers.size(), 2u);

    Sdk().results["KivBatchGetFree"] = KIV_ERR_INTERNAL;
    getUs = -1.0;
    freeUs = -1.0;
    // When the release fails, the error is returned and both timings keep their -1, so the batch
    // goes untimed.
    EXPECT_EQ(diagnose::RunMixBatch(keys, 512, true, buffers, getUs, freeUs, stats), KIV_ERR_INTERNAL);
    EXPECT_EQ(getUs, -1.0);
    EXPECT_EQ(freeUs, -1.0);
}

TEST_F(RunMixBatchTest, RefusesABufferListOfAnotherSize)
{
    diagnose::AlignedBufferList buffers;
    // The list holds one buffer for two keys.
    buffers.push_back(diagnose::AllocateAlignedBuffer(512));
    diagnose::BatchGetMixItemStats stats;
    double getUs = 0.0;
    double freeUs = 0.0;
    // A list of the wrong size returns 2 before any batch get reaches the SDK.
    EXPECT_EQ(diagnose::RunMixBatch(keys, 512, false, buffers, getUs, freeUs, stats), 2);
    EXPECT_TRUE(Sdk().batches.empty());
}

}  // namespace
}  // namespace tarn::kiv::testing
