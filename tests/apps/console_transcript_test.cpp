// Transcripts of operator sessions through the real kiv-console, on the real
// engine and plug-in, on the embedded default configuration, compared with
// golden outputs.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "app_process.h"
#include "console_test_paths.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

const std::string kGoldenDir = KIV_GOLDEN_DIR;

std::string ReadGolden(const std::string& name)
{
    return TempDir::ReadFile(kGoldenDir + "/" + name);
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Masks what differs from run to run: object times, latency figures, and the
// split of write hits between memory and disk and the water levels (objects
// move to the disk tier in the background, so a read may find one in either,
// and a read from disk leaves a read-cache copy).
std::string Normalise(const std::string& output)
{
    static const std::regex kTime("time:[^\n]*");
    static const std::regex kLatencies("^(Kiv\\w+ +[0-9]+ +[0-9]+)( +[0-9.]+){4}$");
    static const std::regex kWriteSplit("(wCacheHit(Mem|Disk)Ratio :)[0-9.]+%");
    static const std::regex kWaterLevel("(WaterLever )[0-9.]+%");
    std::istringstream lines(std::regex_replace(output, kTime, "time:<time>"));
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        line = std::regex_replace(line, kLatencies, "$1 <latencies>");
        line = std::regex_replace(line, kWaterLevel, "$1<level>%");
        result += std::regex_replace(line, kWriteSplit, "$1<split>%") + "\n";
    }
    return result;
}

class ConsoleTranscriptTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        std::ofstream value(mDir.File("v.bin"), std::ios::binary);
        for (int i = 0; i < 4096; ++i) {
            value.put(static_cast<char>((i * 131 + 7) % 251));
        }
    }

    // Runs the session script name.in on the default plug-in and data in mDir.
    ProcessResult RunScript(const std::string& name)
    {
        const std::string script = Replace(ReadGolden(name + ".in"), "@DIR@", mDir.Path());
        return RunProcess({kConsoleBin, "--data-dir", mDir.File("data")}, script);
    }

    TempDir mDir{"kiv_transcript"};
};

TEST_F(ConsoleTranscriptTest, ObjectLifecycleStatisticsViewsAndTrace)
{
    const ProcessResult r = RunScript("object_lifecycle");
    // The second line (stat before a cache is open) fails, so the script does.
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(Normalise(r.out), ReadGolden("object_lifecycle.out"));
    // The object went through the cache and came back whole.
    EXPECT_EQ(TempDir::ReadFile(mDir.File("out.bin")), TempDir::ReadFile(mDir.File("v.bin")));
}

TEST_F(ConsoleTranscriptTest, ObjectsOutliveARestartOfTheConsole)
{
    ProcessResult r = RunProcess({kConsoleBin, "--data-dir", mDir.File("data")},
                                 "sdk create 7 0 0\nsdk open 7\nsdk put k1 " + mDir.File("v.bin") + " 4096 3\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunScript("restart");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Normalise(r.out), ReadGolden("restart.out"));
    EXPECT_EQ(TempDir::ReadFile(mDir.File("after-restart.bin")), TempDir::ReadFile(mDir.File("v.bin")));
}

TEST_F(ConsoleTranscriptTest, DiskBenchmarksRunOnTheDevelopmentDisk)
{
    // The embedded default behaves as a deployment with a configured cache
    // disk: objects written move to the disk tier, where the benchmarks find
    // and verify them.
    const ProcessResult r = RunProcess({kConsoleBin, "--data-dir", mDir.File("data")},
                                       "sdk create 1 0 0\n"
                                       "sdk open 1\n"
                                       "sdk batchget 64 8\n"
                                       "sdk batchgetperf 64 8 2 64\n"
                                       "sdk batchgetmixperf 64 8 2 50 2 64\n");
    ASSERT_EQ(r.status, 0) << r.err;
    char disk[PATH_MAX];
    ASSERT_NE(realpath(mDir.File("data/dev-disk0.img").c_str(), disk), nullptr);
    for (const std::string& line : {
             std::string("Kiv batch get success!\n"),
             "BatchGet perf disk verified, path:" + std::string(disk) + ".\n",
             std::string("BatchGet perf warmup and crc verification success.\n"),
             std::string("BatchGet mix perf prepare cache targets, raise wcache mem water level:0 => 100.\n"),
             std::string("BatchGet mix perf warmup success, disk_verified:8, disk_verify:verified, "
                         "cache_disk_check:skipped.\n"),
             std::string("BatchGet mix result_detail failed_items:0 first_item_ret:0 short_reads:0.\n"),
         }) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

}  // namespace
}  // namespace tarn::kiv::test
