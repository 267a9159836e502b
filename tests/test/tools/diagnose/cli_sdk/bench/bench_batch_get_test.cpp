// batchget over the storing test SDK: patterned objects, sliced existence
// queries, verification of every item, and the release on every way out.

#include <ostream>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "sdk_batch_get_common.h"

namespace tarn::kiv::testing {
namespace {

class BatchGetTest : public BenchCommandTest {
protected:
    // The key batchget gives item n of a run: the process id, the run number and the item index.
    std::string Key(uint64_t run, uint32_t item) const
    {
        return "file_" + Pid() + "_" + std::to_string(run) + "_" + std::to_string(item);
    }
};

TEST_F(BatchGetTest, WritesPatternsChecksExistenceInSlicesAndVerifies)
{
    const uint64_t run = diagnose::gBatchGetRunSeq.load();
    // The 300 items are checked for existence in slices of at most 256, so 256 and then 44.
    EXPECT_EQ(Run({"batchget", "4", "300"}), std::vector<std::string>{"Kiv batch get success!\n"});
    EXPECT_EQ(Sdk().existSlices, (std::vector<uint32_t>{256, 44}));
    ASSERT_EQ(Sdk().batches.size(), 1u);
    EXPECT_EQ(Sdk().batches[0].size(), 300u);
    // One batch holds all 300 keys, in item order.
    EXPECT_EQ(Sdk().batches[0][299], Key(run, 299));
    const std::string& object = Sdk().objects[Key(run, 299)];
    ASSERT_EQ(object.size(), 4096u);
    // Each object holds the block pattern with base run + item. Byte 0 is the low byte of run +
    // 299, and byte 4095 is the low byte of run + 299 + 4095.
    EXPECT_EQ(static_cast<uint8_t>(object[0]), static_cast<uint8_t>(run + 299));
    EXPECT_EQ(static_cast<uint8_t>(object[4095]), static_cast<uint8_t>(run + 299 + 4095));
    EXPECT_TRUE(Sdk().openBatches.empty());

    // The next run takes the next run number: new keys, new patterns.
    EXPECT_EQ(Run({"batchget", " 1", "1"}), std::vector<std::string>{"Kiv batch get success!\n"});
    EXPECT_EQ(static_cast<uint8_t>(Sdk().objects.at(Key(run + 1, 0))[0]), static_cast<uint8_t>(run + 1));
}

TEST_F(BatchGetTest, EmptyBatchesAndEmptyBlocksSucceed)
{
    // With no items no existence slice is queried, yet the empty batch is still fetched and
    // released once.
    EXPECT_EQ(Run({"batchget", "4", "0"}), std::vector<std::string>{"Kiv batch get success!\n"});
    EXPECT_TRUE(Sdk().existSlices.empty());
    ASSERT_EQ(Sdk().batches.size(), 1u);
    EXPECT_TRUE(Sdk().batches[0].empty());
    EXPECT_EQ(Sdk().batchGetFrees, 1u);

    // A zero block size still puts each of the three items and succeeds.
    EXPECT_EQ(Run({"batchget", "0", "3"}), std::vector<std::string>{"Kiv batch get success!\n"});
    EXPECT_EQ(Sdk().puts, 3u);
}

// frees counts releases. It is zero when the run ended before a batch was served, and one when a
// batch was served and then rejected.
struct BatchGetFailure {
    std::string name;
    std::vector<KeyFault> faults;  // on item 1
    std::map<std::string, int32_t> results;
    std::string expected;  // with KEY standing for item 1's key
    uint64_t frees;
};

void PrintTo(const BatchGetFailure& c, std::ostream* os)
{
    *os << c.name;
}

class BatchGetFailureTest : public BatchGetTest, public ::testing::WithParamInterface<BatchGetFailure> {};

TEST_P(BatchGetFailureTest, EndsTheRunWithOneLineAndReleasesServedBatches)
{
    const BatchGetFailure& c = GetParam();
    const uint64_t run = diagnose::gBatchGetRunSeq.load();
    Sdk().faults = c.faults;
    for (KeyFault& fault : Sdk().faults) {
        // Every fault is aimed at item 1's key, whatever key part the case gave.
        fault.keyPart = Key(run, 1);
    }
    Sdk().results = c.results;
    std::string expected = c.expected;
    // Only the first KEY in the expected line is replaced.
    const std::size_t at = expected.find("KEY");
    if (at != std::string::npos) {
        expected.replace(at, 3, Key(run, 1));
    }
    // With a 1 KiB block, the short read of 1023 is one byte under the block size.
    const std::vector<std::string> texts = Run({"batchget", "1", "3"});
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), expected);
    EXPECT_FALSE(Printed(texts, "Kiv batch get success!\n"));
    EXPECT_EQ(Sdk().batchGetFrees, c.frees);
    EXPECT_TRUE(Sdk().openBatches.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BatchGetFailureTest,
    ::testing::Values(
        BatchGetFailure{"PutFails", {{FaultKind::PutFails, "KEY", KIV_ERR_IO}}, {}, "Put key(KEY) fail, result:7\n", 0},
        BatchGetFailure{"ExistFails", {}, {{"KivBatchExist", KIV_ERR_BUSY}}, "Kiv batch exist fail, ret:5.\n", 0},
        BatchGetFailure{"WholeBatchFails", {}, {{"KivBatchGet", KIV_ERR_IO}}, "Kiv batch get fail, ret:7.\n", 0},
        BatchGetFailure{"ItemFails",
                        {{FaultKind::ItemFails, "KEY", KIV_ERR_CORRUPT}},
                        {},
                        "Kiv batch get fail, key:KEY, ret:12.\n",
                        1},
        BatchGetFailure{
            "ShortRead", {{FaultKind::ShortRead, "KEY"}}, {}, "Kiv batch get fail, key:KEY, read length:1023.\n", 1},
        BatchGetFailure{
            "CorruptData", {{FaultKind::CorruptData, "KEY"}}, {}, "Kiv batch get fail, key:KEY, crc check fail.\n", 1}),
    [](const ::testing::TestParamInfo<BatchGetFailure>& info) { return info.param.name; });

TEST_F(BatchGetTest, AFailedReleaseIsReportedBeforeSuccess)
{
    Sdk().results["KivBatchGetFree"] = KIV_ERR_INTERNAL;
    // A failed release prints its own line, but the run still ends with success.
    EXPECT_EQ(Run({"batchget", "1", "2"}),
              (std::vector<std::string>{"Kiv batch get free shm fail.\n", "Kiv batch get success!\n"}));
}

}  // namespace
}  // namespace tarn::kiv::testing
