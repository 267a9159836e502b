#include "kiv_logger.h"

#include <gtest/gtest.h>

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
    const int line = __LINE__ + 1;
    KIV_LOG_WARN_MSG("disk " << 3 << " is slow");
    const std::string log = ReadLog();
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
    EXPECT_EQ(evaluated, 1);
    const std::string log = ReadLog();
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    EXPECT_NE(log.find("shown 1"), std::string::npos);
}

TEST_F(LoggerTest, NoLoggerMeansNoRecordAndNoCrash)
{
    Logger::Destroy();
    KIV_LOG_ERROR_MSG("nobody listens");
    EXPECT_EQ(ReadLog(), "");
}

TEST(LoggerLevels, WordsRoundTrip)
{
    for (int level = KIV_LOG_TRACE; level <= KIV_LOG_ERROR; ++level) {
        EXPECT_EQ(Logger::LevelFromWord(Logger::LevelWord(level)), level);
    }
    EXPECT_EQ(Logger::LevelFromWord("verbose"), -1);
    EXPECT_EQ(Logger::LevelFromWord("INFO"), -1);
}

TEST(LoggerSourceName, StripsDirectoryAndExtension)
{
    static_assert(SourceBaseName("src/config/kiv_config_instance.cpp") == "kiv_config_instance");
    static_assert(SourceBaseName("sdk_diagnose.cpp") == "sdk_diagnose");
    static_assert(SourceBaseName("noext") == "noext");
}

}  // namespace
}  // namespace tarn::kiv
