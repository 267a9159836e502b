// The four benchmarks as operators run them: kiv-console with its embedded
// development configuration, the real engine and the real plug-in, on a
// small data directory of its own.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kiv_run_command.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::testing {
namespace {

class BenchConsoleTest : public ::testing::Test {
protected:
    // Runs the lines after creating and opening cache 1; returns everything
    // the console printed and logged.
    std::string RunLines(const std::vector<std::string>& lines)
    {
        std::vector<std::string> argv = {KIV_CONSOLE_BIN,    "--data-dir", dataDir.Path(), "-c",
                                         "sdk create 1 0 0", "-c",         "sdk open 1"};
        for (const std::string& line : lines) {
            argv.push_back("-c");
            argv.push_back(line);
        }
        std::string output;
        EXPECT_EQ(test::RunCommand(argv, "", &output), 0) << output;
        return output;
    }

    static bool Has(const std::string& output, const std::string& text)
    {
        return output.find(text) != std::string::npos;
    }

    test::TempDir dataDir{"kiv_bench_console"};
};

TEST_F(BenchConsoleTest, ReadRunFindsEveryObjectOfTheWriteRun)
{
    ASSERT_TRUE(dataDir.Valid()) << dataDir.Error();
    const std::string output = RunLines({"sdk perf write 4 2 1", "sdk perf read 4 2 1"});
    EXPECT_TRUE(Has(output, "Perf test start, rw:write, bs:4096, ioDepth:2, size:1048576, count:256.\n")) << output;
    EXPECT_TRUE(Has(output, "Perf test start, rw:read, bs:4096, ioDepth:2, size:1048576, count:256.\n")) << output;
    EXPECT_FALSE(Has(output, "Perf test return failed")) << output;
    const std::size_t first = output.find("  total IO count             : 512\n");
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_NE(output.find("  total IO count             : 512\n", first + 1), std::string::npos) << output;
}

TEST_F(BenchConsoleTest, BatchGetVerifiesThreeHundredObjects)
{
    ASSERT_TRUE(dataDir.Valid()) << dataDir.Error();
    const std::string output = RunLines({"sdk batchget 4 300"});
    EXPECT_TRUE(Has(output, "Kiv batch get success!\n")) << output;
}

TEST_F(BenchConsoleTest, BatchGetPerfReadsTargetsFromTheDiskTier)
{
    ASSERT_TRUE(dataDir.Valid()) << dataDir.Error();
    const std::string output = RunLines({"sdk batchgetperf 4 16 3 8"});
    EXPECT_TRUE(Has(output, "BatchGet perf disk verified, path:")) << output;
    EXPECT_TRUE(Has(output, "BatchGet perf warmup and crc verification success.\n")) << output;
    EXPECT_TRUE(Has(output, "BatchGet perf result bs:4096 batch:16 rounds:3 fill_MB:8 ")) << output;
}

struct MixRun {
    std::string hitPercent;
    std::string perBatch;     // cache and disk keys of each batch
    std::string observedMem;  // wcache_mem and wcache_disk of the timed batches
};

void PrintTo(const MixRun& run, std::ostream* os)
{
    *os << "hit " << run.hitPercent;
}

class BenchConsoleMixTest : public BenchConsoleTest, public ::testing::WithParamInterface<MixRun> {};

// Two workers read 8 keys 3 times: 48 queries, memory hits for the cache keys,
// disk hits for the disk keys; the water level goes up to 100 and back.
TEST_P(BenchConsoleMixTest, ObservedHitsFollowTheMixAndTheWaterLevelIsRestored)
{
    ASSERT_TRUE(dataDir.Valid()) << dataDir.Error();
    const MixRun& run = GetParam();
    const std::string output = RunLines({"sdk batchgetmixperf 4 8 2 " + run.hitPercent + " 3 4"});
    EXPECT_TRUE(Has(output, "BatchGet mix perf result bs:4096 batch:8 concurrency:2 hit_percent:" + run.hitPercent))
        << output;
    EXPECT_TRUE(Has(output, run.perBatch)) << output;
    EXPECT_TRUE(Has(output, "BatchGet mix result_detail failed_items:0 first_item_ret:0 short_reads:0.\n")) << output;
    EXPECT_TRUE(
        Has(output, "BatchGet mix observed_hit query_total:48 wcache_total:48 wcache_hit:48 " + run.observedMem))
        << output;
    EXPECT_TRUE(Has(output, "raise wcache mem water level:0 => 100.\n")) << output;
    EXPECT_TRUE(Has(output, "wcacheMemEvictLevel, 100 => 0")) << output;
}

INSTANTIATE_TEST_SUITE_P(
    HitPercents, BenchConsoleMixTest,
    ::testing::Values(MixRun{"0", "cache_keys_per_batch:0 disk_keys_per_batch:8", "wcache_mem:0 wcache_disk:48 "},
                      MixRun{"50", "cache_keys_per_batch:4 disk_keys_per_batch:4", "wcache_mem:24 wcache_disk:24 "},
                      MixRun{"100", "cache_keys_per_batch:8 disk_keys_per_batch:0", "wcache_mem:48 wcache_disk:0 "}),
    [](const ::testing::TestParamInfo<MixRun>& info) { return "Hit" + info.param.hitPercent; });

}  // namespace
}  // namespace tarn::kiv::testing
