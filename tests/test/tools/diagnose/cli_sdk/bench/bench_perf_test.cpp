// perf over the storing test SDK with real worker threads: write and read
// runs, the report, and the first failing worker.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_fixture.h"

namespace tarn::kiv::testing {
namespace {

// Adds nothing: Run and Sdk come from BenchCommandTest, so every test here drives the command
// against the recording SDK and sees its printed lines.
class PerfTest : public BenchCommandTest {};

// The report: the stamp line, then the figure lines and the end line.
void ExpectReport(const std::vector<std::string>& texts, const std::string& ioDepth, const std::string& ioSize,
                  const std::string& totalIo)
{
    // Ten lines: start, stamp, seven figure lines and the end; a failing run prints fewer, so
    // ASSERT stops before the indexing below reads past the end.
    ASSERT_EQ(texts.size(), 10u) << ::testing::PrintToString(texts);
    // rfind(prefix, 0) == 0 is a starts-with test; the stamp after "@ " varies per run, so only
    // its prefix and the blank line ending it are checked.
    EXPECT_EQ(texts[1].rfind("Perf Test Result: @ ", 0), 0u);
    EXPECT_EQ(texts[1].substr(texts[1].size() - 2), "\n\n");
    EXPECT_EQ(texts[2], "  IO depth                   : " + ioDepth + "\n");
    EXPECT_EQ(texts[3], "  IO size                    : " + ioSize + "\n");
    EXPECT_EQ(texts[4], "  total IO count             : " + totalIo + "\n");
    // Spent time, throughput, IOPS and latency depend on timing, so only their labels are
    // compared.
    EXPECT_EQ(texts[5].rfind("  total spent                : ", 0), 0u);
    EXPECT_EQ(texts[6].rfind("  throughput                 : ", 0), 0u);
    EXPECT_EQ(texts[7].rfind("  IOPS                       : ", 0), 0u);
    EXPECT_EQ(texts[8].rfind("  latency                    : ", 0), 0u);
    EXPECT_EQ(texts[9], "Perf Test End.\n");
}

TEST_F(PerfTest, ReadRunFindsWhatTheWriteRunPut)
{
    // Words are rw, bs in KiB, ioDepth workers and size in MiB: 1048576 / 4096 gives 256 objects
    // per worker, and 3 workers give 768.
    const std::vector<std::string> written = Run({"perf", "write", "4", "3", "1"});
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0], "Perf test start, rw:write, bs:4096, ioDepth:3, size:1048576, count:256.\n");
    ExpectReport(written, "3", "4096", "768");
    EXPECT_EQ(Sdk().objects.size(), 768u);
    // Worker 2's last object is present and full-sized, so keys run up to count within each
    // worker.
    EXPECT_EQ(Sdk().objects.at("file_2_256"), std::string(4096, 'B'));

    // The write run's objects stay in the store, so a read with the same words finds all 768.
    const std::vector<std::string> read = Run({"perf", "read", "4", "3", "1"});
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read[0], "Perf test start, rw:read, bs:4096, ioDepth:3, size:1048576, count:256.\n");
    ExpectReport(read, "3", "4096", "768");

    // One more object per worker than was ever written: worker 0 misses first.
    EXPECT_EQ(Run({"perf", "read", "1", "3", "1"}).back().rfind("Perf test return failed, tid:0, ret:", 0), 0u);
}

