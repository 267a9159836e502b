// The shared batch-get pieces: CRC-32C, key locations and their fallback,
// puts that ride out transient refusals, and the spreading of cache keys.

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "kiv_crc32c.h"
#include "sdk_batch_get_common.h"
#include "sdk_batch_get_mix_worker.h"

namespace tarn::kiv::testing {
namespace {

using diagnose::CalcKeyLocation;
using diagnose::KivCrcUtil;

TEST(SoftCrc32Test, MatchesTheCheckValueAndTheEngineCrc)
{
    // "123456789" must give the standard CRC-32C check value, and an empty input must give zero.
    EXPECT_EQ(KivCrcUtil::SoftCrc32("123456789", 9), 0xE3069283u);
    EXPECT_EQ(KivCrcUtil::SoftCrc32("", 0), 0u);

    // A fixed seed makes the random buffers repeatable, so a mismatch reported with its length can
    // be rerun exactly.
    std::mt19937 random(20261216);
    // The lengths run from one byte to one past 64 KiB, so short odd tails and long inputs are
    // both compared with the engine's Crc32c.
    for (const uint32_t length : {1u, 7u, 512u, 4096u, 65537u}) {
        std::vector<uint8_t> buffer(length);
        for (uint8_t& byte : buffer) {
            byte = static_cast<uint8_t>(random());
        }
        EXPECT_EQ(KivCrcUtil::SoftCrc32(buffer.data(), length), Crc32c(buffer.data(), length)) << length;
    }
}

TEST(BlockPatternTest, WritesWholeSixteenByteGroupsFromTheBase)
{
    std::vector<uint8_t> block(40, 0xEE);
    // Each byte is the low byte of the base plus its offset. Byte 1 is 511, so 0xFF, and byte 2 is
    // 512, which wraps to 0x00. Forty bytes hold only two whole 16-byte groups, so 32 bytes are
    // written.
    diagnose::FillBlockPattern(block.data(), block.size(), 0x1FE);  // base 510: low byte 0xFE
    EXPECT_EQ(block[0], 0xFE);
    EXPECT_EQ(block[1], 0xFF);
    EXPECT_EQ(block[2], 0x00);
    EXPECT_EQ(block[31], static_cast<uint8_t>(0xFE + 31));
    // Bytes 32 to 39 keep their 0xEE fill, because a partial last group is left untouched.
    EXPECT_EQ(block[32], 0xEE);  // past the last whole group
}

class KeyLocationTest : public BenchCommandTest {
protected:
    void SetUp() override
    {
        BenchCommandTest::SetUp();
        // ptsCount lives in the process-wide KivConfig instance. It is saved here and restored in
        // TearDown, so the counts these tests set do not reach later tests.
        savedPartitions = KivConfig::Instance()->mCmConfig.ptsCount;
    }
    void TearDown() override
    {
        KivConfig::Instance()->mCmConfig.ptsCount = savedPartitions;
        BenchCommandTest::TearDown();
    }
    int32_t savedPartitions = 0;
};

TEST_F(KeyLocationTest, PassesTheStandardStringHashToTheSdk)
{
    Sdk().partitions = UINT64_MAX;  // the SDK's location then carries the seed itself
    const std::vector<std::string> keys = {"", "a", "batchget_perf_1_0_target_0", std::string(255, 'k')};
    for (const std::string& key : keys) {
        ObjLocation location{};
        ASSERT_TRUE(CalcKeyLocation(key, location));
        // With the SDK's partition count at UINT64_MAX, word 0 is the standard string hash taken
        // modulo that count. The check covers the empty key and a 255-byte key too.
        EXPECT_EQ(location.words[0], std::hash<std::string>{}(key) % UINT64_MAX) << key;
        EXPECT_EQ(location.words[1], 0u);
    }
}

TEST_F(KeyLocationTest, FallsBackOnTheConfiguredPartitionCount)
{
    struct Case {
        int32_t partitions;
        bool located;
        uint64_t partition;
    };
    const std::string key = "file_1_2_3";
    const uint64_t hash = std::hash<std::string>{}(key);
    // The cases give the fallback's rule. A count from 1 to 65535 gives the hash modulo the count,
    // zero or a negative count gives partition 0, and 65536 fails.
    const std::vector<Case> cases = {
        {2, true, hash % 2}, {7, true, hash % 7}, {65535, true, hash % 65535},
        {0, true, 0},        {-5, true, 0},       {65536, false, 0},
    };
    // When the SDK refuses to locate the key as not started, CalcKeyLocation has to use the
    // configured partition count in every case.
    Sdk().results["KivCalcLocation"] = KIV_ERR_NOT_STARTED;
    for (const Case& c : cases) {
        KivConfig::Instance()->mCmConfig.ptsCount = c.partitions;
        // Both words start at 99, so the checks prove that the fallback overwrites word 0 and
        // clears word 1.
        ObjLocation location{{99, 99}};
        EXPECT_EQ(CalcKeyLocation(key, location), c.located) << c.partitions;
        if (c.located) {
            EXPECT_EQ(location.words[0], c.partition) << c.partitions;
            EXPECT_EQ(location.words[1], 0u) << c.partitions;
        }
    }
}

TEST_F(KeyLocationTest, BatchGetEndsWhenNoPartitionCanBeNamed)
{
    Sdk().results["KivCalcLocation"] = KIV_ERR_NOT_STARTED;
    KivConfig::Instance()->mCmConfig.ptsCount = 65536;
    // A failed location ends batchget with one line, before any put.
    EXPECT_EQ(Run({"batchget", "1", "2"}), std::vector<std::string>{"Calculate location failed.\n"});
    EXPECT_EQ(Sdk().puts, 0u);
}

class PutWithRetryTest : public BenchCommandTest {};

TEST_F(PutWithRetryTest, RetriesTransientRefusalsOnly)
{
    const char data[] = "value";
    // The first three puts are refused as transient, so the fourth try succeeds. The stored object
    // is the whole buffer, including its terminating zero.
    Sdk().transientPuts = 3;
    EXPECT_EQ(diagnose::PutWithRetry("k", data, sizeof(data), ObjLocation{}), KIV_OK);
    EXPECT_EQ(Sdk().puts, 4u);
    EXPECT_EQ(Sdk().objects["k"], std::string(data, sizeof(data)));

    // Resetting the count lets the second half count only its own puts.
    Sdk().puts = 0;
    // A non-transient error comes back at once, after a single put.
    Sdk().faults.push_back({FaultKind::PutFails, "bad", KIV_ERR_IO});
    EXPECT_EQ(diagnose::PutWithRetry("bad", data, sizeof(data), ObjLocation{}), KIV_ERR_IO);
    EXPECT_EQ(Sdk().puts, 1u);
}

// Takes about ten seconds: 1000 tries with a 10 ms pause after each.
TEST_F(PutWithRetryTest, GivesUpAfterAThousandTransientRefusals)
{
    const char data[] = "value";
    Sdk().transientPuts = UINT32_MAX;
    // After 1000 refused tries, the transient code itself is returned.
    EXPECT_EQ(diagnose::PutWithRetry("k", data, sizeof(data), ObjLocation{}), KIV_ERR_NO_SPACE_RETRY);
    EXPECT_EQ(Sdk().puts, 1000u);
}

TEST(ArrangeMixBatchTest, SpreadsCacheKeysEvenly)
{
    struct Case {
        std::string kinds;  // c for a cache key, d for a disk key, in list order
        std::string arranged;
    };
    // The expected strings place the i-th of c cache keys among n keys at position i*n/c rounded
    // down. For "ddddddcccc" that gives 0, 2, 5 and 7. A list with no cache keys, or with no disk
    // keys, keeps its order.
    const std::vector<Case> cases = {
        {"ddcc", "cdcd"}, {"dddc", "cddd"}, {"ddd", "ddd"}, {"ccc", "ccc"},
        {"dcc", "ccd"},   {"c", "c"},       {"", ""},       {"ddddddcccc", "cdcddcdcdd"},
    };
    for (const Case& c : cases) {
        diagnose::BatchGetMixKeyList keys;
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            diagnose::BatchGetMixKey key;
            key.cache = c.kinds[i] == 'c';
            // Each key is its list index as one digit, which holds while a case has at most ten
            // keys. So every arranged key maps back to its kind through index - '0'.
            key.key = std::to_string(i);
            keys.push_back(key);
        }
        std::string arranged;
        std::string order;
        for (const diagnose::BatchGetMixKey& key : diagnose::ArrangeMixBatch(keys)) {
            arranged += key.cache ? 'c' : 'd';
            order += key.key;
        }
        EXPECT_EQ(arranged, c.arranged) << c.kinds;
        // Each kind keeps its list order.
        std::string cacheOrder;
        std::string diskOrder;
        for (const char index : order) {
            (c.kinds[index - '0'] == 'c' ? cacheOrder : diskOrder) += index;
        }
        EXPECT_TRUE(std::is_sorted(cacheOrder.begin(), cacheOrder.end())) << c.kinds;
        EXPECT_TRUE(std::is_sorted(diskOrder.begin(), diskOrder.end())) << c.kinds;
    }
}

}  // namespace
}  // namespace tarn::kiv::testing
