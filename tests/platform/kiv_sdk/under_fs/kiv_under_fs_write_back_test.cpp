// Write-back: puts, overwrites and deletes reach the cluster in order, the
// upgrade steps and destroy wait for it, and a crash with a backlog loses
// nothing.
#include <cstdio>
#include <future>
#include <map>
#include <optional>

#include "backlog_driver_process.h"
#include "backlog_workload.h"
#include "catalogue.h"
#include "ceph_fixture.h"
#include "kiv_client.h"
#include "version_stamp.h"
#include "zentra.h"

namespace tarn::kiv::test {
namespace {

class WriteBackTest : public CephEngineTest {
protected:
    // Whether the cluster holds exactly these objects (nullopt: absent).
    bool ClusterHolds(const std::map<std::pair<uint16_t, std::string>, std::optional<std::string>>& wanted)
    {
        // A value means the read returns 0 with exactly those bytes, and nullopt means it returns
        // -ENOENT; cluster objects that are not in the map are not checked.
        for (const auto& [where, value] : wanted) {
            int result = 0;
            const std::string got = mProbe->Read(where.first, where.second, result);
            if (value ? (result != 0 || got != *value) : result != -ENOENT) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(WriteBackTest, PutsReachTheClusterByteForByte)
{
    // Clearing the trace first means the count below covers only this test's writes.
    zentra::ClearTraceInfo();
    Start();
    std::string oddKey;
    // Every third byte value from 1 up to 253, which is 85 characters.
    for (int c = 1; c < 256; c += 3) {
        oddKey += static_cast<char>(c);
    }
    const struct {
        uint16_t partition;
        std::string key;
        size_t size;
    } objects[] = {
        {0, "empty", 0},
        {1, "a/b c%20", 1},
        {2, oddKey, 4096},
        {3, std::string(255, 'k'), 300000},
    };
    std::map<std::pair<uint16_t, std::string>, std::optional<std::string>> wanted;
    for (const auto& o : objects) {
        const std::string value = Value(o.key, o.size);
        ASSERT_EQ(Put(o.key, value, Pt(o.partition)), KIV_OK);
        wanted[{o.partition, o.key}] = value;
    }
    EXPECT_TRUE(Eventually([&] { return ClusterHolds(wanted); }));
    for (const auto& o : objects) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(o.key, result, Pt(o.partition)), o.key, o.size)) << "local copy kept";
    }
    uint64_t traced = 0;
    for (const zentra::TraceOpStats& op : zentra::GetTraceStats()) {
        // Sums the counts of RadosWrite operations; at least one per object, though retries may
        // add more.
        traced += op.name == "RadosWrite" ? op.count : 0;
    }
    EXPECT_GE(traced, std::size(objects)) << "the trace records the writes to the cluster";
    // Each partition's flow is its write-back stream.
    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    ASSERT_TRUE(mirror);
    // Reads the mirror client's internals under its shared lock: with one object per partition,
    // each partition's flow ends at index 1 with an offset equal to the bytes put, which is 0 for
    // the empty object.
    EXPECT_TRUE(Eventually([&] {
        std::shared_lock<std::shared_mutex> guard(mirror->mLock);
        return std::all_of(std::begin(objects), std::end(objects), [&](const auto& o) {
            const Ref<FlowInstance>& flow = mirror->mFlowTable.at(o.partition);
            return flow->index.load() == 1 && flow->offset.load() == o.size;
        });
    }));
}

TEST_F(WriteBackTest, NewerStatesAreNeverOvertakenByOlderWrites)
{
    Start();
    std::map<std::pair<uint16_t, std::string>, std::optional<std::string>> wanted;
    // Rounds of overwrites and deletes of few keys, faster than the cluster
    // takes them: only each key's last state may remain.
    for (int round = 0; round < 400; ++round) {
        // Six keys share 400 rounds; when round % 7 == 3 and the key currently holds a value it is
        // deleted instead, so round 10 deletes key 4, which round 4 wrote, while round 3 puts key
        // 3 because nothing holds it yet.
        const std::string key = Key(round % 6);
        // operator[] inserts nullopt for a key never written, and the check then expects it
        // absent, which it is.
        if (round % 7 == 3 && wanted[{1, key}]) {
            ASSERT_EQ(KivDelete(kTenant, key.c_str(), Pt(1)), KIV_OK);
            wanted[{1, key}] = std::nullopt;
            continue;
        }
        // Each round's size, 1000 + 37 × round, differs from every other round's, so a stale copy
        // can never pass for the newest.
        const std::string value = Value(key + std::to_string(round), 1000 + round * 37);
        ASSERT_EQ(Put(key, value), KIV_OK);
        wanted[{1, key}] = value;
    }
    EXPECT_TRUE(Eventually([&] { return ClusterHolds(wanted); }));
    // Stable, not a passing moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ClusterHolds(wanted));
}

TEST_F(WriteBackTest, ResourcesShowDirtyBytesBecomingClean)
{
    Start();
    ASSERT_EQ(Put("first", std::string(1000, 'a')), KIV_OK);
    // Once written back the 1000 bytes count as clean; right after the second put, dirty plus
    // clean make 1500 whatever state the write-back has reached.
    ASSERT_TRUE(Eventually([] { return Resources().underFsCleanBytes == 1000; }));
    EXPECT_EQ(Resources().underFsDirtyBytes, 0u);
    ASSERT_EQ(Put("second", std::string(500, 'b')), KIV_OK);
    const CacheResourceInfo afterPut = Resources();
    EXPECT_EQ(afterPut.underFsDirtyBytes + afterPut.underFsCleanBytes, 1500u);
    EXPECT_TRUE(Eventually([] {
        const CacheResourceInfo now = Resources();
        return now.underFsCleanBytes == 1500 && now.underFsDirtyBytes == 0;
    }));
}

TEST_F(WriteBackTest, DeleteRemovesTheClusterCopy)
{
    Start();
    ASSERT_EQ(Put("local", "bytes"), KIV_OK);
    ASSERT_TRUE(Eventually([&] { return mProbe->Exists(1, "local"); }));
    EXPECT_EQ(KivDelete(kTenant, "local", Pt(1)), KIV_OK);
    int result = -1;
    Get("local", result);
    // The cluster may still hold the copy, but the get must not read it through while its removal
    // is pending.
    EXPECT_EQ(result, KIV_ERR_NOT_FOUND) << "read through while its removal is under way";
    EXPECT_TRUE(Eventually([&] { return !mProbe->Exists(1, "local"); }));

    // Held only in the cluster (written there by another node).
    ASSERT_EQ(mProbe->Write(1, "remote", "elsewhere"), 0);
    EXPECT_EQ(KivDelete(kTenant, "remote", Pt(1)), KIV_OK);
    // The second delete reports not found even before the removal reaches the cluster.
    EXPECT_EQ(KivDelete(kTenant, "remote", Pt(1)), KIV_ERR_NOT_FOUND);
    EXPECT_TRUE(Eventually([&] { return !mProbe->Exists(1, "remote"); }));
    EXPECT_EQ(KivDelete(kTenant, "remote", Pt(1)), KIV_ERR_NOT_FOUND);
    EXPECT_EQ(KivDelete(kTenant, "never", Pt(1)), KIV_ERR_NOT_FOUND);
}

// The cluster keeps the newest version whatever order copies arrive in: a
// copy older than the cluster's (a node that was away) changes nothing, and
// a put after a delete brings the key back.
TEST_F(WriteBackTest, OlderCopiesNeverReplaceNewerOnes)
{
    Start();
    ASSERT_EQ(Put("k", "first"), KIV_OK);
    ASSERT_EQ(KivDelete(kTenant, "k", Pt(1)), KIV_OK);
    ASSERT_EQ(Put("k", "second"), KIV_OK);
    EXPECT_TRUE(Eventually([&] {
        int result = 0;
        return mProbe->Read(1, "k", result) == "second";
    }));
    ASSERT_EQ(KivDelete(kTenant, "k", Pt(1)), KIV_OK);
    EXPECT_TRUE(Eventually([&] { return !mProbe->Exists(1, "k"); }));

    // What an older node would write: the same name, an older stamp.
    auto write = [&](const std::string& data, uint64_t stamp) {
        // A tier opened on its own, the way another node would write to the same partition-1 name.
        engine::UnderFsOptions options;
        options.type = "ceph";
        options.cephConfPath = TestCephConf();
        options.cephPools = {{0, "lumpool1"}};
        std::unique_ptr<engine::UnderFs> tier;
        EXPECT_EQ(engine::OpenUnderFs(options, tier), KIV_OK);
        std::promise<int> done;
        const engine::UnderFsKey key{kTenant, 0, 1, "k"};
        tier->WriteAsync(key, data.data(), data.size(), stamp, [&](int result) { done.set_value(result); });
        return done.get_future().get();
    };
    // Stamp 1 is below the stamps the engine gave the put and the delete, so the recorded removal
    // wins and nothing is revived.
    EXPECT_EQ(write("stale", 1), engine::UnderFs::kSuperseded);
    EXPECT_FALSE(mProbe->Exists(1, "k")) << "an older copy revived a removed key";
    // A fresh stamp is newer than the removal, so this copy is taken.
    EXPECT_EQ(write("newer", engine::NextStamp()), KIV_OK);
    int result = 0;
    EXPECT_EQ(mProbe->Read(1, "k", result), "newer");
}

TEST_F(WriteBackTest, UpgradeIsReadyOnceEverythingIsWrittenBack)
{
    Start();
    std::map<std::pair<uint16_t, std::string>, std::optional<std::string>> wanted;
    for (int i = 0; i < 300; ++i) {
        const std::string value = Value(Key(i), 16 << 10);
        ASSERT_EQ(Put(Key(i), value), KIV_OK);
        wanted[{1, Key(i)}] = value;
    }
    ASSERT_EQ(KivNotifyUpgradePrepare(kTenant), KIV_OK);
    // Once the upgrade is being prepared, puts are refused with KIV_ERR_BUSY.
    EXPECT_EQ(Put("during", "x"), KIV_ERR_BUSY);
    int ready = KIV_ERR_BUSY;
    // Polls until the check stops answering busy, then requires that the answer is OK and that the
    // cluster already holds all 300 objects.
    EXPECT_TRUE(Eventually([&] { return (ready = KivCheckUpgradeReady(kTenant)) != KIV_ERR_BUSY; }));
    EXPECT_EQ(ready, KIV_OK);
    EXPECT_TRUE(ClusterHolds(wanted)) << "ready before the cluster held every object";
    ASSERT_EQ(KivNotifyUpgradeFinish(kTenant), KIV_OK);
    EXPECT_EQ(Put("after", "x"), KIV_OK);
}

TEST_F(WriteBackTest, DestroyEmptiesTheNamespace)
{
    Start();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 100)), KIV_OK);
    }
    ASSERT_TRUE(Eventually([&] { return mProbe->Names().size() == 50; }));
    ASSERT_EQ(KivDestroyCache(kTenant), KIV_OK);
    // Checked at once, without waiting: destroy returns only after the cluster's namespace is
    // empty.
    EXPECT_TRUE(mProbe->Names().empty());
}

