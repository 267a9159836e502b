// Words that the four benchmarks refuse, and the order of their checks: each
// case prints exactly one line and reaches no SDK operation.

#include <ostream>
#include <string>
#include <vector>

#include "bench_fixture.h"

namespace tarn::kiv::testing {
namespace {

// One command line, whether a cache is open when it runs, and the expected line; an expected text
// without a final newline is matched as a prefix only.
struct ValidationCase {
    std::vector<std::string> words;
    bool cacheOpen;
    std::string expected;
};

// Test names show the words of the line.
void PrintTo(const ValidationCase& c, std::ostream* os)
{
    // Each word is followed by a space, so an empty word shows as a double space.
    for (const std::string& word : c.words) {
        *os << word << ' ';
    }
}

// Within each command's group, cases that differ only in cacheOpen or in one word fix which check
// runs first: "00" with no cache still gets the bs message, so the bs range precedes the cache
// check, while "bogus" gets the cache message, so rw is checked after it. 4294967296 is one past
// UINT32_MAX, and the batchget benchmarks echo bs in bytes, so "1" prints as bs:1024.
const std::vector<ValidationCase> kCases = {
    // perf: digits, bs, open cache, the other numbers, then rw.
    {{"perf", "write", "4k", "1", "1"}, true, "invalid input.\n"},
    {{"perf", "write", "-4", "1", "1"}, true, "invalid input.\n"},
    {{"perf", "write", "4", "", "1"}, true, "invalid input.\n"},
    {{"perf", "write", "4", "1", "+1"}, true, "invalid input.\n"},
    {{"perf", "write", "4294967296", "1", "1"}, true, "invalid input.\n"},
    {{"perf", "write", "99999999999999999999", "1", "1"}, true, "invalid input.\n"},
    {{"perf", "write", "0", "1", "1"}, true, "Invalid param, bs:0\n"},
    {{"perf", "write", "00", "1", "1"}, false, "Invalid param, bs:00\n"},
    {{"perf", "write", "4194304", "1", "1"}, true, "Invalid param, bs:4194304\n"},
    {{"perf", "write", "4", "1", "1"}, false, "Create and open a cache first!\n"},
    {{"perf", "bogus", "4", "1", "1"}, false, "Create and open a cache first!\n"},
    {{"perf", "write", "4", "4294967296", "1"}, true, "invalid input.\n"},
    {{"perf", "write", "4", "1025", "1"}, true, "Invalid param, ioDepth:1025, at most 1024\n"},
    {{"perf", "write", "4", "1", "17592186044416"}, true, "Invalid param, size:17592186044416\n"},
    {{"perf", "write", "1", "1", "4194304"}, true, "Invalid param, size:4194304\n"},
    {{"perf", "Write", "4", "1", "1"}, true, "Invalid rw type:Write.\n"},
    {{"perf", "reads", "4", "1", "1"}, true, "Invalid rw type:reads.\n"},

    // batchget: standard conversions, then the block and batch bounds.
    {{"batchget", "x", "1"}, true, "Invalid input.\n"},
    {{"batchget", "1", ""}, true, "Invalid input.\n"},
    {{"batchget", "99999999999999999999", "1"}, true, "Invalid input.\n"},
    {{"batchget", "4194304", "1"}, true, "Invalid block size.\n"},
    {{"batchget", "-1", "1"}, true, "Invalid block size.\n"},
    {{"batchget", "1", "16385"}, true, "Invalid input.\n"},

    // batchgetperf: digits, open cache, bs, conversions, then ranges.
    {{"batchgetperf", "1", "1", "1", "x"}, true, "Invalid input.\n"},
    {{"batchgetperf", "1", "1", "1", "x"}, false, "Invalid input.\n"},
    {{"batchgetperf", "0", "1", "1", "1"}, false, "Create and open a cache first!\n"},
    {{"batchgetperf", "4194304", "1", "1", "1"}, true, "Invalid block size.\n"},
    {{"batchgetperf", "4194304", "1", "99999999999999999999", "1"}, true, "Invalid block size.\n"},
    {{"batchgetperf", "1", "1", "4294967296", "1"}, true, "Invalid input.\n"},
    {{"batchgetperf", "0", "1", "1", "1"}, true, "Invalid param, bs:0, batchNum:1, rounds:1, fillMb:1.\n"},
    {{"batchgetperf", "1", "0", "1", "1"}, true, "Invalid param, bs:1024, batchNum:0, rounds:1, fillMb:1.\n"},
    {{"batchgetperf", "1", "16385", "1", "1"}, true, "Invalid param, bs:1024, batchNum:16385, rounds:1, fillMb:1.\n"},
    {{"batchgetperf", "1", "1", "0", "1"}, true, "Invalid param, bs:1024, batchNum:1, rounds:0, fillMb:1.\n"},
    {{"batchgetperf", "1", "1", "1", "0"}, true, "Invalid param, bs:1024, batchNum:1, rounds:1, fillMb:0.\n"},

    // batchgetmixperf: the same order, with its own ranges.
    {{"batchgetmixperf", "1", "1", "1", "1", "1", "1x"}, false, "Invalid input.\n"},
    {{"batchgetmixperf", "1", "1", "1", "1", "1", "1"}, false, "Create and open a cache first!\n"},
    {{"batchgetmixperf", "4194304", "1", "1", "1", "1", "1"}, true, "Invalid block size.\n"},
    {{"batchgetmixperf", "1", "4294967297", "1", "1", "1", "1"}, true, "Invalid input.\n"},
    {{"batchgetmixperf", "0", "1", "1", "1", "1", "1"},
     true,
     "Invalid param, bs:0, batch:1, concurrency:1, hit_percent:1, rounds:1, fill_MB:1.\n"},
    {{"batchgetmixperf", "1", "16385", "1", "1", "1", "1"},
     true,
     "Invalid param, bs:1024, batch:16385, concurrency:1, hit_percent:1, rounds:1, fill_MB:1.\n"},
    {{"batchgetmixperf", "1", "1", "65", "1", "1", "1"},
     true,
     "Invalid param, bs:1024, batch:1, concurrency:65, hit_percent:1, rounds:1, fill_MB:1.\n"},
    {{"batchgetmixperf", "1", "1", "0", "1", "1", "1"},
     true,
     "Invalid param, bs:1024, batch:1, concurrency:0, hit_percent:1, rounds:1, fill_MB:1.\n"},
    {{"batchgetmixperf", "1", "1", "1", "101", "1", "1"},
     true,
     "Invalid param, bs:1024, batch:1, concurrency:1, hit_percent:101, rounds:1, fill_MB:1.\n"},
    {{"batchgetmixperf", "1", "1", "1", "1", "0", "1"},
     true,
     "Invalid param, bs:1024, batch:1, concurrency:1, hit_percent:1, rounds:0, fill_MB:1.\n"},
    {{"batchgetmixperf", "1", "1", "1", "1", "1", "0"},
     true,
     "Invalid param, bs:1024, batch:1, concurrency:1, hit_percent:1, rounds:1, fill_MB:0.\n"},
    // Buffers of 64 workers x 16384 items x 4 GiB cannot fit any host.
    {{"batchgetmixperf", "4194303", "16384", "64", "50", "1", "1"}, true, "Invalid param, the run needs "},
};

// Each case becomes one instance of the fixture, reached through GetParam.
class BenchValidationTest : public BenchCommandTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(BenchValidationTest, PrintsOneRefusalAndCallsNothing)
{
    const ValidationCase& c = GetParam();
    // gTenantId decides whether the command sees an open cache; kNoOpenCache brings the cache
    // refusal once the checks before it pass.
    diagnose::gTenantId = c.cacheOpen ? kTenant : diagnose::kNoOpenCache;
    const std::vector<std::string> texts = Run(c.words);
    // Exactly one line: a refusal that also printed a start line or a report fails here.
    ASSERT_EQ(texts.size(), 1u);
    // The prefix check runs for every case, so prefix-only cases such as the memory estimate are
    // still checked.
    EXPECT_EQ(texts[0].substr(0, c.expected.size()), c.expected);
    // With a trailing newline the expected text is the whole line, so extra text after it fails.
    if (c.expected.back() == '\n') {
        EXPECT_EQ(texts[0], c.expected);
    }
    // Only puts and batch reads are counted here; neither may happen for a refused line.
    EXPECT_EQ(Sdk().puts, 0u);
    EXPECT_TRUE(Sdk().batches.empty());
}

// ValuesIn makes one test per entry of kCases, each printed through PrintTo above.
INSTANTIATE_TEST_SUITE_P(AllBenchmarks, BenchValidationTest, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace tarn::kiv::testing
