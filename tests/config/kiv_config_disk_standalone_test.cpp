// Standalone disk selection over a holder's disk lists: the legacy choice of
// one disk by device id, virtual disk regions, and the capacity update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_service_log_capture.h"

namespace tarn::kiv {
namespace {

using test::ServiceLogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;

// Paths pair with kThreeCapacities by index, and a legacy selection keeps entry deviceId of both
// lists: deviceId 1 keeps "/dev/sdc" with capacity 200.
const std::vector<std::string> kThreeDisks = {"/dev/sdb", "/dev/sdc", "/dev/sdd"};
const std::vector<int64_t> kThreeCapacities = {100, 200, 300};

// One table row gives the holder's inputs, the return code and log line expected from
// SelectStandaloneDiskByDeviceInfo, and, for a legacy selection that succeeds, the lists it should
// leave behind.
struct SelectionCase {
    std::string name;
    bool diskEnable = true;
    // When false, the test never calls SetStandaloneDeviceInfo, so deviceId is never applied; the
    // "device info missing" row shows this logged as deviceConfigured:0.
    bool deviceConfigured = true;
    // Legacy mode uses this as an index into both lists; virtual mode requires it to stay below
    // deviceCount, as the "not below the count" row shows with 2 against 2.
    uint32_t deviceId = 0;
    int32_t deviceCount = 0;  // not 0: virtual regions
    std::vector<std::string> paths = kThreeDisks;
    std::vector<int64_t> capacities = kThreeCapacities;
    int expectedResult = 0;
    std::string expectedMessage{};
    // Lists after a legacy selection; empty: unchanged.
    std::vector<std::string> selectedPaths{};
    // Runs parallel to selectedPaths and is checked only when selectedPaths is not empty.
    std::vector<int64_t> selectedCapacities{};
};

// Each row overrides only the fields that differ from the defaults; C++20 designated initializers
// must keep declaration order, so the fields are set in the order the struct declares them.
std::vector<SelectionCase> SelectionCases()
{
    // Seventeen entries is one more than the virtual limit of 16. The row pairs them with 17
    // capacities so that the list lengths agree and only the count check can refuse them.
    std::vector<std::string> seventeen(17, "/dev/vd");
    return {
        {.name = "disabled disk cache is skipped",
         .diskEnable = false,
         .deviceConfigured = false,
         .expectedMessage = "Disk cache is disabled, skip standalone disk selection."},
        {.name = "device info missing",
         .deviceConfigured = false,
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone config, diskNum:3, deviceConfigured:0. Standalone mode requires cache "
                            "disks and KivSetStandaloneDevice before KivInitialize(STANDALONE)."},
        {.name = "no disks",
         .paths = {},
         .capacities = {},
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone config, diskNum:0, deviceConfigured:1. Standalone mode requires cache "
                            "disks and KivSetStandaloneDevice before KivInitialize(STANDALONE)."},
        {.name = "lists of different length",
         .capacities = {100, 200},
         .expectedResult = 1,
         .expectedMessage = "Standalone disk config is inconsistent, disk path num:3, disk cap num:2."},
        {.name = "legacy keeps the disk of the device id",
         .deviceId = 1,
         .expectedMessage = "Standalone selects cache disk by device info, deviceId:1, configuredDiskNum:3, "
                            "selectedPath:/dev/sdc.",
         .selectedPaths = {"/dev/sdc"},
         .selectedCapacities = {200}},
        {.name = "legacy device id beyond the disks",
         .deviceId = 3,
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone device info, deviceId:3, diskPathNum:3. The device id must match the "
                            "index in veyra.disk.path."},
        {.name = "legacy disk without capacity",
         .deviceId = 1,
         .capacities = {100, 0, 300},
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone disk capacity, diskIndex:1, cap:0."},
        {.name = "virtual regions keep every disk",
         .deviceId = 1,
         .deviceCount = 2,
         .expectedMessage = "Standalone uses virtual disk regions, deviceId:1, deviceCount:2, blockDeviceNum:3."},
        {.name = "virtual device count above 16",
         .deviceCount = 17,
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone virtual disk input, deviceId:0, deviceCount:17, diskPathNum:3."},
        {.name = "virtual device count negative",
         .deviceCount = -1,
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone virtual disk input, deviceId:0, deviceCount:-1, diskPathNum:3."},
        {.name = "virtual device id not below the count",
         .deviceId = 2,
         .deviceCount = 2,
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone virtual disk input, deviceId:2, deviceCount:2, diskPathNum:3."},
        {.name = "virtual with 17 disks",
         .deviceCount = 4,
         .paths = seventeen,
         .capacities = std::vector<int64_t>(17, 1),
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone virtual disk input, deviceId:0, deviceCount:4, diskPathNum:17."},
        {.name = "virtual disk without capacity",
         .deviceCount = 2,
         .capacities = {100, 200, -5},
         .expectedResult = 3,
         .expectedMessage = "Invalid standalone virtual disk capacity, diskIndex:2, cap:-5."},
    };
}

// Each row of SelectionCases runs as its own test, named by the lambda given to
// INSTANTIATE_TEST_SUITE_P.
class KivConfigStandaloneSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(KivConfigStandaloneSelectionTest, SelectsOrRefusesWithoutChangingListsOnFailure)
{
    const SelectionCase& c = GetParam();
    ServiceLogCapture log;
    ASSERT_TRUE(log.Valid());
    // A fresh holder for each row, so device info and lists from one row cannot leak into the
    // next.
    Ref<KivConfig> holder = MakeRef<KivConfig>();
    KivDaemonConfig& daemon = holder->mDaemonConfig;
    daemon.diskEnable = c.diskEnable;
    daemon.diskPaths = c.paths;
    daemon.diskCapacities = c.capacities;
    daemon.standaloneDeviceCount = c.deviceCount;
    if (c.deviceConfigured) {
        holder->SetStandaloneDeviceInfo(c.deviceId);
        EXPECT_THAT(log.Messages(),
                    Contains("Set standalone device info, deviceId:" + std::to_string(c.deviceId) + "."));
    }

    // Both the return code and the log line are checked, because several rows share a return code
    // and differ only in their message.
    EXPECT_EQ(holder->SelectStandaloneDiskByDeviceInfo(), c.expectedResult);
    EXPECT_THAT(log.Messages(), Contains(c.expectedMessage));
    // An empty selectedPaths covers skips, refusals and virtual mode: the lists stay as given and
    // the index stays 0. For example, "legacy device id beyond the disks" keeps all three disks.
    if (c.selectedPaths.empty()) {
        EXPECT_EQ(daemon.diskPaths, c.paths);
        EXPECT_EQ(daemon.diskCapacities, c.capacities);
        EXPECT_EQ(holder->StandaloneDiskIndex(), 0u);
    } else {
        // A legacy success shrinks both lists to the chosen disk and reports its old index:
        // deviceId 1 leaves {"/dev/sdc"}, {200} and index 1.
        EXPECT_EQ(daemon.diskPaths, c.selectedPaths);
        EXPECT_EQ(daemon.diskCapacities, c.selectedCapacities);
        EXPECT_EQ(holder->StandaloneDiskIndex(), c.deviceId);
    }
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_', e.g. "no disks" becomes "no_disks".
INSTANTIATE_TEST_SUITE_P(Cases, KivConfigStandaloneSelectionTest, ::testing::ValuesIn(SelectionCases()),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) {
                             std::string name;
                             for (char ch : info.param.name) {
                                 // The cast matters because std::isalnum with a negative char
                                 // value is undefined behaviour.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(KivConfigStandaloneTest, SelectionCalledAloneWithShortListsIsRefused)
{
    // The sub-steps are public: a count larger than the lists must not
    // reach past them.
    Ref<KivConfig> holder = MakeRef<KivConfig>();
    holder->mDaemonConfig.diskPaths = {"/dev/sdb"};
    holder->mDaemonConfig.diskCapacities = {};
    holder->SetStandaloneDeviceInfo(0);
    // A count of 5 exceeds both the one path and the zero capacities.
    EXPECT_EQ(holder->SelectStandaloneDiskLegacy(5), KivConfig::KIV_CONF_INVALID);
    EXPECT_THAT(holder->mDaemonConfig.diskPaths, ElementsAre("/dev/sdb"));
}

TEST(KivConfigStandaloneTest, CapacityUpdateNeedsAnExistingDiskAndAPositiveSize)
{
    ServiceLogCapture log;
    ASSERT_TRUE(log.Valid());
    Ref<KivConfig> holder = MakeRef<KivConfig>();
    holder->mDaemonConfig.diskCapacities = {100, 200};

    // Index 1 exists in the two-entry list and takes the new size, while index 2 is one past the
    // end and is refused.
    EXPECT_EQ(holder->UpdateStandaloneDiskCapacity(1, 4096), KivConfig::KIV_CONF_OK);
    EXPECT_EQ(holder->UpdateStandaloneDiskCapacity(2, 4096), KivConfig::KIV_CONF_INVALID);
    // Sizes of zero and below are refused even for an existing index; only the -1 call's message
    // is checked.
    EXPECT_EQ(holder->UpdateStandaloneDiskCapacity(0, 0), KivConfig::KIV_CONF_INVALID);
    EXPECT_EQ(holder->UpdateStandaloneDiskCapacity(0, -1), KivConfig::KIV_CONF_INVALID);
    // Only the first call changed the list, so {100, 200} becomes {100, 4096}.
    EXPECT_THAT(holder->mDaemonConfig.diskCapacities, ElementsAre(100, 4096));
    EXPECT_THAT(log.Messages(), Contains("Invalid standalone disk capacity update, diskId:2, capacity:4096."));
    EXPECT_THAT(log.Messages(), Contains("Invalid standalone disk capacity update, diskId:0, capacity:-1."));
}

// CheckDiskIsExist returns 1 and writes the index on a match and returns 0 otherwise; on a miss
// the out-parameter keeps its previous value, 7 here.
TEST(KivConfigStandaloneTest, DiskLookupIsExactAndFindsTheFirstMatch)
{
    Ref<KivConfig> holder = MakeRef<KivConfig>();
    uint32_t index = 7;
    EXPECT_EQ(holder->CheckDiskIsExist("/dev/sdb", index), 0);
    EXPECT_EQ(index, 7u);
    // "/dev/sdc" appears at both 1 and 2, and the expected index 1 shows that the first match
    // wins.
    holder->mDaemonConfig.diskPaths = {"/dev/sdb", "/dev/sdc", "/dev/sdc"};
    EXPECT_EQ(holder->CheckDiskIsExist("/dev/sdc", index), 1);
    EXPECT_EQ(index, 1u);
    // A prefix and a trailing blank both miss, so the comparison neither trims nor matches
    // partially.
    EXPECT_EQ(holder->CheckDiskIsExist("/dev/sd", index), 0);
    EXPECT_EQ(holder->CheckDiskIsExist("/dev/sdb ", index), 0);
}

}  // namespace
}  // namespace tarn::kiv
