// batchgetperf over the storing test SDK: targets verified on disk, a checked
// warm-up, measured rounds, and every failure ending the run without a result.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "sdk_batch_get_common.h"

namespace tarn::kiv::testing {
namespace {

class BatchGetPerfTest : public BenchCommandTest {
protected:
    // Target names carry the process id and the run number, so the keys differ between runs and
    // between processes.
    std::string TargetKey(uint64_t run, uint32_t item) const
    {
        return "batchget_perf_" + Pid() + "_" + std::to_string(run) + "_target_" + std::to_string(item);
    }
};

TEST_F(BatchGetPerfTest, VerifiesTargetsOnDiskAndTimesEachRound)
{
    // The run number is read before the command runs, and the command uses this value for its
    // keys.
    const uint64_t run = diagnose::gBatchGetRunSeq.load();
    // The words are block size in KiB, batch size, rounds and filler MB. So 4 gives bs:4096, and
    // the filler is 2 MB.
    const std::vector<std::string> texts = Run({"batchgetperf", "4", "3", "2", "2"});
    ASSERT_EQ(texts.size(), 8u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "BatchGet perf prepare targets, bs:4096, batchNum:3.\n");
    EXPECT_EQ(texts[1], "BatchGet perf write filler, size:2 MB.\n");
    EXPECT_EQ(texts[2], "BatchGet perf verify target data is on BDM disk.\n");
    EXPECT_EQ(texts[3], "BatchGet perf disk verified, path:/dev/bench0.\n");
    EXPECT_EQ(texts[4], "BatchGet perf warmup and crc verification success.\n");
    EXPECT_EQ(texts[5].rfind("BatchGet perf round:1 get_us:", 0), 0u);
    EXPECT_EQ(texts[6].rfind("BatchGet perf round:2 get_us:", 0), 0u);
    EXPECT_EQ(texts[7].rfind("BatchGet perf result bs:4096 batch:3 rounds:2 fill_MB:2 get_us:", 0), 0u);
    EXPECT_NE(texts[7].find(" disk:/dev/bench0.\n"), std::string::npos);

    // Three reads (warm-up and two rounds), each released; fillers carry the
    // pattern of item n.
    EXPECT_EQ(Sdk().batches.size(), 3u);
    EXPECT_TRUE(Sdk().openBatches.empty());
    EXPECT_EQ(Sdk().batchGetFrees, 3u);
    const std::string filler = Sdk().objects.at("batchget_perf_" + Pid() + "_" + std::to_string(run) + "_filler_1");
    // Each filler object is 1 MiB, so 2 MB of filler spans filler_0 and filler_1.
    ASSERT_EQ(filler.size(), 1048576u);
    // Byte 5 of filler 1 is the low byte of run + 3 + 5. That is the block pattern with base run +
    // 3.
    EXPECT_EQ(static_cast<uint8_t>(filler[5]), static_cast<uint8_t>(run + 3 + 5));
    EXPECT_EQ(Sdk().objects.at(TargetKey(run, 2)).size(), 4096u);
}

// One failure case holds the faults and per-call results to inject, the last line the run must
// print, and how many batch gets the SDK served before the run ended.
struct PerfFailure {
    std::string name;
    std::vector<KeyFault> faults;  // on target 1 ("KEY") or as given
    std::map<std::string, int32_t> results;
    std::string expected;
    uint64_t batches;
};

// Names each case in gtest output instead of dumping its fields.
void PrintTo(const PerfFailure& c, std::ostream* os)
{
    *os << c.name;
}

class BatchGetPerfFailureTest : public BatchGetPerfTest, public ::testing::WithParamInterface<PerfFailure> {};

TEST_P(BatchGetPerfFailureTest, EndsWithoutAResultAndReleasesEveryServedBatch)
{
    const PerfFailure& c = GetParam();
    const uint64_t run = diagnose::gBatchGetRunSeq.load();
    Sdk().faults = c.faults;
    for (KeyFault& fault : Sdk().faults) {
        // Only the "KEY" placeholder becomes target 1's key; other key parts, such as "_filler_0",
        // stay as given.
        if (fault.keyPart == "KEY") {
            fault.keyPart = TargetKey(run, 1);
        }
    }
    Sdk().results = c.results;
    // The run uses a 1 KiB block, three targets, two rounds and 1 MB of filler. A short read of
    // 1023 is one byte under the block.
    const std::vector<std::string> texts = Run({"batchgetperf", "1", "3", "2", "1"});
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.expected);
    // No failure may print a result line.
    EXPECT_TRUE(PrintedWithPrefix(texts, "BatchGet perf result").empty());
    // The batch count shows how far the run got. It is zero when the run ended before reading, one
    // for failures in the warm-up or its release, and two or three for failures in rounds one and
    // two.
    EXPECT_EQ(Sdk().batches.size(), c.batches);
    EXPECT_TRUE(Sdk().openBatches.empty());
}

// The last field of an ItemFails or ShortRead fault picks which get of the key fails. The warm-up
// is the first get, so 3 lands in round 2 and 2 lands in round 1. Test names come from the case
// names.
INSTANTIATE_TEST_SUITE_P(
    Failures, BatchGetPerfFailureTest,
    ::testing::Values(
        PerfFailure{
            "TargetPut", {{FaultKind::PutFails, "KEY", KIV_ERR_IO}}, {}, "Put target failed, index:1, ret:7.\n", 0},
        PerfFailure{"FillerPut",
                    {{FaultKind::PutFails, "_filler_0", KIV_ERR_NO_SPACE}},
                    {},
                    "Put filler failed, index:0, ret:8.\n",
                    0},
        PerfFailure{"DiskQuery",
                    {},
                    {{"KivBatchGetKeyDiskAddr", KIV_ERR_INVALID_ARG}},
                    "Get target disk address failed, ret:2.\n",
                    0},
        PerfFailure{
            "NotOnDisk", {{FaultKind::NotOnDisk, "KEY"}}, {}, "Target is not on disk, index:1, ret:0, count:0.\n", 0},
        PerfFailure{"WholeRead", {}, {{"KivBatchGet", KIV_ERR_IO}}, "BatchGet failed, round:0, ret:7.\n", 1},
        PerfFailure{"ItemInRoundTwo",
                    {{FaultKind::ItemFails, "KEY", KIV_ERR_IO, 3}},
                    {},
                    "BatchGet item failed, round:2, index:1, ret:7, length:0.\n",
                    3},
        PerfFailure{"ShortReadInRoundOne",
                    {{FaultKind::ShortRead, "KEY", KIV_OK, 2}},
                    {},
                    "BatchGet item failed, round:1, index:1, ret:0, length:1023.\n",
                    2},
        PerfFailure{"WarmupCrc", {{FaultKind::CorruptData, "KEY"}}, {}, "BatchGet crc check failed, index:1.\n", 1},
        PerfFailure{
            "Release", {}, {{"KivBatchGetFree", KIV_ERR_INTERNAL}}, "BatchGet free failed, round:0, ret:1.\n", 1}),
    [](const ::testing::TestParamInfo<PerfFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::kiv::testing
