// The JSON record of each benchmark run, finished or failed: where and with
// what it ran, the words and options, latency percentiles, and the reason of
// a failure; fields named for their units.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_fixture.h"
#include "kiv_temp_dir.h"
#include "kiv_version.h"
#include "sdk_batch_get_common.h"

namespace tarn::kiv::testing {
namespace {

class JsonResultsTest : public BenchCommandTest {
protected:
    void SetUp() override
    {
        BenchCommandTest::SetUp();
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        mPath = mDir.File("results.jsonl");
        setenv("KIV_DIAGNOSE_JSON_FILE", mPath.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KIV_DIAGNOSE_JSON_FILE");
        BenchCommandTest::TearDown();
    }

    // The records appended so far.
    std::vector<nlohmann::json> Records() const
    {
        std::vector<nlohmann::json> records;
        std::ifstream in(mPath);
        std::string line;
        while (std::getline(in, line)) {
            records.push_back(nlohmann::json::parse(line));
        }
        return records;
    }

private:
    test::TempDir mDir{"kiv_bench_json"};
    std::string mPath;
};

std::string HostName()
{
    char name[256] = "";
    gethostname(name, sizeof(name) - 1);
    return name;
}

// Where and with what: the same for every record, failed ones included.
void ExpectRunContext(const nlohmann::json& record, const std::vector<std::string>& words, const char* status)
{
    EXPECT_EQ(record["status"], status);
    EXPECT_EQ(record["version"], KIV_VERSION);
    EXPECT_EQ(record["host"], HostName());
    EXPECT_EQ(record["command"], words[0]);
    EXPECT_EQ(record["args"], words);
    EXPECT_TRUE(record.contains("time"));
    // Sizes in MiB say so; the two earlier perf names stay for old readers.
    const std::set<std::string> legacy = {"size_MB_per_worker", "throughput_MBps"};
    for (const auto& [name, value] : record.items()) {
        if (name.find("MB") != std::string::npos && legacy.count(name) == 0) {
            ADD_FAILURE() << words[0] << ": " << name << " does not name its unit";
        }
    }
}

// One record per case, in order: each with its run's context and status,
// then whatever check(case, record) expects of it.
template <typename Case, size_t N, typename Check>
void ExpectRecords(const std::vector<nlohmann::json>& records, const Case (&cases)[N], const char* status, Check check)
{
    ASSERT_EQ(records.size(), N);
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(records[i].dump());
        ExpectRunContext(records[i], cases[i].words, status);
        check(cases[i], records[i]);
    }
}

TEST_F(JsonResultsTest, FinishedRunsCarryContextOptionsAndPercentiles)
{
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> options;
        bool percentiles;
    } cases[] = {
        {{"perf", "write", "4", "3", "1"}, {"rw", "bs_bytes", "io_depth", "size_MiB_per_worker"}, true},
        {{"perf", "read", "4", "3", "1"}, {"rw", "bs_bytes", "io_depth", "size_MiB_per_worker"}, true},
        {{"batchgetperf", "4", "3", "2", "2"}, {"bs_bytes", "batch", "rounds", "fill_MiB"}, true},
        {{"batchgetmixperf", "1", "4", "2", "50", "3", "1"},
         {"bs_bytes", "batch", "concurrency", "hit_percent", "rounds", "fill_MiB"},
         true},
        {{"batchget", "4", "5"}, {"bs_bytes", "n"}, false},
    };
    for (const auto& c : cases) {
        Run(c.words);
    }
    ExpectRecords(Records(), cases, "ok", [](const auto& c, const nlohmann::json& record) {
        EXPECT_FALSE(record.contains("error"));
        for (const std::string& option : c.options) {
            EXPECT_TRUE(record.contains(option)) << option;
        }
        if (c.percentiles) {
            const double p50 = record["latency_p50_us"];
            const double p99 = record["latency_p99_us"];
            const double p999 = record["latency_p99.9_us"];
            const double max = record["latency_max_us"];
            EXPECT_GT(max, 0.0);
            EXPECT_LE(p50, p99);
            EXPECT_LE(p99, p999);
            EXPECT_LE(p999, max);
        }
    });
}

TEST_F(JsonResultsTest, FailedRunsAreRecordedWithTheirReason)
{
    const struct {
        std::vector<std::string> words;
        std::vector<KeyFault> faults;
        std::string error;
    } cases[] = {
        {{"perf", "write", "1", "4", "1"},
         {{FaultKind::PutFails, "file_1_2", KIV_ERR_IO}},
         "Perf test return failed, tid:1, ret:7."},
        // Worker 1 finds no object 2: the write above stopped there.
        {{"perf", "read", "4", "2", "1"}, {}, "Perf test return failed, tid:1, ret:"},
        {{"batchgetperf", "1", "3", "2", "1"},
         {{FaultKind::PutFails, "_filler_0", KIV_ERR_NO_SPACE}},
         "Put filler failed, index:0, ret:8."},
        {{"batchgetmixperf", "1", "4", "2", "50", "3", "1"},
         {{FaultKind::ItemFails, "batchget_mix", KIV_ERR_IO, 2}},
         "BatchGet mix worker failed"},
        {{"batchget", "4", "5"}, {{FaultKind::GetFails, "", KIV_ERR_IO}, {FaultKind::ItemFails, "", KIV_ERR_IO}}, ""},
    };
    for (const auto& c : cases) {
        Sdk().faults = c.faults;
        Run(c.words);
        Sdk().faults.clear();
    }
    // Words a run never starts with leave no record.
    Run({"perf", "write", "0", "1", "1"});
    Run({"batchgetperf", "x", "1", "1", "1"});

    ExpectRecords(Records(), cases, "failed", [](const auto& c, const nlohmann::json& record) {
        const std::string error = record["error"];
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_TRUE(record.contains("bs_bytes")) << "the options of a failed run";
        EXPECT_FALSE(record.contains("latency_max_us")) << "no figures of a failed run";
    });
}

// The run of a batch-get command under its record: memory running out in the
// middle ends the line with the command's own stop line, once, and that line
// is the failed record's reason; a run that finished prints no stop line.
TEST_F(JsonResultsTest, CommandRunsEndWithTheirStopLineWhenMemoryRunsOut)
{
    const diagnose::ArgList words = {"batchget", "4", "5"};
    const struct {
        bool outOfMemory;
        const char* status;
    } cases[] = {{true, "failed"}, {false, "ok"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        diagnose::RunBatchGetCommand("batchget", words, {{"bs_bytes", 4096}}, {"Out of memory.", "Cancelled.\n"},
                                     [&](diagnose::BenchmarkRecord& record) {
                                         if (c.outOfMemory) {
                                             throw std::bad_alloc();
                                         }
                                         record.Succeeded([] { return diagnose::JsonObject{{"verified", 5}}; });
                                     });
        const std::vector<std::string> texts = RecordingAgent::TakeTexts();
        EXPECT_EQ(texts, c.outOfMemory ? std::vector<std::string>{"Out of memory."} : std::vector<std::string>{});
        EXPECT_EQ(RecordingAgent::LineResult() != 0, c.outOfMemory);
        const std::vector<nlohmann::json> records = Records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["status"], c.status);
        EXPECT_EQ(records.back().value("error", ""), c.outOfMemory ? "Out of memory." : "");
        RecordingAgent::Reset();
        ASSERT_EQ(SdkDiagnoseInit(), 0);
    }
}

}  // namespace
}  // namespace tarn::kiv::testing
