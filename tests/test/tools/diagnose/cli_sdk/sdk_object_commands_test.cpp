#include <gtest/gtest.h>

#include <cstring>

#include "kiv_temp_dir.h"
#include "plugin_fixture.h"

namespace tarn::kiv::testing {
namespace {

using Texts = std::vector<std::string>;
using test::TempDir;

class SdkObjectCommandTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        OpenCache(7);
    }

    TempDir mDir{"sdk_objects"};
};

ObjInfo MakeInfo(const std::string& key, uint32_t size, time_t time)
{
    ObjInfo info{};
    std::strncpy(info.key, key.c_str(), sizeof(info.key) - 1);
    info.size = size;
    info.time = time;
    return info;
}

std::string CtimeText(time_t time)
{
    char text[64];
    return ctime_r(&time, text);
}

TEST_F(SdkObjectCommandTest, PutStoresTheFileFromTheComputedLocation)
{
    ASSERT_TRUE(mDir.WriteFile("v", "0123456789"));
    Sdk().calculatedLocation = ObjLocation{{0x10003, 0}};
    EXPECT_EQ(Run({"put", "k1", mDir.File("v"), "4", "3"}),
              (Texts{"Location info: 3.\n", "Put value success, key:k1, length:4.\n"}));
    EXPECT_EQ(Sdk().calls, (Texts{"KivCalcLocation 7 3", "KivPut 7 k1 4 65539:0"}));
    EXPECT_EQ(Sdk().putData, "0123");
}

TEST_F(SdkObjectCommandTest, PutOfLengthZeroStoresAnEmptyObject)
{
    ASSERT_TRUE(mDir.WriteFile("empty", ""));
    EXPECT_EQ(Run({"put", "k1", mDir.File("empty"), "0", "0"}),
              (Texts{"Location info: 0.\n", "Put value success, key:k1, length:0.\n"}));
    EXPECT_EQ(Sdk().putData, "");
}

TEST_F(SdkObjectCommandTest, PutFailures)
{
    ASSERT_TRUE(mDir.WriteFile("v", "0123456789"));
    const std::string file = mDir.File("v");
    const CommandCase cases[] = {
        {{"put", "k1", file, "4x", "3"}, {}, {"Invalid input.\n"}, {}},
        {{"put", "k1", file, "4", "-3"}, {}, {"Invalid input.\n"}, {}},
        {{"put", "k1", file, "99999999999999999999", "3"}, {}, {"Invalid input.\n"}, {}},
        {{"put", "k1", file, "1073741825", "3"},
         {},
         {"Invalid length 1073741825, the largest object is 1073741824 bytes.\n"},
         {}},
        {{"put", "k1", file, "11", "3"}, {}, {"Invalid length 11, file " + file + " holds only 10 bytes.\n"}, {}},
        {{"put", "k1", file, "4", "3"},
         {{"KivCalcLocation", 2}},
         {"Calculate location failed, result:2.\n"},
         {"KivCalcLocation 7 3"}},
        {{"put", "k1", mDir.File("missing"), "4", "3"},
         {},
         {"Location info: 0.\n", "fopen file failed, file: " + mDir.File("missing") + ".\n"},
         {"KivCalcLocation 7 3"}},
        {{"put", "k1", mDir.Path(), "4", "3"},
         {},
         {"Location info: 0.\n", "Read value from file failed, errno:21.\n"},
         {"KivCalcLocation 7 3"}},
        {{"put", "k1", file, "4", "3"},
         {{"KivPut", 4}},
         {"Location info: 0.\n", "Failed to put a value, result:4.\n"},
         {"KivCalcLocation 7 3", "KivPut 7 k1 4 0:0"}},
    };
    for (const CommandCase& c : cases) {
        ExpectCommand(c);
    }
}

TEST_F(SdkObjectCommandTest, GetWritesWhatTheSdkPlaced)
{
    Sdk().storedValue = "abc";
    const std::string out = mDir.File("out");
    EXPECT_EQ(Run({"get", "k1", "2", "8", "5", out}),
              Texts{"Get value success, key:k1, offset:2, length:8, realLen:3, location:5.\n"});
    EXPECT_EQ(Sdk().calls, Texts{"KivGet 7 k1 2 8 5:0 8"});
    EXPECT_EQ(TempDir::ReadFile(out), "abc");
}

TEST_F(SdkObjectCommandTest, GetNeverWritesMoreThanItAskedFor)
{
    Sdk().storedValue = "abcdefgh";
    Sdk().reportedLength = 1000;
    const std::string out = mDir.File("out");
    EXPECT_EQ(Run({"get", "k1", "0", "4", "0", out}),
              Texts{"Get value success, key:k1, offset:0, length:4, realLen:4, location:0.\n"});
    EXPECT_EQ(TempDir::ReadFile(out), "abcd");
}

TEST_F(SdkObjectCommandTest, GetFailures)
{
    const std::string out = mDir.File("out");
    const std::string unreachable = mDir.File("missing/out");
    const CommandCase cases[] = {
        {{"get", "k1", " 0", "4", "0", out}, {}, {"Invalid input.\n"}, {}},
        {{"get", "k1", "0", "+4", "0", out}, {}, {"Invalid input.\n"}, {}},
        {{"get", "k1", "0", "4", "0x1", out}, {}, {"Invalid input.\n"}, {}},
        {{"get", "k1", "0", "2000000000", "0", out},
         {},
         {"Invalid length 2000000000, the largest object is 1073741824 bytes.\n"},
         {}},
        {{"get", "k1", "0", "4", "0", unreachable}, {}, {"fopen file failed, file:" + unreachable + ".\n"}, {}},
        {{"get", "k1", "0", "4", "0", out},
         {{"KivGet", 3}},
         {"Failed to get a value, result:3.\n"},
         {"KivGet 7 k1 0 4 0:0 4"}},
    };
    for (const CommandCase& c : cases) {
        ExpectCommand(c);
    }
}