TEST_F(WriteBackTest, DestroyInterruptedBeforeTheNamespaceWasEmptiedFinishesAtStart)
{
    // What a crash between the catalogue's write and the namespace's
    // removal leaves: the cache listed for removal, its objects still there.
    constexpr uint32_t kDestroyed = 77;
    // A probe on tenant 77, whose leftover object goes to partition 2.
    RadosProbe destroyed(kDestroyed);
    ASSERT_TRUE(destroyed.ok);
    ASSERT_EQ(destroyed.Write(2, "left", "behind"), 0);
    engine::Catalogue catalogue;
    std::string why;
    engine::Catalogue::Decode(mProbe->Catalogue(), catalogue, why);
    // The current catalogue is decoded and the tenant is marked as still being destroyed, then
    // written back to the cluster.
    catalogue.entries[kDestroyed] = engine::CatalogueEntry{engine::CatalogueEntry::State::kDestroying, 0, 0, 5};
    ASSERT_EQ(mProbe->SetCatalogue(catalogue.Encode()), 0);
    // Start has to finish the removal: the namespace is emptied, the entry becomes kDestroyed and
    // the cache can no longer be got.
    Start();
    EXPECT_TRUE(destroyed.Names().empty());
    ASSERT_NE(engine::Catalogue::Decode(mProbe->Catalogue(), catalogue, why), engine::Catalogue::Decoded::kDamaged);
    EXPECT_EQ(catalogue.entries[kDestroyed].state, engine::CatalogueEntry::State::kDestroyed);
    uint64_t id = 0;
    EXPECT_EQ(KivGetCache(kDestroyed, &id), KIV_ERR_NO_CACHE);
}

