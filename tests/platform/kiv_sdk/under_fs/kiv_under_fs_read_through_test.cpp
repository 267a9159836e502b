// Read-through: objects that only the cluster holds are served by get, batch
// get, stat, exist, list and load, counted as backend hits and admitted into
// the memory read cache.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>

#include "ceph_fixture.h"

namespace tarn::kiv::test {
namespace {

// Uses CephEngineTest's Start, Put, Get and probe; objects written by the probe bypass this node
// entirely.
class ReadThroughTest : public CephEngineTest {
protected:
    static EngineSetup WithReadCache()
    {
        // Memory is split evenly between a read cache and a write cache, so objects fetched from
        // the cluster can be admitted to memory.
        EngineSetup setup;
        setup.memReadRatio = 5;
        setup.memWriteRatio = 5;
        return setup;
    }

    // The count of reads served from the cluster; tests compare it before and after to count
    // lookups.
    static uint64_t BackendHits() { return Hits().backend; }

    // Objects written to the cluster by someone else: partition 1, Key(i).
    void WriteRemote(int count, size_t size)
    {
        for (int i = 0; i < count; ++i) {
            // Partition 1 is the one the fixture's Put and Get use unless told otherwise, so these
            // objects look like the node's own keys although it never wrote them.
            ASSERT_EQ(mProbe->Write(1, Key(i), Value(Key(i), size)), 0);
        }
    }
};

TEST_F(ReadThroughTest, FreshNodeServesWhatTheClusterHolds)
{
    Start(WithReadCache());
    const time_t putAt = std::time(nullptr);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 5000 + i)), KIV_OK);
    }
    // Waits until all 20 objects are written back, so that once the local tiers are wiped the
    // cluster is their only holder.
    ASSERT_TRUE(Eventually([&] { return mProbe->Names().size() == 20; }));
    constexpr uint32_t kOtherTenant = 42;
    // Created before the wipe, so the restarted node can only know of this cache from the
    // cluster's catalogue.
    ASSERT_EQ(KivCreateCache(kOtherTenant, KivCacheAttr{1, 9}), KIV_OK);
    WipeLocalTiers();
    Start(WithReadCache());
    // Nothing is held locally, so every read below has to come from the cluster.
    ASSERT_EQ(Resources().diskObjectCount + Resources().memObjectCount, 0u);
    uint64_t id = 0;
    EXPECT_EQ(KivGetCache(kOtherTenant, &id), KIV_OK) << "the cluster's catalogue lists the cache";
    EXPECT_EQ(KivDestroyCache(kOtherTenant), KIV_OK);
    ObjInfo info{};
    ASSERT_EQ(KivStat(kTenant, Key(4).c_str(), Pt(1), &info), KIV_OK);
    EXPECT_EQ(info.size, 5004u);
    // The put time must come back within 2 seconds of putAt, which shows that the stat read it
    // from the cluster and did not use the time of the fetch.
    EXPECT_LE(std::abs(info.time - putAt), 2) << "the put time came back from the cluster";
    const uint64_t before = BackendHits();
    for (int i = 0; i < 20; ++i) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 5000 + i)) << Key(i) << " result " << result;
    }
    // 20 gets give exactly 20 backend hits: each object is fetched once.
    EXPECT_EQ(BackendHits(), before + 20);
    EXPECT_TRUE(InMemory(Key(3))) << "admitted into the read cache";
    // The count is unchanged, so the InMemory check did not itself reach the cluster.
    EXPECT_EQ(BackendHits(), before + 20);
    int result = -1;
    Get("never-written", result);
    EXPECT_EQ(result, KIV_ERR_NOT_FOUND);
    // A miss is looked up in the cluster as well and is counted as a backend hit.
    EXPECT_EQ(BackendHits(), before + 21) << "a key found nowhere was looked up in the cluster too";
}