TEST_F(SdkObjectCommandTest, GetOfAFullDeviceReportsTheWriteError)
{
    Sdk().storedValue = "abc";
    EXPECT_EQ(Run({"get", "k1", "0", "3", "0", "/dev/full"}),
              (Texts{"Get value success, key:k1, offset:0, length:3, realLen:3, location:0.\n",
                     "fwrite value to file failed, errno:28.\n"}));
}

TEST_F(SdkObjectCommandTest, StatEndsWithAnEmptyLine)
{
    Sdk().statInfo = MakeInfo("ignored", 42, 1700000000);
    const std::string output = RunForOutput({"stat", "k1", "9"});
    EXPECT_EQ(output, "Get key stat success.\nkey:k1, location:9, size:42, time:" + CtimeText(1700000000) + "\n");
    EXPECT_EQ(output.substr(output.size() - 2), "\n\n");
    EXPECT_EQ(Sdk().calls, Texts{"KivStat 7 k1 9:0"});
}

TEST_F(SdkObjectCommandTest, StatOfATimeCtimeCannotShowPrintsTheNumber)
{
    Sdk().statInfo = MakeInfo("k1", 1, INT64_MAX);
    EXPECT_EQ(Run({"stat", "k1", "9"}),
              (Texts{"Get key stat success.\n", "key:k1, location:9, size:1, time:9223372036854775807\n\n"}));
}

TEST_F(SdkObjectCommandTest, SimpleObjectCommands)
{
    const std::pair<uint8_t, CommandCase> cases[] = {
        {0, {{"stat", "k1", "9"}, {{"KivStat", 3}}, {"Failed to get key stat, result:3.\n"}, {"KivStat 7 k1 9:0"}}},
        {0, {{"stat", "k1", "-9"}, {}, {"Invalid input.\n"}, {}}},
        {1,
         {{"exist", "k1", "4"},
          {},
          {"Exist key success, key:k1, location:4, exist:true.\n"},
          {"KivBatchExist 7 k1 4:0 1 0"}}},
        {0,
         {{"exist", "k1", "4"},
          {},
          {"Exist key success, key:k1, location:4, exist:false.\n"},
          {"KivBatchExist 7 k1 4:0 1 0"}}},
        {0,
         {{"exist", "k1", "4"},
          {{"KivBatchExist", 2}},
          {"Failed to exist key, result:2.\n"},
          {"KivBatchExist 7 k1 4:0 1 0"}}},
        {0, {{"exist", "k1", " 4"}, {}, {"Invalid input.\n"}, {}}},
        {0, {{"delete", "k1", "4"}, {}, {"Delete key success, key:k1, location:4.\n"}, {"KivDelete 7 k1 4:0"}}},
        {0,
         {{"delete", "k1", "4"},
          {{"KivDelete", 3}},
          {"Failed to delete, keyk1, result:3.\n"},
          {"KivDelete 7 k1 4:0"}}},
        {0, {{"delete", "k1", ""}, {}, {"Invalid input.\n"}, {}}},
    };
    for (const auto& [existFlag, command] : cases) {
        Sdk().existFlag = existFlag;
        ExpectCommand(command);
    }
}

TEST_F(SdkObjectCommandTest, LoadWaitsForTheCompletion)
{
    struct Case {
        int32_t requestResult;
        int32_t completion;
        Texts expectedTexts;
    };
    const Case cases[] = {
        {0, 0, {"Load success, key:k1.\n"}},
        {0, 12, {"Load failed; key:k1, result:12.\n"}},
        {3, 0, {"Load failed, key:k1, result:3.\n"}},
    };
    for (const Case& c : cases) {
        Sdk().calls.clear();
        Sdk().results = {{"KivLoad", c.requestResult}};
        Sdk().loadCompletion = c.completion;
        EXPECT_EQ(Run({"load", "k1", "1", "2", "3"}), c.expectedTexts);
        EXPECT_EQ(Sdk().calls, Texts{"KivLoad 7 k1 1 2 3:0"});
    }
    EXPECT_EQ(Run({"load", "k1", "1", "2", "3 "}), Texts{"Invalid input.\n"});
}

TEST_F(SdkObjectCommandTest, ListAllPrintsEveryObjectAndReleasesTheList)
{
    ObjInfo unterminated = MakeInfo("", 5, 1700000000);
    std::memset(unterminated.key, 'z', sizeof(unterminated.key));
    Sdk().listed = {MakeInfo("p/a", 3, 1700000000), unterminated};
    EXPECT_EQ(Run({"listall", "p/"}), (Texts{"List all success, obj num: 2.\n",
                                             "Object#0: key:p/a, size:3, time:" + CtimeText(1700000000),
                                             "Object#1: key:" + std::string(256, 'z') + ", size:5, time:" +
                                                 CtimeText(1700000000)}));
    EXPECT_EQ(Sdk().calls, (Texts{"KivListAll 7 p/", "KivFreeListResources"}));
}

TEST_F(SdkObjectCommandTest, ListAllOfNothingStillReleases)
{
    EXPECT_EQ(Run({"listall", "none/"}), Texts{"List all success, obj num: 0.\n"});
    EXPECT_EQ(Sdk().calls, (Texts{"KivListAll 7 none/", "KivFreeListResources"}));
    Sdk().calls.clear();
    Sdk().results["KivListAll"] = 1;
    EXPECT_EQ(Run({"listall", "none/"}), Texts{"Failed to list all, result:1.\n"});
    EXPECT_EQ(Sdk().calls, Texts{"KivListAll 7 none/"});
}

}  // namespace
}  // namespace tarn::kiv::testing