// Starts the driver, waits until its puts are acknowledged, kills it.
void PutAndKill(const std::string& dataDir, const std::string& disk, int count)
{
    BacklogDriver driver(dataDir, disk, count);
    const bool acknowledged = driver.WaitFor("acknowledged");
    // The driver is killed even when the wait failed, so no process outlives the test; the assert
    // comes after.
    const int status = driver.Kill();
    ASSERT_TRUE(acknowledged) << "the driver stopped before its puts were acknowledged, status " << status;
}

TEST_F(WriteBackTest, BacklogAtACrashIsWrittenAfterTheRestart)
{
    constexpr int kCount = 400;
    PutAndKill(mDir.Path(), DiskFile(0), kCount);
    // Whatever the killed process wrote back is gone too: the restart alone
    // must bring every acknowledged object to the cluster.
    mProbe->Clear();
    Start();
    std::map<std::pair<uint16_t, std::string>, std::optional<std::string>> wanted;
    // The same partition, key and value scheme the driver's workload used for its puts.
    for (int i = 0; i < kCount; ++i) {
        wanted[{BacklogPartition(i), BacklogKey(i)}] = BacklogValue(i);
    }
    EXPECT_TRUE(Eventually([&] { return ClusterHolds(wanted); }));
}

TEST_F(WriteBackTest, CleanStopIsNotWrittenAgain)
{
    Start();
    ASSERT_EQ(Put("once", "bytes"), KIV_OK);
    ASSERT_TRUE(Eventually([&] { return mProbe->Exists(1, "once"); }));
    // A clean shutdown after the write-back, then the cluster copy is removed; if the restarted
    // node wrote anything back within 300 ms, the clean stop would have left a backlog to replay.
    KivShutdown();
    mProbe->Clear();
    Start(mSetup);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(mProbe->Exists(1, "once"));
}

}  // namespace
}  // namespace tarn::kiv::test
