// A disk added to the running engine stays part of it after a restart with
// the same settings, whose disk list does not name it.
#include <cstdio>
#include <vector>

#include "durability_fixture.h"

namespace tarn::kiv::test {
namespace {

using AddedDiskTest = DurabilityTest;

TEST_F(AddedDiskTest, ObjectsOnADiskAddedAtRunTimeAreThereAfterARestart)
{
    LoopDeviceOptions options;
    options.sizeBytes = 64ull << 20;
    MakeDevice(options);
    if (!mDevice) {
        return;
    }
    EngineSetup setup;
    setup.devFileBytes = 32ull << 20;
    setup.memCap = 4ull << 20;
    setup.memEvictLevel = 0;  // objects go to disk at once
    Start(setup);
    ASSERT_EQ(KivAddDisk(mDevice->Path().c_str()), KIV_OK);
    constexpr int kObjects = 200;
    constexpr size_t kSize = 64 << 10;
    for (int i = 0; i < kObjects; ++i) {
        ASSERT_EQ(PutRidingOutRetries(Key(i), Value(Key(i), kSize), Pt(i % 4)), KIV_OK) << i;
    }
    // The puts are spread over both disks.
    int onAddedDisk = 0;
    ASSERT_TRUE(Eventually([&] {
        onAddedDisk = 0;
        for (int i = 0; i < kObjects; ++i) {
            const std::string path = DiskPathOf(Key(i), Pt(i % 4));
            if (path.empty()) {
                return false;
            }
            onAddedDisk += path == mDevice->Path() ? 1 : 0;
        }
        return true;
    })) << "objects stay in memory";
    ASSERT_GT(onAddedDisk, 0) << "nothing was written to the added disk";

    ASSERT_NO_FATAL_FAILURE(Restart());
    int intact = 0;
    for (int i = 0; i < kObjects; ++i) {
        int result = KIV_OK;
        intact += Holds(Get(Key(i), result, Pt(i % 4)), Key(i), kSize) ? 1 : 0;
    }
    std::printf("%d objects, %d of them on the added disk; %d intact after the restart, %u disks in use\n", kObjects,
                onAddedDisk, intact, Resources().diskNum);
    EXPECT_EQ(intact, kObjects);
    EXPECT_EQ(Resources().diskNum, 2u);
}

}  // namespace
}  // namespace tarn::kiv::test
