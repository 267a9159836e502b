/*
 * Tests the latency histogram's bucket accuracy and percentiles, and the trace registry:
 * registering an operation by name, recording only while enabled, the text table from GetTraceInfo
 * and the figures from GetTraceStats. They also cover how ClearTraceInfo resets the per-window
 * figures while the totals keep growing. RowOf and StatsOf read one operation back from the table
 * or from the stats list. Registry state is process-wide, so each test registers its own operation
 * name and ends by turning recording off.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "zentra.h"
#include "zentra_histogram.h"

namespace tarn::zentra {
namespace {

// The row of op in the trace table, split into its words; empty when absent.
std::vector<std::string> RowOf(const std::string& table, const std::string& op)
{
    // The table is split into lines and each line into whitespace-separated words; the first row
    // whose first word equals op is returned, so the header row can be found by its first word as
    // well.
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string word;
        while (words >> word) {
            row.push_back(word);
        }
        if (!row.empty() && row[0] == op) {
            return row;
        }
    }
    return {};
}

TEST(LatencyHistogram, BucketsHoldTheirValuesWithinOneEighth)
{
    // The values cover zero, the small range around 16, large values and the top of uint64_t,
    // where ~0ull also checks that BucketOf stays below kBuckets.
    for (uint64_t value : {0ull, 1ull, 15ull, 16ull, 17ull, 1000ull, 123456789ull, 1ull << 40, ~0ull}) {
        const uint64_t middle = LatencyHistogram::ValueOf(LatencyHistogram::BucketOf(value));
        // The error is relative to the value, so a value of 0 is given an error of 0 rather than a
        // division by zero.
        const double error =
            value == 0 ? 0.0 : (static_cast<double>(middle) - static_cast<double>(value)) / static_cast<double>(value);
        EXPECT_LE(std::abs(error), 0.125) << value;
        EXPECT_LT(LatencyHistogram::BucketOf(value), LatencyHistogram::kBuckets);
    }
}

TEST(LatencyHistogram, PercentilesOfAKnownSpread)
{
    LatencyHistogram histogram;
    // 990 fast calls at 1000 ns, 9 at 100000 ns, 1 at 10000000 ns.
    histogram.Add(LatencyHistogram::BucketOf(1000), 990);
    histogram.Add(LatencyHistogram::BucketOf(100000), 9);
    histogram.Add(LatencyHistogram::BucketOf(10000000), 1);
    EXPECT_NEAR(histogram.Percentile(0.5), 1000, 125);
    EXPECT_NEAR(histogram.Percentile(0.99), 1000, 125);
    EXPECT_NEAR(histogram.Percentile(0.999), 100000, 12500);
    EXPECT_NEAR(histogram.Percentile(1.0), 10000000, 1250000);
    // A histogram with no calls reports 0 for any percentile.
    EXPECT_EQ(LatencyHistogram().Percentile(0.5), 0u);
}

TEST(Zentra, RecordsOnlyWhileEnabledAndClears)
{
    const TraceOpId op = ZentraRegisterOp("TestOpEnable");
    ASSERT_NE(op, kInvalidTraceOp);
    // Registering the same name again gives back the same id rather than a new one.
    EXPECT_EQ(ZentraRegisterOp("TestOpEnable"), op);

    ZentraSetEnable(false);
    ZentraRecord(op, 1000, false);
    EXPECT_TRUE(RowOf(GetTraceInfo(), "TestOpEnable").empty());

    ZentraSetEnable(true);
    // Three calls in all: the expected error count of 2 means the scope's nonzero Result counts as
    // an error along with the flagged record.
    ZentraRecord(op, 2000, false);
    ZentraRecord(op, 4000, true);
    {
        ZentraScope scope(op);
        scope.Result(7);
    }
    const auto row = RowOf(GetTraceInfo(), "TestOpEnable");
    // Columns are name, count, errors and four latency figures, the last being the maximum in
    // microseconds; 4000 ns is 4 us, so the maximum must be at least 4 and column 3 not above it.
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[1], "3");             // count
    EXPECT_EQ(row[2], "2");             // errors
    EXPECT_GE(std::stod(row[6]), 4.0);  // max, us
    EXPECT_LE(std::stod(row[3]), std::stod(row[6]));

    ClearTraceInfo();
    EXPECT_TRUE(RowOf(GetTraceInfo(), "TestOpEnable").empty());
    // After a clear the header row is still present, even though the operation's row is gone.
    EXPECT_FALSE(RowOf(GetTraceInfo(), "operation").empty());  // the header stays
    ZentraSetEnable(false);
}

// The figures of one operation in GetTraceStats; nullopt when it is absent.
std::optional<TraceOpStats> StatsOf(const std::string& op)
{
    for (const TraceOpStats& stats : GetTraceStats()) {
        if (stats.name == op) {
            return stats;
        }
    }
    return std::nullopt;
}

TEST(Zentra, ClearStartsTheTableAfreshButTotalsOnlyGrow)
{
    const TraceOpId op = ZentraRegisterOp("TestOpTotals");
    ZentraSetEnable(true);
    // 1 ms plus 3 ms gives the 0.004 s of total latency checked below.
    ZentraRecord(op, 1000000, false);  // 1 ms
    ZentraRecord(op, 3000000, true);
    ClearTraceInfo();

    std::optional<TraceOpStats> stats = StatsOf("TestOpTotals");
    ASSERT_TRUE(stats) << "an operation with totals stays listed after a clear";
    EXPECT_EQ(stats->count, 0u);
    EXPECT_EQ(stats->maxUs, 0.0);
    EXPECT_EQ(stats->totalCount, 2u);
    EXPECT_EQ(stats->totalErrors, 1u);
    EXPECT_DOUBLE_EQ(stats->totalLatencySeconds, 0.004);
    EXPECT_TRUE(RowOf(GetTraceInfo(), "TestOpTotals").empty()) << "the table shows only calls since the clear";

    ZentraRecord(op, 10000, false);  // 10 us
    ClearTraceInfo();
    ZentraRecord(op, 20000, false);
    stats = StatsOf("TestOpTotals");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->count, 1u);
    EXPECT_EQ(stats->errors, 0u);
    EXPECT_NEAR(stats->p50Us, 20, 2.5) << "percentiles forget the calls before the clear";
    EXPECT_EQ(stats->maxUs, 20.0);
    EXPECT_EQ(stats->totalCount, 4u);
    EXPECT_EQ(stats->totalErrors, 1u);
    // 0.004 s plus 10 us and 20 us is 0.00403 s; the totals count all four calls across both
    // clears, while count, p50 and max see only the 20 us call.
    EXPECT_DOUBLE_EQ(stats->totalLatencySeconds, 0.00403);
    EXPECT_EQ(RowOf(GetTraceInfo(), "TestOpTotals").at(1), "1");
    ZentraSetEnable(false);
}

TEST(Zentra, UnknownIdsAreIgnored)
{
    ZentraSetEnable(true);
    // Neither the invalid id nor an unregistered one may fail; the test passes by returning.
    ZentraRecord(kInvalidTraceOp, 10, true);
    ZentraRecord(200, 10, true);  // never registered
    ZentraSetEnable(false);
}

}  // namespace
}  // namespace tarn::zentra
