// The engine's settings as hosts give them: each is put in range or the set
// is refused, before any part of the engine reads them.
#include <gtest/gtest.h>

#include <functional>

#include "engine_options.h"

namespace tarn::kiv::engine {
namespace {

using namespace std::chrono_literals;

// Makes options a cluster's, with an address to reach it.
ClusterOptions& InCluster(EngineOptions& options)
{
    // Both fields are needed for a cluster's settings to be checked: enabled alone with no zkHost
    // is refused (see the refusal cases), and cluster time-outs on a set that is not enabled are
    // left alone ("time-outs alone are not a cluster's").
    options.cluster.enabled = true;
    options.cluster.zkHost = "127.0.0.1:2181";
    return options.cluster;
}

TEST(SanitiseEngineOptionsTest, DefaultsPassUnchanged)
{
    EngineOptions options;
    const OptionsReview review = SanitiseEngineOptions(options);
    EXPECT_TRUE(review.refused.empty()) << review.refused;
    // The streamed message is built only when the expectation fails, so front() is called only
    // when corrected has at least one line.
    EXPECT_TRUE(review.corrected.empty()) << review.corrected.front();
    const EngineOptions defaults;
    EXPECT_EQ(options.segmentSize, defaults.segmentSize);
    EXPECT_EQ(options.batchReadWindowKeys, defaults.batchReadWindowKeys);
    EXPECT_EQ(options.underFs.ioTimeout, defaults.underFs.ioTimeout);
}

// Each case changes one setting on fresh defaults and names the value it must end with. Examples
// from the table: ioTimeout 999ms is raised to 1s with a correction line, while exactly 1s stays
// and is not noted. Memory shares of (0, 0) or (-3, -1) get a write share of 1 with the read share
// kept, but (1, 0) is kept as given. Disk shares of (0, 0) pass unchanged. Partition counts of 1
// and 65536 are accepted as given.
TEST(SanitiseEngineOptionsTest, OutOfRangeSettingsArePutInRange)
{
    const struct {
        const char* what;
        std::function<void(EngineOptions&)> set;
        std::function<bool(const EngineOptions&)> holds;
        // When true, exactly one correction line is expected, even where the case sets two fields
        // (the memory-share cases); when false, none.
        bool noted;  // a correction line names it
    } cases[] = {
        {"no segment size", [](EngineOptions& o) { o.segmentSize = 0; },
         [](const EngineOptions& o) { return o.segmentSize == 4ull << 20; }, true},
        {"no batch-get threads", [](EngineOptions& o) { o.batchGetThreadNum = 0; },
         [](const EngineOptions& o) { return o.batchGetThreadNum == 1; }, true},
        {"no window keys", [](EngineOptions& o) { o.batchReadWindowKeys = 0; },
         [](const EngineOptions& o) { return o.batchReadWindowKeys == 1; }, true},
        {"no window bytes", [](EngineOptions& o) { o.batchReadWindowBytesMb = 0; },
         [](const EngineOptions& o) { return o.batchReadWindowBytesMb == 1; }, true},
        {"no pipeline", [](EngineOptions& o) { o.batchReadPipelineDepth = 0; },
         [](const EngineOptions& o) { return o.batchReadPipelineDepth == 1; }, true},
        {"no flushes in flight", [](EngineOptions& o) { o.underFs.maxFlushesInFlight = 0; },
         [](const EngineOptions& o) { return o.underFs.maxFlushesInFlight == 1; }, true},
        {"negative time-out", [](EngineOptions& o) { o.underFs.ioTimeout = -5s; },
         [](const EngineOptions& o) { return o.underFs.ioTimeout == 1s; }, true},
        {"time-out under a second", [](EngineOptions& o) { o.underFs.ioTimeout = 999ms; },
         [](const EngineOptions& o) { return o.underFs.ioTimeout == 1s; }, true},
        {"a second", [](EngineOptions& o) { o.underFs.ioTimeout = 1s; },
         [](const EngineOptions& o) { return o.underFs.ioTimeout == 1s; }, false},
        {"no memory shares", [](EngineOptions& o) { o.memReadRatio = 0, o.memWriteRatio = 0; },
         [](const EngineOptions& o) { return o.memReadRatio == 0 && o.memWriteRatio == 1; }, true},
        {"negative memory shares", [](EngineOptions& o) { o.memReadRatio = -3, o.memWriteRatio = -1; },
         [](const EngineOptions& o) { return o.memReadRatio == -3 && o.memWriteRatio == 1; }, true},
        {"memory all for reads", [](EngineOptions& o) { o.memReadRatio = 1, o.memWriteRatio = 0; },
         [](const EngineOptions& o) { return o.memReadRatio == 1 && o.memWriteRatio == 0; }, false},
        {"no disk shares", [](EngineOptions& o) { o.diskReadRatio = 0, o.diskWriteRatio = 0; },
         [](const EngineOptions& o) { return o.diskReadRatio == 0 && o.diskWriteRatio == 0; }, false},
        {"empty store type", [](EngineOptions& o) { o.underFs.type.clear(); },
         [](const EngineOptions& o) { return o.underFs.type == "none"; }, false},
        {"fewest partitions", [](EngineOptions& o) { o.ptsCount = 1; },
         [](const EngineOptions& o) { return o.ptsCount == 1; }, false},
        {"most partitions", [](EngineOptions& o) { o.ptsCount = 65536; },
         [](const EngineOptions& o) { return o.ptsCount == 65536; }, false},
        {"cluster register time-out of none", [](EngineOptions& o) { InCluster(o).registerTimeout = 0s; },
         [](const EngineOptions& o) { return o.cluster.registerTimeout == 1s; }, true},
        {"cluster absence shorter than registering",
         [](EngineOptions& o) { InCluster(o).registerTimeout = 20s, o.cluster.permanentTimeout = 5s; },
         [](const EngineOptions& o) { return o.cluster.permanentTimeout == 20s; }, true},
        {"cluster of no initial nodes", [](EngineOptions& o) { InCluster(o).initialNodes = 0; },
         [](const EngineOptions& o) { return o.cluster.initialNodes == 1; }, true},
        {"time-outs alone are not a cluster's",
         [](EngineOptions& o) { o.cluster.registerTimeout = 0s, o.cluster.copies = 2; },
         [](const EngineOptions& o) { return o.cluster.registerTimeout == 0s; }, false},
    };
    // A new EngineOptions per case keeps one case's corrections out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineOptions options;
        c.set(options);
        const OptionsReview review = SanitiseEngineOptions(options);
        // Every case here is correctable, so the whole set must never be refused.
        EXPECT_TRUE(review.refused.empty()) << review.refused;
        EXPECT_TRUE(c.holds(options));
        EXPECT_EQ(review.corrected.size(), c.noted ? 1u : 0u);
    }
}

// For a refused set, refused holds one message that names the host's setting key; it is compared
// whole.
TEST(SanitiseEngineOptionsTest, ClustersThisVersionCannotBeAreRefused)
{
    const struct {
        std::function<void(EngineOptions&)> set;
        const char* refused;
    } cases[] = {
        {[](EngineOptions& o) { InCluster(o).copies = 2; },
         "A cluster that keeps 2 copies of each partition: this version keeps one (set veyra.cm.copy_num to 1)"},
        {[](EngineOptions& o) { InCluster(o).zkHost.clear(); },
         "A cluster without a ZooKeeper address (veyra.cm.zk_host)"},
    };
    for (const auto& c : cases) {
        EngineOptions options;
        c.set(options);
        EXPECT_EQ(SanitiseEngineOptions(options).refused, c.refused);
    }
}

TEST(SanitiseEngineOptionsTest, PartitionCountsOutOfRangeAreRefused)
{
    // 0 is below the least count, 65537 is one past the largest accepted (65536), and 4294967295
    // is the largest uint32_t.
    for (const uint32_t count : {0u, 65537u, 4294967295u}) {
        EngineOptions options;
        options.ptsCount = count;
        // Zero would otherwise be corrected to 4 MiB; finding it still 0 shows that a refusal
        // stops every correction, not just the partition count's.
        options.segmentSize = 0;
        const OptionsReview review = SanitiseEngineOptions(options);
        EXPECT_EQ(review.refused, "Invalid partition count " + std::to_string(count));
        EXPECT_EQ(options.segmentSize, 0u) << "a refused set is left as it was given";
    }
}

}  // namespace
}  // namespace tarn::kiv::engine
