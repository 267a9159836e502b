// The disk tier in front of the cluster: clean objects make room for new
// ones, so puts of several times the local capacity all succeed and read
// back; a dirty object is never dropped.
#include "ceph_fixture.h"

namespace tarn::kiv::test {
namespace {

class CleanEvictionTest : public CephEngineTest {
protected:
    static EngineSetup SmallDisk()
    {
        EngineSetup setup;
        setup.memCap = 4 << 20;
        setup.devFileBytes = 32ull << 20;
        setup.diskEvictLevel = 70;
        return setup;
    }
};

TEST_F(CleanEvictionTest, SeveralTimesTheDiskAllSucceedAndReadBack)
{
    Start(SmallDisk());
    constexpr int kObjects = 480;  // 120 MiB through a 32 MiB disk
    constexpr size_t kSize = 256 << 10;
    for (int i = 0; i < kObjects; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), kSize)), KIV_OK) << Key(i);
    }
    EXPECT_LT(Resources().diskObjectCount, static_cast<uint64_t>(kObjects)) << "nothing left the disk";
    for (int i = 0; i < kObjects; ++i) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), kSize)) << Key(i) << " result " << result;
    }
    EXPECT_TRUE(Eventually([&] {
        for (int i = 0; i < kObjects; i += 37) {
            int result = 0;
            if (mProbe->Read(1, Key(i), result) != Value(Key(i), kSize)) {
                return false;
            }
        }
        return true;
    }));
}

}  // namespace
}  // namespace tarn::kiv::test
