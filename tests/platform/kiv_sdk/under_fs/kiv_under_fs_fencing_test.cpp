// Epochs in the cluster: copies written with a partition's epoch are ordered
// by epoch before stamp, so a former master never replaces what a later one
// wrote, whatever its clock says.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ceph_fixture.h"
#include "version_stamp.h"

namespace tarn::kiv::test {
namespace {

// Every case below runs under this tenant, and TearDown removes its cache from the tier so later
// runs start without these keys.
constexpr uint32_t kFencingTenant = 4717;

// One write or removal sent to the cluster, with the result the test expects from the
// under-file-system for it.
struct Change {
    uint64_t epoch;
    // Added to the case's base, so the stamps within a case keep the order the table gives them:
    // offsets 1000 and 2000 on base B become B+1000 and B+2000.
    uint64_t stampOffset;             // above the case's base stamp
    std::optional<std::string> data;  // nullopt: a removal
    // KIV_OK when the cluster takes the change, kSuperseded when it refuses it as older than what
    // it holds.
    int result;
};

struct FencingCase {
    const char* name;
    std::vector<Change> changes;
    std::optional<std::string> held;  // what the cluster holds at the end; nullopt: absent
};

class FencingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIV_REQUIRE_CEPH();
        // The under-file-system is opened directly, not through an engine, so each change reaches
        // the cluster with exactly the epoch and stamp the case sets; pool id 0 maps to lumpool1.
        engine::UnderFsOptions options;
        options.type = "ceph";
        options.cephConfPath = TestCephConf();
        options.cephPools = {{0, "lumpool1"}};
        ASSERT_EQ(engine::OpenUnderFs(options, mTier), KIV_OK);
        // The probe reads the cluster for the same tenant without going through the tier, so the
        // check sees what the cluster really holds.
        mProbe = std::make_unique<RadosProbe>(kFencingTenant);
        ASSERT_TRUE(mProbe->ok);
    }
    void TearDown() override
    {
        // Guarded because SetUp can stop before the tier is opened.
        if (mTier) {
            EXPECT_EQ(mTier->RemoveCache(kFencingTenant, 0), KIV_OK);
        }
    }

    // Turns the asynchronous call into a blocking one: the callback fulfils a stack promise and
    // the method waits on its future, so the changes of a case reach the cluster strictly one
    // after another and the reference-capturing callback never outlives the promise.
    int Apply(const std::string& key, uint64_t base, const Change& change)
    {
        // Every change goes to partition 3, which is where the check reads back; the change's
        // epoch travels in the key.
        const engine::UnderFsKey where{kFencingTenant, 0, 3, key, change.epoch};
        std::promise<int> done;
        auto finish = [&](int result) { done.set_value(result); };
        if (change.data) {
            mTier->WriteAsync(where, change.data->data(), change.data->size(), base + change.stampOffset, finish);
        } else {
            // A removal is stamped too, which lets it refuse a later revival from an older epoch.
            mTier->RemoveAsync(where, base + change.stampOffset, finish);
        }
        return done.get_future().get();
    }

    std::unique_ptr<engine::UnderFs> mTier;
    std::unique_ptr<RadosProbe> mProbe;
};

TEST_F(FencingTest, AFormerMasterNeverReplacesALaterOne)
{
    constexpr int kOk = KIV_OK;
    constexpr int kOld = engine::UnderFs::kSuperseded;
    // The cluster orders copies by epoch first and stamp second: epoch 3 at B+1000 beats epoch 2
    // at B+2000, equal epoch and equal stamp is taken again, and epoch 0 gives way to epoch 1
    // whatever its stamp.
    const FencingCase cases[] = {
        {"a former master whose clock is ahead is refused",
         {{3, 1000, "new master", kOk}, {2, 2000, "old master", kOld}},
         "new master"},
        {"a former master cannot revive what a later one removed",
         {{2, 0, "v1", kOk}, {3, 10, std::nullopt, kOk}, {2, 5000, "v1 again", kOld}},
         std::nullopt},
        {"a later epoch wins over a later stamp", {{2, 5000, "old", kOk}, {3, 1, "new", kOk}}, "new"},
        {"one master's changes are ordered by their stamps", {{3, 2, "b", kOk}, {3, 1, "a", kOld}}, "b"},
        {"the same change written again is taken", {{3, 7, "same", kOk}, {3, 7, "same", kOk}}, "same"},
        {"a former master's write-back lands where no later master wrote", {{2, 0, "returned", kOk}}, "returned"},
        {"a copy written by a node alone gives way to the cluster's",
         {{0, 9000, "alone", kOk}, {1, 1, "cluster", kOk}},
         "cluster"},
    };
    int index = 0;
    for (const FencingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A key per case, so no case sees the state that an earlier one left behind.
        const std::string key = "fenced-" + std::to_string(index++);
        const uint64_t base = engine::NextStamp();
        for (const Change& change : c.changes) {
            EXPECT_EQ(Apply(key, base, change), change.result);
        }
        int result = 0;
        // Partition 3, the one Apply writes to; the result is 0 when the object is found and
        // -ENOENT when it is absent.
        const std::string got = mProbe->Read(3, key, result);
        if (c.held) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(got, *c.held);
        } else {
            EXPECT_EQ(result, -ENOENT);
        }
    }
}

}  // namespace
}  // namespace tarn::kiv::test
