/*
 * Tests the cache-management sub-commands of the sdk plug-in. A parameterised table programs SDK
 * failures by operation name and runs one command line. It then compares the printed texts, the
 * SDK calls recorded by the fake and the open-cache tenant left in gTenantId. Three further tests
 * cover listing and how create, destroy and a failed open affect that tenant.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace tarn::kiv::testing {
namespace {

using Texts = std::vector<std::string>;

// One table entry; name also becomes the generated test's name.
struct CacheCommandCase {
    std::string name;
    std::vector<std::string> words;
    std::map<std::string, int32_t> results;  // programmed SDK failures
    Texts expectedTexts;
    std::vector<std::string> expectedCalls;
    // Every case starts with no open cache, as the fixture's SetUp leaves it.
    uint64_t expectedTenant;  // gTenantId afterwards, from "none"
};

// Runs the fixture's fresh-state SetUp for each table entry.
class SdkCacheCommandTest : public PluginTest, public ::testing::WithParamInterface<CacheCommandCase> {};

TEST_P(SdkCacheCommandTest, PrintsItsVerdict)
{
    // Results are assigned whole, so operations not named in the case answer KIV_OK.
    const CacheCommandCase& c = GetParam();
    Sdk().results = c.results;
    // Open stores the SDK's cache id, so a successful "open 5" leaves gTenantId at 99, not 5.
    Sdk().openedCacheId = 99;
    EXPECT_EQ(Run(c.words), c.expectedTexts);
    EXPECT_EQ(Sdk().calls, c.expectedCalls);
    EXPECT_EQ(diagnose::gTenantId, c.expectedTenant);
}

constexpr uint64_t kNone = diagnose::kNoOpenCache;
// The single print a malformed number produces; such cases record no SDK call.
const Texts kInvalid = {"Invalid input.\n"};

// The table pins down argument parsing. "2x", "-1", 21 digits and twenty nines are rejected, while
// "4294967298" is accepted and narrowed to its low 32 bits, 4294967298 - 4294967296 = 2. The
// upgrade commands accept a leading blank, a leading plus and trailing letters (" 7x" gives 7) but
// not a leading letter, whereas open rejects " 5". In this table only a successful create or open
// changes gTenantId; destroy leaves it.
INSTANTIATE_TEST_SUITE_P(
    Table, SdkCacheCommandTest,
    ::testing::Values(
        CacheCommandCase{"CreateOpensTheCache",
                         {"create", "21", "1", "2"},
                         {},
                         {"Create cache success, tenantId:21.\n"},
                         {"KivCreateCache 21 1 2"},
                         21},
        CacheCommandCase{"CreateFailure",
                         {"create", "21", "1", "2"},
                         {{"KivCreateCache", 9}},
                         {"Create cache failed, result:9.\n"},
                         {"KivCreateCache 21 1 2"},
                         kNone},
        CacheCommandCase{"CreateLetterInStrategy", {"create", "21", "1", "2x"}, {}, kInvalid, {}, kNone},
        CacheCommandCase{"CreateSignedTenant", {"create", "-1", "1", "2"}, {}, kInvalid, {}, kNone},
        CacheCommandCase{
            "CreateTwentyOneDigits", {"create", "123456789012345678901", "1", "2"}, {}, kInvalid, {}, kNone},
        CacheCommandCase{"CreateNarrowsToLow32Bits",
                         {"create", "4294967298", "1", "2"},
                         {},
                         {"Create cache success, tenantId:2.\n"},
                         {"KivCreateCache 2 1 2"},
                         2},
        CacheCommandCase{
            "OpenTakesTheSdkCacheId", {"open", "5"}, {}, {"Open cache success, tenantId:5\n"}, {"KivGetCache 5"}, 99},
        CacheCommandCase{"OpenMissingCache",
                         {"open", "5"},
                         {{"KivGetCache", 6}},
                         {"The cache does not exist, tenantId:5\n"},
                         {"KivGetCache 5"},
                         kNone},
        CacheCommandCase{"OpenBlankWord", {"open", " 5"}, {}, kInvalid, {}, kNone},
        CacheCommandCase{"DestroySuccess",
                         {"destroy", "5"},
                         {},
                         {"Destroy cache success, tenantId:5\n"},
                         {"KivDestroyCache 5"},
                         kNone},
        CacheCommandCase{"DestroyFailure",
                         {"destroy", "5"},
                         {{"KivDestroyCache", 6}},
                         {"Destroy cache failed, result:6, tenantId:5.\n"},
                         {"KivDestroyCache 5"},
                         kNone},
        CacheCommandCase{"DestroyEmptyWord", {"destroy", ""}, {}, kInvalid, {}, kNone},
        CacheCommandCase{"PrepareLenientWord",
                         {"notifyupdate", " 7x"},
                         {},
                         {"Notify update prepare success, result:0.\n"},
                         {"KivNotifyUpgradePrepare 7"},
                         kNone},
        CacheCommandCase{"PrepareLetterFirst", {"notifyupdate", "x7"}, {}, kInvalid, {}, kNone},
        CacheCommandCase{"PrepareFailure",
                         {"notifyupdate", "7"},
                         {{"KivNotifyUpgradePrepare", 5}},
                         {"Failed to notify update, result:5.\n"},
                         {"KivNotifyUpgradePrepare 7"},
                         kNone},
        CacheCommandCase{"FinishSuccess",
                         {"finishupdate", "7"},
                         {},
                         {"Notify update finish success, result:0.\n"},
                         {"KivNotifyUpgradeFinish 7"},
                         kNone},
        CacheCommandCase{"FinishFailureSharesPrepareText",
                         {"finishupdate", "7"},
                         {{"KivNotifyUpgradeFinish", -3}},
                         {"Failed to notify update, result:-3.\n"},
                         {"KivNotifyUpgradeFinish 7"},
                         kNone},
        CacheCommandCase{"CheckSuccess",
                         {"checkupdate", "+7"},
                         {},
                         {"Check update ready success, result:0.\n"},
                         {"KivCheckUpgradeReady 7"},
                         kNone},
        CacheCommandCase{"CheckFailure",
                         {"checkupdate", "7"},
                         {{"KivCheckUpgradeReady", 5}},
                         {"Failed to check update, result:5.\n"},
                         {"KivCheckUpgradeReady 7"},
                         kNone},
        CacheCommandCase{"CheckOutOfRange", {"checkupdate", "99999999999999999999"}, {}, kInvalid, {}, kNone},
        CacheCommandCase{"AddDiskWithoutOpenCache",
                         {"adddisk", "/dev/vdb"},
                         {},
                         {"Add disk success, diskPath:/dev/vdb, tenantId:18446744073709551615\n"},
                         {"KivAddDisk /dev/vdb"},
                         kNone},
        CacheCommandCase{"AddDiskFailure",
                         {"adddisk", "/dev/vdb"},
                         {{"KivAddDisk", 13}},
                         {"Failed to add a disk, result:13.\n"},
                         {"KivAddDisk /dev/vdb"},
                         kNone}),
    [](const ::testing::TestParamInfo<CacheCommandCase>& info) { return info.param.name; });

TEST_F(PluginTest, ListPrintsFourLinesPerCache)
{
    // The second tenant exceeds 32 bits and is printed whole, unlike create, which narrows it.
    Sdk().caches = {{21, 1, 2}, {4294967296ULL, 0, 3}};
    // Each cache yields four separate prints: its index line and three tab-indented fields.
    EXPECT_EQ(Run({"list"}), (Texts{"Cache#0\n", "\tTenantId:21\n", "\tAffinity:1\n", "\tStrategy:2\n", "Cache#1\n",
                                    "\tTenantId:4294967296\n", "\tAffinity:0\n", "\tStrategy:3\n"}));
}

TEST_F(PluginTest, ObjectCommandsRunAfterCreateWithoutOpen)
{
    // Create alone makes 21 the open cache, and destroy does not clear it, so the object command
    // below passes the gate.
    Run({"create", "21", "0", "0"});
    Run({"destroy", "21"});
    Sdk().results["KivDelete"] = 6;
    EXPECT_EQ(Run({"delete", "k1", "3"}), Texts{"Failed to delete, keyk1, result:6.\n"});
    // The location argument "3" reaches the SDK as words {3, 0}, recorded as "3:0".
    EXPECT_EQ(Sdk().calls.back(), "KivDelete 21 k1 3:0");
    EXPECT_EQ(diagnose::gTenantId, 21u);
}

TEST_F(PluginTest, FailedOpenKeepsTheOpenCache)
{
    OpenCache(3);
    Sdk().results["KivGetCache"] = 6;
    // A failed open leaves the previously opened tenant in place.
    Run({"open", "4"});
    EXPECT_EQ(diagnose::gTenantId, 3u);
}

}  // namespace
}  // namespace tarn::kiv::testing
