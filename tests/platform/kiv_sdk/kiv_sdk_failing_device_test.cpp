// A device that fails while the engine writes to it.
#include "engine_fixture.h"
#include "kiv_loop_device.h"

namespace tarn::kiv::test {
namespace {

using FailingDeviceTest = EngineTest;

TEST_F(FailingDeviceTest, FailingDeviceReportsErrorsAndKeepsAcknowledgedData)
{
    std::string reason;
    if (!LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << reason;
    }
    LoopDeviceOptions options;
    options.sizeBytes = 64ull << 20;
    options.writableBytes = 6ull << 20;  // writes fail beyond 6 MiB
    auto device = LoopDevice::Create(options, reason);
    ASSERT_TRUE(device) << reason;
    EngineSetup setup;
    setup.devFiles = 0;
    setup.rawDisks = {device->Path()};
    setup.memCap = 4ull << 20;
    setup.memEvictLevel = 0;
    setup.diskEvictLevel = 100;
    Start(setup);
    std::vector<int> stored;
    int refused = KIV_OK;
    for (int i = 0; i < 200 && refused == KIV_OK; ++i) {
        int result = Put(Key(i), Value(Key(i), 256 << 10));
        if (result == KIV_OK) {
            stored.push_back(i);
        } else if (result != KIV_ERR_NO_SPACE_RETRY) {
            refused = result;
        }
    }
    EXPECT_TRUE(refused == KIV_ERR_IO || refused == KIV_ERR_NO_SPACE) << refused;
    // Operators see the failed disk among the resources (and on the metrics page).
    CacheResourceInfo* nodes = nullptr;
    uint64_t nodeCount = 0;
    ASSERT_EQ(KivShowCacheResource(&nodes, &nodeCount), KIV_OK);
    ASSERT_EQ(nodeCount, 1u);
    EXPECT_EQ(nodes[0].diskNum, 1u);
    EXPECT_EQ(nodes[0].diskFailedNum, 1u);
    KivFreeCacheResourcePtr(&nodes, nodeCount);
    // What a readiness probe sees: the node's only disk takes no writes.
    const KivEngineHealth health = KivProbeEngineHealth();
    EXPECT_EQ(health.disks, 1u);
    EXPECT_EQ(health.failedDisks, 1u);
    EXPECT_FALSE(health.underFs);
    for (int i : stored) {
        int result = -1;
        ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), 256 << 10)) << i << " result " << result;
    }
}

}  // namespace
}  // namespace tarn::kiv::test