TEST_F(ReadThroughTest, StatExistListAndBatchGetSeeClusterObjects)
{
    Start();  // no read cache: every read goes to the cluster
    WriteRemote(3, 700);
    ASSERT_EQ(Put("local", "here"), KIV_OK);

    ObjInfo info{};
    ASSERT_EQ(KivStat(kTenant, Key(1).c_str(), Pt(1), &info), KIV_OK);
    EXPECT_EQ(info.size, 700u);
    EXPECT_EQ(std::string(info.key), Key(1));
    EXPECT_EQ(KivStat(kTenant, "absent", Pt(1), &info), KIV_ERR_NOT_FOUND);

    // key0 and key2 are held only in the cluster, local is held by this node and absent is held
    // nowhere, giving exists {1, 0, 1, 1}.
    const char* keys[] = {"key0", "absent", "local", "key2"};
    const ObjLocation locations[] = {Pt(1), Pt(1), Pt(1), Pt(1)};
    uint8_t exists[4] = {};
    ASSERT_EQ(KivBatchExist(kTenant, keys, locations, 4, exists), KIV_OK);
    EXPECT_EQ(std::vector<int>(exists, exists + 4), (std::vector<int>{1, 0, 1, 1}));

    ObjInfo* objs = nullptr;
    uint64_t count = 0;
    // The prefix "key" lists the three cluster-only objects and leaves out "local".
    ASSERT_EQ(KivListAll(kTenant, "key", &objs, &count), KIV_OK);
    std::vector<std::string> listed;
    for (uint64_t i = 0; i < count; ++i) {
        listed.emplace_back(objs[i].key);
    }
    KivFreeListResources(&objs);
    EXPECT_EQ(listed, (std::vector<std::string>{"key0", "key1", "key2"}));

    // A caller buffer, a handed-out buffer, a miss, and an offset.
    std::string own(1000, '\0');
    // A null entry asks the engine to hand out a buffer; KivBatchGetFree releases those
    // afterwards.
    void* buffers[] = {own.data(), nullptr, nullptr, nullptr};
    const uint64_t offsets[] = {0, 0, 0, 100};
    // A length of 1000 on a 700-byte object yields readLengths 700, while offset 100 with length
    // 50 returns bytes 100 to 149.
    const uint64_t lengths[] = {own.size(), 1000, 1000, 50};
    uint64_t readLengths[4] = {};
    int32_t results[4] = {};
    ASSERT_EQ(KivBatchGet(kTenant, keys, 4, offsets, lengths, locations, buffers, readLengths, results), KIV_OK);
    EXPECT_EQ(std::vector<int>(results, results + 4), (std::vector<int>{KIV_OK, KIV_ERR_NOT_FOUND, KIV_OK, KIV_OK}));
    EXPECT_TRUE(Holds(own.substr(0, readLengths[0]), "key0", 700));
    EXPECT_EQ(std::string(static_cast<char*>(buffers[2]), readLengths[2]), "here");
    EXPECT_EQ(std::string(static_cast<char*>(buffers[3]), readLengths[3]), Value("key2", 700).substr(100, 50));
    EXPECT_EQ(KivBatchGetFree(kTenant, buffers, 4), KIV_OK);
}

TEST_F(ReadThroughTest, LoadFetchesIntoTheReadCacheAndCallsBack)
{
    Start(WithReadCache());
    WriteRemote(2, 3000);
    struct Outcome {
        std::promise<int> done;
    };
    // KivLoad accepts the request at once and reports its outcome through the callback, which gets
    // the Outcome as its context; the lambda waits for it while the Outcome is still alive on its
    // stack.
    const auto load = [](const std::string& key) {
        Outcome outcome;
        std::future<int> result = outcome.done.get_future();
        const int accepted = KivLoad(
            kTenant, key.c_str(), 0, 0, Pt(1),
            [](void* context, int32_t code) { static_cast<Outcome*>(context)->done.set_value(code); }, &outcome);
        EXPECT_EQ(accepted, KIV_OK);
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return result.get();
    };
    EXPECT_EQ(load(Key(0)), KIV_OK);
    EXPECT_TRUE(InMemory(Key(0)));
    EXPECT_EQ(load("absent"), KIV_ERR_NOT_FOUND);
}

TEST_F(ReadThroughTest, ReadCacheCopiesGoWhenEvictedAndComeBackFromTheCluster)
{
    EngineSetup setup = WithReadCache();
    setup.memCap = 2 << 20;  // a 1 MiB read cache
    Start(setup);
    // 40 objects of 100 KiB make about 3.9 MiB, more than the 1 MiB read cache holds, so most of
    // the copies have to be evicted.
    WriteRemote(40, 100 << 10);
    for (int i = 0; i < 40; ++i) {
        int result = -1;
        ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), 100 << 10)) << Key(i) << " result " << result;
    }
    // Waits until eviction brings the read cache down to 1 MiB or less; the second pass must then
    // fetch the evicted objects from the cluster again.
    EXPECT_TRUE(Eventually([] { return Resources().rCacheMemUsedSize <= (1 << 20); }));
    for (int i = 0; i < 40; ++i) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 100 << 10)) << Key(i) << " result " << result;
    }
}

}  // namespace
}  // namespace tarn::kiv::test
