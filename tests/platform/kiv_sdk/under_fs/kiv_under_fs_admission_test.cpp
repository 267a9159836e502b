// Disk admission: objects read through from the cluster reach the local disk
// by the disk read/write ratio, as clean objects, and a put or delete of the
// same key around the admission is never undone by it.
#include "ceph_fixture.h"

namespace tarn::kiv::test {
namespace {

constexpr size_t kSize = 20000;

class DiskAdmissionTest : public CephEngineTest {
protected:
    static EngineSetup WithRatios(int64_t memRead, int64_t diskRead)
    {
        EngineSetup setup;
        setup.memReadRatio = memRead;
        setup.memWriteRatio = 5;
        setup.diskReadRatio = diskRead;
        setup.diskWriteRatio = 5;
        return setup;
    }

    // A start after a crash: the disk is scanned (no index checkpoint), so
    // the newest record of each key decides.
    void RestartFromDiskScan()
    {
        KivShutdown();
        ASSERT_EQ(unlink(mDir.File("index.ckpt").c_str()), 0);
        Start(mSetup);
    }
};

TEST_F(DiskAdmissionTest, FetchedObjectsAreServedFromDiskByTheDiskRatio)
{
    // A stop writes what is queued for the disk, so after the restart the
    // disk holds every admitted object; memory holds nothing.
    const struct {
        const char* what;
        int64_t memRead;
        int64_t diskRead;
        bool onDisk;
    } cases[] = {
        {"memory and disk read caches", 5, 5, true},
        {"disk read cache only", 0, 5, true},
        {"disk ratio 0", 5, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mProbe->Clear();
        Start(WithRatios(c.memRead, c.diskRead));
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(mProbe->Write(1, Key(i), Value(Key(i), kSize)), 0);
        }
        for (int i = 0; i < 10; ++i) {
            int result = -1;
            ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), kSize)) << Key(i) << " result " << result;
        }
        Restart();
        mProbe->Clear();  // behind the engine's back: only a local copy can serve now
        ASSERT_TRUE(mProbe->Names().empty());
        const CacheHitStat before = Hits();
        for (int i = 0; i < 10; ++i) {
            int result = -1;
            const std::string got = Get(Key(i), result);
            if (c.onDisk) {
                EXPECT_TRUE(Holds(got, Key(i), kSize)) << Key(i) << " result " << result;
            } else {
                EXPECT_EQ(result, KIV_ERR_NOT_FOUND) << Key(i);
            }
        }
        const CacheHitStat after = Hits();
        EXPECT_EQ(after.wcache_disk - before.wcache_disk, c.onDisk ? 10u : 0u);
        EXPECT_EQ(after.backend - before.backend, c.onDisk ? 0u : 10u);
        // Clean: nothing of it is written back, and clean eviction may drop it.
        EXPECT_EQ(Resources().underFsDirtyBytes, 0u);
        EXPECT_TRUE(mProbe->Names().empty()) << "an admitted object was written back";
        WipeLocalTiers();  // the next case starts empty
    }
}

TEST_F(DiskAdmissionTest, AdmittedObjectsLeaveTheDiskAsItsReadShareAsks)
{
    // 64 MiB disk, read share 1:9: about 6 MiB of fetched objects at most.
    EngineSetup setup = WithRatios(0, 1);
    setup.diskWriteRatio = 9;
    Start(setup);
    constexpr int kCount = 150;
    constexpr size_t kBig = 100 << 10;  // 15 MiB in all
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(mProbe->Write(1, Key(i), Value(Key(i), kBig)), 0);
    }
    for (int i = 0; i < kCount; ++i) {
        int result = -1;
        ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), kBig)) << Key(i) << " result " << result;
    }
    KivShutdown();
    Start(setup);
    const CacheResourceInfo resources = Resources();
    EXPECT_GT(resources.diskObjectCount, 0u);
    EXPECT_LE(resources.wCacheDiskUsedSize, resources.rCacheDiskCapacity);
    EXPECT_LT(resources.diskObjectCount, static_cast<uint64_t>(kCount));
    // What left the disk still comes from the cluster.
    for (int i = 0; i < kCount; ++i) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), kBig)) << Key(i) << " result " << result;
    }
}

class AdmissionRaceTest : public DiskAdmissionTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(AdmissionRaceTest, PutsAndDeletesAroundTheAdmissionWin)
{
    // Each key is fetched (queued for the disk) and at once overwritten or
    // deleted, so some admissions run before the change and some after it.
    // Neither a clean restart nor a restart from a disk scan may bring the
    // fetched bytes back.
    // With a memory read cache the disk takes the read cache's copy;
    // without one, the fetched bytes.
    Start(WithRatios(GetParam(), 5));
    constexpr int kCount = 400;  // the interleavings are left to chance: many keys
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(mProbe->Write(1, Key(i), Value(Key(i), kSize)), 0);
    }
    const std::string newer = "written after the fetch";
    for (int i = 0; i < kCount; ++i) {
        int result = -1;
        ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), kSize)) << Key(i) << " result " << result;
        ASSERT_EQ(i % 2 == 0 ? KivDelete(kTenant, Key(i).c_str(), Pt(1)) : Put(Key(i), newer), KIV_OK) << Key(i);
    }
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (int i = 0; i < kCount; ++i) {
            int result = -1;
            const std::string got = Get(Key(i), result);
            if (i % 2 == 0) {
                EXPECT_EQ(result, KIV_ERR_NOT_FOUND) << Key(i);
            } else {
                EXPECT_TRUE(got == newer) << Key(i) << " result " << result;
            }
        }
    };
    check("running");
    Restart();
    check("after a clean restart");
    RestartFromDiskScan();
    check("after a restart from a disk scan");
    // The cluster agrees once the write-back is done.
    ASSERT_TRUE(Eventually([] { return Resources().underFsDirtyBytes == 0; }, std::chrono::seconds(60)));
    for (int i = 0; i < kCount; ++i) {
        int result = 0;
        const std::string stored = mProbe->Read(1, Key(i), result);
        if (i % 2 == 0) {
            EXPECT_EQ(result, -ENOENT) << Key(i);
        } else {
            EXPECT_TRUE(stored == newer) << Key(i);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MemoryReadRatio, AdmissionRaceTest, ::testing::Values(5, 0));

}  // namespace
}  // namespace tarn::kiv::test
