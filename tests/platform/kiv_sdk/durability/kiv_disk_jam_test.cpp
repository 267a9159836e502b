// Overwrites and deletes of live data that fits the disk never jam it:
// compaction keeps making room, delete markers included.
#include <chrono>
#include <cstdio>
#include <ostream>

#include "durability_fixture.h"
#include "test_scale.h"

namespace tarn::kiv::test {
namespace {

// One overwrite load: keys x size is a third of the disk (with record
// headers).
struct JamCase {
    const char* name;
    uint64_t diskBytes;
    int keys;
    size_t size;
};

void PrintTo(const JamCase& jam, std::ostream* out)
{
    *out << jam.name;
}

class DiskJamTest : public DurabilityTest, public ::testing::WithParamInterface<JamCase> {};

TEST_P(DiskJamTest, OverwritingAThirdOfTheDiskTenTimesOverKeepsEveryPutGoing)
{
    const JamCase jam = GetParam();
    EngineSetup setup;
    setup.devFileBytes = jam.diskBytes;
    setup.segmentSize = 1 << 20;
    setup.memCap = 8ull << 20;
    setup.memEvictLevel = 10;  // objects leave memory soon
    Start(setup);
    // Over ten times the disk, or four times in reduced builds.
    constexpr int kRounds = kReducedScale ? 12 : 33;
    static_assert((kRounds - 1) % 3 == 2, "the last round deletes the odd keys");
    auto location = [](int i) { return Pt(static_cast<uint64_t>(i % 4)); };
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < jam.keys; ++i) {
            ASSERT_EQ(PutRidingOutRetries(Key(i), Versioned(Key(i), round, jam.size), location(i)), KIV_OK)
                << "round " << round << ", key " << i << ": the disk jammed after "
                << (static_cast<uint64_t>(round) * jam.keys + i) * jam.size / (1 << 20) << " MiB";
        }
        // Every third round deletes every other key, leaving delete markers
        // that compaction must collect too.
        if (round % 3 == 2) {
            for (int i = 1; i < jam.keys; i += 2) {
                ASSERT_EQ(KivDelete(kTenant, Key(i).c_str(), location(i)), KIV_OK)
                    << "round " << round << ", key " << i;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d rounds of %d puts of %zu bytes on a %llu MiB disk in %.1f s; disk in use %llu bytes\n", kRounds,
                jam.keys, jam.size, static_cast<unsigned long long>(jam.diskBytes >> 20), seconds,
                static_cast<unsigned long long>(Resources().wCacheDiskUsedSize));
    ASSERT_EQ(PutRidingOutRetries("probe", Value("probe", jam.size)), KIV_OK);
    ASSERT_NO_FATAL_FAILURE(Restart());
    int result = KIV_OK;
    EXPECT_TRUE(Holds(Get("probe", result), "probe", jam.size)) << "the probe put after the rounds: result " << result;
    // The last round deleted the odd keys; the first faults tell the story.
    int faults = 0;
    for (int i = 0; i < jam.keys && faults < 10; ++i) {
        const std::string got = Get(Key(i), result, location(i));
        const bool deleted = i % 2 == 1;
        const bool right = deleted ? result == KIV_ERR_NOT_FOUND
                                   : result == KIV_OK && got == Versioned(Key(i), kRounds - 1, jam.size);
        EXPECT_TRUE(right) << Key(i) << (deleted ? " was deleted" : " was overwritten") << " in the last round; now "
                           << (result != KIV_OK ? "result " + std::to_string(result)
                               : deleted        ? std::string("it is back")
                                                : std::string("it holds other bytes"));
        faults += right ? 0 : 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DiskJamTest,
                         ::testing::Values(JamCase{"Blocks4KiB", 32ull << 20, 1350, 4096},
                                           JamCase{"Large256KiB", 64ull << 20, 84, 256 << 10}),
                         [](const ::testing::TestParamInfo<JamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::kiv::test
