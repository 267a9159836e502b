// The metrics page as Prometheus reads it: exact samples for known figures,
// and promtool's own check of the exposition format.
#include <gtest/gtest.h>

#include <string>

#include "kiv_run_command.h"
#include "metrics_snapshot.h"

namespace tarn::kiv {
namespace {

// Builds one snapshot whose figures are all distinct where possible, so each expected sample can
// come from only one field.
MetricsSnapshot SampleSnapshot()
{
    MetricsSnapshot snapshot;
    snapshot.hitResult = 0;
    // The expected page shows 11 as cluster read/memory hits, 32 as write/disk hits and 200 as
    // write queries, with the cluster rendered under node "all".
    snapshot.cluster = CacheHitStat{0, 11, 12, 23, 40, 31, 32, 63, 200, 50};
    snapshot.nodes = {CacheHitStat{7, 1, 2, 3, 4, 5, 6, 11, 20, 9}};
    snapshot.resourceResult = 0;
    CacheResourceInfo full{};
    full.nodeId = 7;
    // The read memory capacity of 1048576 bytes with half of it used renders a water level of 0.5.
    full.rCacheMemCapacity = 1 << 20;
    full.rCacheMemUsedSize = 1 << 19;
    full.wCacheMemCapacity = 4 << 20;
    // The write memory cache is full: 4194304 of 4194304 bytes gives a level of 1. The disk
    // capacities stay zero, so no disk level is rendered.
    full.wCacheMemUsedSize = 4 << 20;
    full.memObjectCount = 12;
    full.diskObjectCount = 3;
    full.diskNum = 2;
    full.diskFailedNum = 1;
    full.underFsDirtyBytes = 4096;
    full.underFsCleanBytes = 8192;
    snapshot.resources = {full};
    // Renders as kiv_trace_enabled 1.
    snapshot.tracing = true;
    // KivPut: 10 calls since the last clear of 25 since the start; KivGet:
    // none since the clear.
    snapshot.operations = {{"KivPut", 10, 1, 50, 990, 999, 1500, 25, 3, 0.125},
                           {"odd \"name\"\\", 1, 0, 1, 1, 1, 1, 1, 0, 1e-6},
                           {"KivGet", 0, 0, 0, 0, 0, 0, 7, 7, 0.5}};
    snapshot.collectSeconds = 0.001;
    snapshot.collectedAtSeconds = 1.5e9;
    return snapshot;
}

// Matches whole lines only: a newline is prepended so the first line can match, and one is
// required after it, so "…} 2" does not match a line "…} 25".
bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Each expected sample must appear verbatim with its labels, and the KivPut quantile 990 shows up
// as 0.00099 seconds.
TEST(MetricsRender, EveryFigureBecomesOneLabelledSample)
{
    const std::string page = RenderMetrics(SampleSnapshot());
    const char* lines[] = {
        "kiv_up{source=\"cachehit\"} 1",
        "kiv_cache_hits_total{node=\"all\",cache=\"read\",tier=\"memory\"} 11",
        "kiv_cache_hits_total{node=\"all\",cache=\"write\",tier=\"disk\"} 32",
        "kiv_cache_hits_total{node=\"7\",cache=\"write\",tier=\"memory\"} 5",
        "kiv_cache_queries_total{node=\"all\",cache=\"write\"} 200",
        "kiv_cache_backend_reads_total{node=\"7\"} 9",
        "kiv_cache_capacity_bytes{node=\"7\",cache=\"read\",tier=\"memory\"} 1048576",
        "kiv_cache_used_bytes{node=\"7\",cache=\"write\",tier=\"memory\"} 4194304",
        "kiv_cache_water_level_ratio{node=\"7\",cache=\"read\",tier=\"memory\"} 0.5",
        "kiv_cache_water_level_ratio{node=\"7\",cache=\"write\",tier=\"memory\"} 1",
        "kiv_engine_memory_objects{node=\"7\"} 12",
        "kiv_engine_disks{node=\"7\"} 2",
        "kiv_engine_failed_disks{node=\"7\"} 1",
        "kiv_underfs_local_bytes{node=\"7\",state=\"dirty\"} 4096",
        "kiv_underfs_local_bytes{node=\"7\",state=\"clean\"} 8192",
        "kiv_trace_enabled 1",
        // Counters, sum and count since the start; quantiles since the clear.
        "kiv_sdk_operations_total{op=\"KivPut\"} 25",
        "kiv_sdk_operation_errors_total{op=\"KivPut\"} 3",
        "kiv_sdk_operation_latency_seconds{op=\"KivPut\",quantile=\"0.99\"} 0.00099",
        "kiv_sdk_operation_latency_seconds_sum{op=\"KivPut\"} 0.125",
        "kiv_sdk_operation_latency_seconds_count{op=\"KivPut\"} 25",
        "kiv_sdk_operations_total{op=\"KivGet\"} 7",
        "kiv_sdk_operation_latency_seconds{op=\"KivGet\",quantile=\"0.5\"} NaN",
        "kiv_sdk_operation_latency_seconds_sum{op=\"KivGet\"} 0.5",
        "kiv_sdk_operations_total{op=\"odd \\\"name\\\"\\\\\"} 1",
    };
    // On a miss, the whole page is printed next to the missing line.
    for (const char* line : lines) {
        EXPECT_TRUE(HasLine(page, line)) << "missing: " << line << "\n" << page;
    }
    // Caches without capacity have no level, as cacheresource shows none.
    EXPECT_EQ(page.find("kiv_cache_water_level_ratio{node=\"7\",cache=\"read\",tier=\"disk\"}"), std::string::npos);
}

// A non-zero result for a source, here 5, renders kiv_up 0 for it and drops every sample that
// source would have given.
TEST(MetricsRender, FailedSourcesAreReportedAndLeftOut)
{
    MetricsSnapshot snapshot = SampleSnapshot();
    snapshot.hitResult = 5;
    snapshot.resourceResult = 5;
    const std::string page = RenderMetrics(snapshot);
    EXPECT_TRUE(HasLine(page, "kiv_up{source=\"cachehit\"} 0")) << page;
    EXPECT_TRUE(HasLine(page, "kiv_up{source=\"cacheresource\"} 0")) << page;
    EXPECT_EQ(page.find("kiv_cache_hits_total"), std::string::npos);
    EXPECT_EQ(page.find("kiv_cache_capacity_bytes"), std::string::npos);
}

// Skipped when promtool is absent, so the format check depends on the host.
TEST(MetricsRender, PromtoolAcceptsThePage)
{
    if (!test::HaveProgram("promtool")) {
        GTEST_SKIP() << "promtool (package prometheus) is not installed";
    }
    // Besides the full sample, a value-initialised snapshot is checked, so a page from missing
    // data must also pass. Each rendered page is handed to promtool's check metrics, which must
    // exit with 0; its output is shown on failure.
    for (MetricsSnapshot snapshot : {SampleSnapshot(), MetricsSnapshot{}}) {
        std::string output;
        // The rendered page is the input to the promtool check; a non-zero exit status fails the
        // check, and promtool's output explains why.
        EXPECT_EQ(test::RunCommand({"promtool", "check", "metrics"}, RenderMetrics(snapshot), &output), 0) << output;
    }
}

}  // namespace
}  // namespace tarn::kiv