// The JSON record carries the figures of the printed report, which stays
// exactly as it is.
TEST_F(PerfTest, JsonResultRepeatsThePrintedFigures)
{
    // The pid keeps parallel test processes apart, and unlinking first keeps a record from an
    // earlier run from being read.
    const std::string path = "/tmp/kiv_perf_json_" + Pid() + ".jsonl";
    unlink(path.c_str());
    setenv("KIV_DIAGNOSE_JSON_FILE", path.c_str(), 1);
    const std::vector<std::string> texts = Run({"perf", "write", "4", "3", "1"});
    // Unset right after the run so later runs in this process write no record.
    unsetenv("KIV_DIAGNOSE_JSON_FILE");
    ExpectReport(texts, "3", "4096", "768");

    std::ifstream in(path);
    std::string line;
    // The file holds JSON lines; the first must parse as this run's record.
    ASSERT_TRUE(std::getline(in, line));
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["command"], "perf");
    EXPECT_EQ(record["rw"], "write");
    EXPECT_EQ(record["bs_bytes"], 4096);
    EXPECT_EQ(record["io_depth"], 3);
    EXPECT_EQ(record["total_io_count"], 768);
    // Formatting the recorded doubles with the report's own formats must give the printed lines
    // byte for byte, so record and report agree to the printed precision.
    char printed[64];
    std::snprintf(printed, sizeof(printed), "  IOPS                       : %.2f /s\n", record["iops"].get<double>());
    EXPECT_EQ(texts[7], printed);
    std::snprintf(printed, sizeof(printed), "  throughput                 : %.4f MB/s\n",
                  record["throughput_MiBps"].get<double>());
    EXPECT_EQ(texts[6], printed);
    EXPECT_FALSE(std::getline(in, line)) << "one record per run";
    unlink(path.c_str());
}

TEST_F(PerfTest, EmptyRunsStillReport)
{
    // ioDepth 0 starts no worker, so the total is 0 but the report is still printed.
    const std::vector<std::string> noWorkers = Run({"perf", "write", "4", "0", "1"});
    ExpectReport(noWorkers, "0", "4096", "0");
    // 2048 KiB is 2097152 bytes, more than the 1 MiB size, so 1048576 / 2097152 gives 0 objects
    // per worker.
    const std::vector<std::string> noObjects = Run({"perf", "write", "2048", "2", "1"});
    EXPECT_EQ(noObjects[0], "Perf test start, rw:write, bs:2097152, ioDepth:2, size:1048576, count:0.\n");
    ExpectReport(noObjects, "2", "2097152", "0");
    // With nothing done the rates print as plain zeros.
    EXPECT_EQ(noObjects[6], "  throughput                 : 0.0000 MB/s\n");
    EXPECT_EQ(noObjects[8], "  latency                    : 0.00 (us)\n");
    // Neither run issued a single put.
    EXPECT_EQ(Sdk().puts, 0u);
}

TEST_F(PerfTest, ReportsTheFirstFailingWorkerOnly)
{
    // keyPart matches by substring: "file_3_" fails every put of worker 3, while "file_1_2" stops
    // worker 1 at its second key.
    Sdk().faults = {{FaultKind::PutFails, "file_3_", KIV_ERR_NO_SPACE}, {FaultKind::PutFails, "file_1_2", KIV_ERR_IO}};
    // 1 KiB blocks give 1024 objects for each of 4 workers.
    const std::vector<std::string> texts = Run({"perf", "write", "1", "4", "1"});
    // Worker 3 fails on its very first put too, yet the line names tid 1 and no other failure is
    // printed.
    EXPECT_EQ(texts.back(), "Perf test return failed, tid:1, ret:7.\n");
    // Only the start line and the failure: no report follows a failed run.
    EXPECT_EQ(texts.size(), 2u);
    // Worker 1 stopped at its second object; the others ran to their end.
    EXPECT_EQ(Sdk().objects.count("file_1_1"), 1u);
    EXPECT_EQ(Sdk().objects.count("file_1_3"), 0u);
    EXPECT_EQ(Sdk().objects.count("file_2_1024"), 1u);
}

// One worker: the recording agent keeps its record without a lock.
TEST_F(PerfTest, LocationFailureEndsThePutWorker)
{
    // Every KivCalcLocation call now returns this result and leaves the location unwritten.
    Sdk().results["KivCalcLocation"] = KIV_ERR_NOT_STARTED;
    const std::vector<std::string> texts = Run({"perf", "write", "4", "1", "1"});
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Perf test start, rw:write, bs:4096, ioDepth:1, size:1048576, count:256.\n",
                         "Calculate location failed, result:11.\n", "Perf test return failed, tid:0, ret:11.\n"}));
    // The location is computed before each put, so its failure ends the worker before anything is
    // stored.
    EXPECT_EQ(Sdk().puts, 0u);
}

}  // namespace
}  // namespace tarn::kiv::testing
