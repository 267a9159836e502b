/*
 * Tests the process-wide Logger through its static Create, Destroy and RequestReopen calls and its
 * logging macros, reading back what lands in the log file. The fixture makes an empty temporary
 * file with mkstemp for each test, and each test creates the logger on that file. TearDown
 * destroys the logger and removes the file, so no test inherits the previous test's logger. Level
 * words, the record prefix, UTC offset formatting and SourceBaseName are also checked directly.
 */
#include "kiv_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tarn::kiv {
namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kiv_logger_XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        mPath = pattern;
    }
    void TearDown() override
    {
        Logger::Destroy();
        unlink(mPath.c_str());
    }
    std::string ReadLog()
    {
        std::ifstream in(mPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string mPath;
};

TEST_F(LoggerTest, RecordCarriesLevelWordAndCallSitePrefix)
{
    ASSERT_NE(Logger::Create(KIV_LOG_INFO, mPath), nullptr);
    // __LINE__ + 1 is the line of the macro below, which the record's call-site prefix must show.
    const int line = __LINE__ + 1;
    KIV_LOG_WARN_MSG("disk " << 3 << " is slow");
    const std::string log = ReadLog();
    // The level word is padded to five columns: "warn" is followed by two spaces, while "error" in
    // the time-zone test is followed by one. TestBody is the gtest method that the test's code
    // runs in.
    EXPECT_NE(log.find(" warn  [kiv_logger_test:" + std::to_string(line) + "][TestBody] disk 3 is slow\n"),
              std::string::npos)
        << log;
}

TEST_F(LoggerTest, GateDropsRecordsBelowMinimumLevelWithoutEvaluatingText)
{
    ASSERT_NE(Logger::Create(KIV_LOG_WARN, mPath), nullptr);
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    KIV_LOG_INFO_MSG("hidden " << count());
    KIV_LOG_ERROR_MSG("shown " << count());
    // A count of one shows the info record's stream expression was never evaluated. The error
    // record's count() then returns 1, hence "shown 1".
    EXPECT_EQ(evaluated, 1);
    const std::string log = ReadLog();
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    EXPECT_NE(log.find("shown 1"), std::string::npos);
}

TEST_F(LoggerTest, NoLoggerMeansNoRecordAndNoCrash)
{
    Logger::Destroy();
    KIV_LOG_ERROR_MSG("nobody listens");
    // The file mkstemp made starts empty, so any record written to it would show here.
    EXPECT_EQ(ReadLog(), "");
}

// Operators read the time with its offset from UTC, whatever the zone.
TEST_F(LoggerTest, RecordTimeCarriesItsOffsetFromUtc)
{
    struct Zone {
        const char* tz;
        const char* offset;
    };
    // POSIX TZ strings give the offset west of UTC, so "-5:30" means five and a half hours ahead,
    // which prints as +05:30.
    const Zone zones[] = {{"UTC0", "+00:00"}, {"<+0530>-5:30", "+05:30"}, {"<-0345>3:45", "-03:45"}};
    // TZ and tzset affect the whole process, so the previous value, or its absence, is put back
    // after the loop.
    const char* saved = std::getenv("TZ");
    const std::string savedTz = saved != nullptr ? saved : "";
    for (const Zone& zone : zones) {
        setenv("TZ", zone.tz, 1);
        tzset();
        const std::string record = FormatLogRecord(KIV_LOG_ERROR, "text");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(
            record, match, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}([+-]\d\d:\d\d) error text\n)")))
            << zone.tz << ": " << record;
        EXPECT_EQ(match[1].str(), zone.offset) << zone.tz;
    }
    if (saved != nullptr) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// What log rotation does: rename the file, send SIGHUP, expect a new file.
TEST_F(LoggerTest, RequestedReopenMovesRecordsToAFreshFile)
{
    ASSERT_NE(Logger::Create(KIV_LOG_INFO, mPath), nullptr);
    KIV_LOG_INFO_MSG("before rotation");
    const std::string rotated = mPath + ".1";
    // After the rename, the logger's open file is the renamed one, so the next record still lands
    // in ".1".
    ASSERT_EQ(std::rename(mPath.c_str(), rotated.c_str()), 0);
    KIV_LOG_INFO_MSG("still the old file");
    // RequestReopen is called directly rather than through a signal; records after it must go to a
    // new file created at mPath.
    Logger::RequestReopen();
    KIV_LOG_INFO_MSG("after rotation");

    std::ifstream old(rotated);
    std::stringstream oldText;
    oldText << old.rdbuf();
    unlink(rotated.c_str());
    EXPECT_NE(oldText.str().find("before rotation"), std::string::npos);
    EXPECT_NE(oldText.str().find("still the old file"), std::string::npos);
    EXPECT_EQ(oldText.str().find("after rotation"), std::string::npos);
    const std::string fresh = ReadLog();
    EXPECT_NE(fresh.find("after rotation"), std::string::npos) << fresh;
    EXPECT_EQ(fresh.find("before rotation"), std::string::npos);
}

TEST_F(LoggerTest, ReopenOfStandardErrorLoggerChangesNothing)
{
    ASSERT_NE(Logger::Create(KIV_LOG_INFO), nullptr);
    // With no file to reopen, the request must leave output going to standard error.
    Logger::RequestReopen();
    testing::internal::CaptureStderr();
    KIV_LOG_INFO_MSG("to stderr");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("to stderr"), std::string::npos);
}

TEST(LoggerLevels, WordsRoundTrip)
{
    // This loop assumes the level constants from TRACE to ERROR are consecutive integers.
    for (int level = KIV_LOG_TRACE; level <= KIV_LOG_ERROR; ++level) {
        EXPECT_EQ(Logger::LevelFromWord(Logger::LevelWord(level)), level);
    }
    EXPECT_EQ(Logger::LevelFromWord("verbose"), -1);
    // Level words are case-sensitive, so "INFO" is not accepted.
    EXPECT_EQ(Logger::LevelFromWord("INFO"), -1);
}

TEST(LoggerSourceName, StripsDirectoryAndExtension)
{
    // static_assert checks these at compile time, so SourceBaseName must be usable in constant
    // expressions.
    static_assert(SourceBaseName("src/config/kiv_config_instance.cpp") == "kiv_config_instance");
    static_assert(SourceBaseName("sdk_diagnose.cpp") == "sdk_diagnose");
    static_assert(SourceBaseName("noext") == "noext");
}

}  // namespace
}  // namespace tarn::kiv
