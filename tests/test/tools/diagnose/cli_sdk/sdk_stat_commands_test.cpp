/*
 * Checks the diagnose tool's cachehit, cacheresource and trace commands against the fixture's SDK,
 * pinning both the printed lines and the recorded calls, including the free call after each query.
 * Helpers build hit counters and resource figures whose ratios and megabyte values can be worked
 * out by hand. ClusterBlock rebuilds the expected cluster section in its fixed order. A derived
 * fixture sets KIV_DIAGNOSE_JSON_FILE so that successful runs also append one JSON line, which
 * Records parses back. The printed text must stay the same whether or not that file is set or
 * writable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kiv_temp_dir.h"
#include "plugin_fixture.h"

namespace tarn::kiv::testing {
namespace {

using Texts = std::vector<std::string>;

class SdkStatCommandTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        OpenCache(7);
    }
};

// readHit fills both rcache_mem and rcache_hit, and writeHit both wcache_disk and wcache_hit,
// while rcache_disk and wcache_mem stay 0; wcache_total is the divisor of every ratio.
CacheHitStat Hits(uint16_t nodeId, uint64_t total, uint64_t readHit, uint64_t writeHit, uint64_t backend)
{
    CacheHitStat stat{};
    stat.nodeId = nodeId;
    stat.rcache_mem = readHit;
    stat.rcache_hit = readHit;
    stat.wcache_disk = writeHit;
    stat.wcache_hit = writeHit;
    stat.wcache_total = total;
    stat.backend = backend;
    return stat;
}

// Line i pairs names[i] with ratios[i] in the order the command prints them; the opening rule has
// 32 dashes and the closing one 34, as printed.
Texts ClusterBlock(const Texts& ratios)
{
    const char* const names[] = {"totalCacheHitRatio", "rCacheHitMemRatio",  "rCacheHitDiskRatio", "rCacheHitRatio",
                                 "wCacheHitMemRatio",  "wCacheHitDiskRatio", "wCacheHitRatio",     "backendHitRatio"};
    Texts lines{"--------------------------------\n"};
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        lines.push_back(std::string("all node ") + names[i] + " :" + ratios[i] + "%.\n");
    }
    lines.push_back("----------------------------------\n");
    return lines;
}

TEST_F(SdkStatCommandTest, CacheHitWithoutQueriesShowsZeroes)
{
    // wcache_total is 0, so all eight ratios print 0.00 despite nonzero counters; the free
    // record's count matches the number of node entries, 0 here and 1 in the next test.
    Sdk().clusterHits = Hits(0, 0, 50, 100, 50);
    EXPECT_EQ(Run({"cachehit"}), ClusterBlock(Texts(8, "0.00")));
    EXPECT_EQ(Sdk().calls, (Texts{"KivShowCacheHitRatio", "KivFreeCacheHitPtr 0"}));
}

TEST_F(SdkStatCommandTest, CacheHitRatiosOfClusterAndNodes)
{
    Sdk().clusterHits = Hits(0, 200, 50, 100, 50);
    Sdk().nodeHits = {Hits(65535, 3, 1, 0, 2)};
    // Worked: total 200, read hits 50, write hits 100, backend 50 give (50+100)/200 = 75.00, read
    // 25.00, write 50.00, backend 25.00; the node's total 3 gives 1/3 = 33.33 and backend 2/3 =
    // 66.67.
    Texts expected = ClusterBlock({"75.00", "25.00", "0.00", "25.00", "0.00", "50.00", "50.00", "25.00"});
    const Texts node = {"node: 65535 totalHitCacheRatio :33.33%.\n", "node: 65535 rCacheHitMemRatio :33.33%.\n",
                        "node: 65535 rCacheHitDiskRatio :0.00%.\n",  "node: 65535 rCacheHitRatio :33.33%.\n",
                        "node: 65535 wCacheHitMemRatio :0.00%.\n",   "node: 65535 wCacheHitDiskRatio :0.00%.\n",
                        "node: 65535 wCacheHitRatio :0.00%.\n",      "node: 65535 backendHitRatio :66.67%.\n",
                        "--------------------------------\n"};
    expected.insert(expected.end(), node.begin(), node.end());
    EXPECT_EQ(Run({"cachehit"}), expected);
    EXPECT_EQ(Sdk().calls, (Texts{"KivShowCacheHitRatio", "KivFreeCacheHitPtr 1"}));
}

TEST_F(SdkStatCommandTest, EachHitLineCarriesItsOwnCounter)
{
    CacheHitStat distinct{};
    distinct.rcache_mem = 10;
    distinct.rcache_disk = 20;
    distinct.rcache_hit = 30;
    distinct.rcache_total = 7;  // never a divisor
    distinct.wcache_mem = 40;
    distinct.wcache_disk = 50;
    distinct.wcache_hit = 90;
    distinct.wcache_total = 1000;
    distinct.backend = 880;
    Sdk().clusterHits = distinct;
    // Each counter is divided by wcache_total 1000, so 10 gives 1.00 and 880 gives 88.00, and the
    // total is (rcache_hit 30 + wcache_hit 90)/1000 = 12.00; distinct values show that no line
    // borrows another line's counter.
    EXPECT_EQ(Run({"cachehit"}), ClusterBlock({"12.00", "1.00", "2.00", "3.00", "4.00", "5.00", "9.00", "88.00"}));
}

TEST_F(SdkStatCommandTest, CacheHitFailureStillFrees)
{
    // A failing show still ends with the free call, counting 0 entries.
    Sdk().results["KivShowCacheHitRatio"] = 11;
    EXPECT_EQ(Run({"cachehit"}), Texts{"Show Cache Hit failed, result:11.\n"});
    EXPECT_EQ(Sdk().calls, (Texts{"KivShowCacheHitRatio", "KivFreeCacheHitPtr 0"}));
}

// All four capacities are equal; read-disk use is half of used and write-disk use is 0, so when
// used equals capacity the levels come out 100%, 50% and 0%.
CacheResourceInfo Resource(uint16_t nodeId, uint64_t capacity, uint64_t used)
{
    CacheResourceInfo info{};
    info.nodeId = nodeId;
    info.rCacheMemCapacity = capacity;
    info.rCacheDiskCapacity = capacity;
    info.wCacheMemCapacity = capacity;
    info.wCacheDiskCapacity = capacity;
    info.rCacheMemUsedSize = used;
    info.rCacheDiskUsedSize = used / 2;
    info.wCacheMemUsedSize = used;
    info.wCacheDiskUsedSize = 0;
    return info;
}

TEST_F(SdkStatCommandTest, CacheResourcePerNode)
{
    // 1048575 bytes is one byte short of 1 MiB and prints as 0 MB, while 1048576 prints as 1; the
    // zero write-disk capacity sends this node to the capacity-zero lines instead of the usual
    // block.
    CacheResourceInfo noWriteDisk = Resource(2, 1048575, 0);
    noWriteDisk.rCacheDiskCapacity = 1048576;
    noWriteDisk.wCacheDiskCapacity = 0;
    // 4ULL << 20 is 4 MiB, so node 1 shows 4 MB and levels of 100% in memory, 50% from the halved
    // read-disk use and 0% from the unused write disk.
    Sdk().resources = {Resource(1, 4ULL << 20, 4ULL << 20), noWriteDisk};
    EXPECT_EQ(
        Run({"cacheresource"}),
        (Texts{"--------------------------------\n", "node: 1 cache resources information(MB): \n",
               "wCacheMemCapacity 4   wCacheDiskCapacity 4 \n", "rCacheMemCapacity 4   rCacheDiskCapacity 4 \n",
               "wCacheMemUsedSize 4   wCacheDiskUsedSize 0 \n",
               "wCacheMemWaterLever 100.0000%   wCacheDiskWaterLever 0.0000% \n",
               "rCacheMemUsedSize 4   rCacheDiskUsedSize 2 \n",
               "rCacheMemWaterLever 100.0000%   rCacheDiskWaterLever 50.0000% \n", "--------------------------------\n",
               "node Capacity is zero, nodeId:2  rCacheMemCapacity(MB):0  rCacheDiskCapacity(MB):1 \n",
               "wCacheMemCapacity(MB):0  wCacheDiskCapacity(MB):0 \n"}));
    EXPECT_EQ(Sdk().calls, (Texts{"KivShowCacheResource", "KivFreeCacheResourcePtr 2"}));
}

TEST_F(SdkStatCommandTest, EachResourceFigureLandsInItsOwnPlace)
{
    constexpr uint64_t kMiB = 1ULL << 20;
    CacheResourceInfo distinct{};
    distinct.nodeId = 65535;
    distinct.rCacheMemCapacity = 1 * kMiB;
    distinct.rCacheDiskCapacity = 2 * kMiB;
    distinct.wCacheMemCapacity = 3 * kMiB;
    distinct.wCacheDiskCapacity = 8 * kMiB;
    distinct.rCacheMemUsedSize = 1 * kMiB;
    distinct.rCacheDiskUsedSize = 1 * kMiB;
    distinct.wCacheMemUsedSize = 1 * kMiB;
    distinct.wCacheDiskUsedSize = 2 * kMiB;
    CacheResourceInfo noWriteDisk = distinct;
    noWriteDisk.wCacheDiskCapacity = 0;
    Sdk().resources = {distinct, noWriteDisk};
    // Worked: write memory 1/3 = 33.3333%, write disk 2/8 = 25%, read memory 1/1 = 100%, read disk
    // 1/2 = 50%; the copy with only write-disk capacity zeroed still gets the capacity-zero lines,
    // so that one zero is enough.
    EXPECT_EQ(
        Run({"cacheresource"}),
        (Texts{"--------------------------------\n", "node: 65535 cache resources information(MB): \n",
               "wCacheMemCapacity 3   wCacheDiskCapacity 8 \n", "rCacheMemCapacity 1   rCacheDiskCapacity 2 \n",
               "wCacheMemUsedSize 1   wCacheDiskUsedSize 2 \n",
               "wCacheMemWaterLever 33.3333%   wCacheDiskWaterLever 25.0000% \n",
               "rCacheMemUsedSize 1   rCacheDiskUsedSize 1 \n",
               "rCacheMemWaterLever 100.0000%   rCacheDiskWaterLever 50.0000% \n", "--------------------------------\n",
               "node Capacity is zero, nodeId:65535  rCacheMemCapacity(MB):1  rCacheDiskCapacity(MB):2 \n",
               "wCacheMemCapacity(MB):3  wCacheDiskCapacity(MB):0 \n"}));
}

TEST_F(SdkStatCommandTest, CacheResourceFailureAndNoNodes)
{
    // With no nodes, only the opening rule is printed.
    EXPECT_EQ(Run({"cacheresource"}), Texts{"--------------------------------\n"});
    Sdk().calls.clear();
    Sdk().results["KivShowCacheResource"] = 11;
    // The failed show still records the free call with 0 entries.
    EXPECT_EQ(Run({"cacheresource"}), Texts{"Show Cache Resource failed, result:11 \n"});
    EXPECT_EQ(Sdk().calls, (Texts{"KivShowCacheResource", "KivFreeCacheResourcePtr 0"}));
}

TEST_F(SdkStatCommandTest, TraceActions)
{
    struct Case {
        std::string action;
        Texts expectedTexts;
        Texts expectedCalls;
    };
    // reset prints and calls nothing; show with no trace text set prints nothing and, as the loop
    // checks, sends nothing.
    const Case cases[] = {
        {"clear", {"clearing statistics sdk records succeeded.\n"}, {"ClearTraceInfo"}},
        {"open", {"open statistics sdk records succeeded.\n"}, {"ZentraSetEnable 1"}},
        {"close", {"close statistics sdk records succeeded.\n"}, {"ZentraSetEnable 0"}},
        {"reset", {}, {}},
        {"show", {}, {"GetTraceInfo"}},
    };
    for (const Case& c : cases) {
        Sdk().calls.clear();
        RecordingAgent::RunLine({"trace", c.action});
        EXPECT_TRUE(RecordingAgent::Sends().empty()) << c.action;
        EXPECT_EQ(RecordingAgent::TakeTexts(), c.expectedTexts) << c.action;
        EXPECT_EQ(Sdk().calls, c.expectedCalls) << c.action;
    }
}

TEST_F(SdkStatCommandTest, TraceShowSendsALongTextWhole)
{
    // The 100000-character trace must arrive as one send with no prints, so show neither splits
    // nor truncates long text.
    Sdk().traceText = std::string(100000, 't') + "\n";
    RecordingAgent::RunLine({"trace", "show"});
    EXPECT_TRUE(RecordingAgent::Prints().empty());
    EXPECT_EQ(RecordingAgent::Sends(), Texts{Sdk().traceText});
}

// cachehit and cacheresource with a results file: the same printed text,
// plus one JSON record each with the counters, ratios and sizes.
class SdkStatJsonTest : public SdkStatCommandTest {
protected:
    void SetUp() override
    {
        SdkStatCommandTest::SetUp();
        // Points the results file at a fresh path; TearDown unsets the variable so later tests
        // write no records.
        setenv("KIV_DIAGNOSE_JSON_FILE", mPath.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KIV_DIAGNOSE_JSON_FILE");
        SdkStatCommandTest::TearDown();
    }
    std::vector<nlohmann::json> Records() const
    {
        std::vector<nlohmann::json> records;
        std::ifstream in(mPath);
        // One JSON value per line; a file that was never created yields an empty list, because the
        // stream fails and the loop never runs.
        for (std::string line; std::getline(in, line);) {
            records.push_back(nlohmann::json::parse(line));
        }
        return records;
    }
    test::TempDir mDir{"kiv_json"};
    // mPath is built from mDir, so mDir must stay declared above it to be constructed first.
    std::string mPath = mDir.File("results.jsonl");
};

TEST_F(SdkStatJsonTest, CacheHitAndResourceRecordsBesideUnchangedText)
{
    Sdk().clusterHits = Hits(0, 200, 50, 100, 50);
    Sdk().nodeHits = {Hits(3, 4, 1, 0, 2)};
    // The run with the variable unset writes nothing and gives the reference text, so the file
    // ends up with two records: the second cachehit and the cacheresource below.
    unsetenv("KIV_DIAGNOSE_JSON_FILE");
    const Texts plain = Run({"cachehit"});
    setenv("KIV_DIAGNOSE_JSON_FILE", mPath.c_str(), 1);
    EXPECT_EQ(Run({"cachehit"}), plain);

    CacheResourceInfo node{};
    node.nodeId = 3;
    node.rCacheMemCapacity = 1 << 20;
    // 1 << 18 used of 1 << 20 capacity gives the 25.0 water level checked below.
    node.rCacheMemUsedSize = 1 << 18;
    node.wCacheMemCapacity = 2 << 20;
    node.wCacheDiskCapacity = 0;
    Sdk().resources = {node};
    Run({"cacheresource"});

    const std::vector<nlohmann::json> records = Records();
    ASSERT_EQ(records.size(), 2u);
    const nlohmann::json& hit = records[0];
    EXPECT_EQ(hit["command"], "cachehit");
    EXPECT_EQ(hit["cluster"]["wcache_total"], 200);
    EXPECT_DOUBLE_EQ(hit["cluster"]["totalCacheHitRatio"].get<double>(), 75.0);
    EXPECT_DOUBLE_EQ(hit["cluster"]["backendHitRatio"].get<double>(), 25.0);
    ASSERT_EQ(hit["nodes"].size(), 1u);
    EXPECT_EQ(hit["nodes"][0]["nodeId"], 3);
    // The node's total 4 and backend 2 give 50.0.
    EXPECT_DOUBLE_EQ(hit["nodes"][0]["backendHitRatio"].get<double>(), 50.0);

    const nlohmann::json& resource = records[1];
    EXPECT_EQ(resource["command"], "cacheresource");
    ASSERT_EQ(resource["nodes"].size(), 1u);
    EXPECT_EQ(resource["nodes"][0]["rCacheMemCapacity"], 1 << 20);
    EXPECT_DOUBLE_EQ(resource["nodes"][0]["rCacheMemWaterLevel"].get<double>(), 25.0);
    // No capacity, no level (the printed text shows none either).
    EXPECT_FALSE(resource["nodes"][0].contains("wCacheDiskWaterLevel"));
}

TEST_F(SdkStatJsonTest, UnwritableFileNeverChangesTheCommand)
{
    Sdk().clusterHits = Hits(0, 200, 50, 100, 50);
    unsetenv("KIV_DIAGNOSE_JSON_FILE");
    const Texts plain = Run({"cachehit"});
    // A directory cannot be opened as the results file, yet the text and calls must match the
    // plain run.
    setenv("KIV_DIAGNOSE_JSON_FILE", mDir.Path().c_str(), 1);  // a directory
    Sdk().calls.clear();
    EXPECT_EQ(Run({"cachehit"}), plain);
    EXPECT_EQ(Sdk().calls, (Texts{"KivShowCacheHitRatio", "KivFreeCacheHitPtr 0"}));
    // A failed command records nothing.
    setenv("KIV_DIAGNOSE_JSON_FILE", mPath.c_str(), 1);
    // A failed show writes no record, even to a writable path.
    Sdk().results = {{"KivShowCacheHitRatio", 5}};
    Run({"cachehit"});
    EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace tarn::kiv::testing
