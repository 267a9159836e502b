// Run-time changes of the water levels and the read/write ratio texts.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv_config.h"
#include "kiv_config_fixture.h"

namespace tarn::kiv {
namespace {

using test::KivConfigFixture;
using test::ServiceLogRecord;
using testing::ElementsAre;

// Exercises the Modify* methods of a holder already loaded by AutoConfigDaemonCache. Each call
// returns the previous value, stores the new one in the holder's mDaemonConfig and logs one info
// line, while the store keeps its own values. SetUp clears the captured log after loading, so each
// test sees only the lines its own calls produce.
class KivConfigRuntimeTest : public KivConfigFixture<> {
protected:
    // A holder loaded with write-cache levels 80 (memory) and 60 (disk) and
    // the default ratios "0:10".
    void SetUp() override
    {
        KivConfigFixture::SetUp();
        SetInt("veyra.mem.size_in_gb", 0);
        SetInt("veyra.wcache.evict_water_level", 80);
        SetInt("veyra.wcache.disk_evict_water_level", 60);
        // AutoConfigDaemonCache must return 0, so that the levels 80 and 60 are in place before
        // any change.
        ASSERT_EQ(mHolder->AutoConfigDaemonCache(mStore), 0);
        mLog.Clear();
    }
};

TEST_F(KivConfigRuntimeTest, MemoryLevelIsRaisedAndRestored)
{
    // Each change returns the level it replaced: 80 first, then 95 when going back; the disk level
    // stays 60 throughout.
    EXPECT_EQ(mHolder->ModifyConfigEvictWaterLevel(0, 95), 80U);
    EXPECT_EQ(mHolder->WcacheMemEvictLevel(), 95U);
    EXPECT_EQ(mHolder->mDaemonConfig.wcacheMemEvictLevel, 95U);
    EXPECT_EQ(mHolder->ModifyConfigEvictWaterLevel(0, 80), 95U);
    EXPECT_EQ(mHolder->WcacheMemEvictLevel(), 80U);
    EXPECT_EQ(mHolder->WcacheDiskEvictLevel(), 60U);

    const std::vector<ServiceLogRecord> records = mLog.Records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].message, "config changed tier:0, wcacheMemEvictLevel, 80 => 95");
    EXPECT_EQ(records[0].level, "info");
    EXPECT_EQ(records[0].file, "kiv_config_instance");
    EXPECT_EQ(records[0].function, "ModifyConfigEvictWaterLevel");
    EXPECT_EQ(records[1].message, "config changed tier:0, wcacheMemEvictLevel, 95 => 80");
}

TEST_F(KivConfigRuntimeTest, EveryOtherTierChangesTheDiskLevel)
{
    // Any tier other than 0 changes the disk level, and each call returns the previous call's
    // value: 60, 70, then 75.
    EXPECT_EQ(mHolder->ModifyConfigEvictWaterLevel(1, 70), 60U);
    EXPECT_EQ(mHolder->ModifyConfigEvictWaterLevel(7, 75), 70U);
    EXPECT_EQ(mHolder->ModifyConfigEvictWaterLevel(255, 100), 75U);
    EXPECT_EQ(mHolder->WcacheDiskEvictLevel(), 100U);
    EXPECT_EQ(mHolder->WcacheMemEvictLevel(), 80U);
    // The label names the memory level for every tier.
    EXPECT_THAT(mLog.Messages(), ElementsAre("config changed tier:1, wcacheMemEvictLevel, 60 => 70",
                                             "config changed tier:7, wcacheMemEvictLevel, 70 => 75",
                                             "config changed tier:255, wcacheMemEvictLevel, 75 => 100"));
}

TEST_F(KivConfigRuntimeTest, RatioTextsChangeWithoutTheirShares)
{
    // Ratio texts are taken without any check, so an empty string and "not a ratio" are stored and
    // later returned as the old value.
    EXPECT_EQ(mHolder->ModifyConfigMemReadWriteRatio("3:7"), "0:10");
    EXPECT_EQ(mHolder->ModifyConfigDiskReadWriteRatio(""), "0:10");
    EXPECT_EQ(mHolder->ModifyConfigDiskReadWriteRatio("not a ratio"), "");

    const KivDaemonConfig& daemon = mHolder->mDaemonConfig;
    EXPECT_EQ(daemon.memReadWriteRatio, "3:7");
    EXPECT_EQ(daemon.diskReadWriteRatio, "not a ratio");
    // The parsed shares keep the values loaded from "0:10": read 0, write 10, and reading
    // disabled.
    EXPECT_EQ(daemon.memReadRatio, 0);
    EXPECT_EQ(daemon.memWriteRatio, 10);
    EXPECT_FALSE(daemon.memReadEnable);
    EXPECT_EQ(daemon.diskReadRatio, 0);
    EXPECT_THAT(mLog.Messages(), ElementsAre("config changed:mDaemonConfig.memReadWriteRatio(GB), 0:10 => 3:7",
                                             "config changed:mDaemonConfig.diskReadWriteRatio(GB), 0:10 => ",
                                             "config changed:mDaemonConfig.diskReadWriteRatio(GB),  => not a ratio"));
}

TEST_F(KivConfigRuntimeTest, ChangesStayOutOfTheStore)
{
    mHolder->ModifyConfigEvictWaterLevel(0, 100);
    mHolder->ModifyConfigMemReadWriteRatio("5:5");
    // The store still holds 80 and "0:10", so run-time changes live only in the holder.
    EXPECT_EQ(mStore->GetInt("veyra.wcache.evict_water_level"), 80);
    EXPECT_EQ(mStore->GetStr("veyra.cache.mem_read_write_ratio", ""), "0:10");
}

}  // namespace
}  // namespace tarn::kiv
