// The cluster view on its own: the tables it publishes and keeps, whose
// mirror it takes back, the counts of hits and writes from many threads, and
// the two reports with their argument checks. The engine's tests cover the
// view as a started engine fills it.
#include "cluster_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace tarn::kiv::engine {
namespace {

// Five partitions on three disks wrap past the last disk, so the expected first copies {0, 1, 2,
// 0, 1} show partition p placed on disk p mod 3.
constexpr uint32_t kPartitions = 5;

class ClusterViewTest : public testing::Test {
protected:
    // KivClient::Instance() is shared by every test, so each test ends with no mirror set;
    // otherwise a test that stops before Withdraw, or one that installs another mirror, would
    // leave it for the next test.
    void TearDown() override { KivClient::Instance().SetMirrorClient(Ref<MirrorClient>()); }

    // Reads each partition's first copy under the mirror's shared lock, in the table's iteration
    // order, which the expectations take as partition order; at(0) throws on a partition with no
    // copy, failing the test instead of reading past the end.
    static std::vector<uint16_t> CopyDisks(MirrorClient& mirror)
    {
        std::shared_lock<std::shared_mutex> guard(mirror.mLock);
        std::vector<uint16_t> disks;
        for (const auto& [id, pt] : mirror.mPtTable) {
            disks.push_back(pt.copies.at(0).diskId);
        }
        return disks;
    }
    // The disk count of the node a standalone view publishes under CmNodeId(0, kLocalNodeId); at()
    // throws if that node is not in the table.
    static size_t NodeDisks(MirrorClient& mirror)
    {
        std::shared_lock<std::shared_mutex> guard(mirror.mLock);
        return mirror.mNodeTable.at(CmNodeId(0, ClusterView::kLocalNodeId)).disks.size();
    }
};

TEST_F(ClusterViewTest, PublishesThisNodeAsTheWholeClusterAndKeepsItsDisksCurrent)
{
    ClusterView view(kPartitions, "10.0.0.7", 7210);
    view.Publish(3);
    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    ASSERT_TRUE(mirror);
    EXPECT_EQ(CopyDisks(*mirror), (std::vector<uint16_t>{0, 1, 2, 0, 1}));
    // Every partition lists as local affinity because the one published node owns all five.
    EXPECT_EQ(mirror->ListLocalAffinityPt(), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    {
        std::shared_lock<std::shared_mutex> guard(mirror->mLock);
        ASSERT_EQ(mirror->mNodeTable.size(), 1u);
        const CmNodeInfo& node = mirror->mNodeTable.begin()->second;
        EXPECT_EQ(node.id, mirror->mLocalNodeId);
        EXPECT_EQ(node.ip, "10.0.0.7");
        EXPECT_EQ(node.port, 7210);
        // One flow entry per partition, the entries that CountWrite advances in a later test.
        EXPECT_EQ(mirror->mFlowTable.size(), kPartitions);
    }
    EXPECT_EQ(NodeDisks(*mirror), 3u);
    // A disk added later joins the node; partitions keep their copies.
    view.RefreshNodeDisks(4);
    EXPECT_EQ(NodeDisks(*mirror), 4u);
    EXPECT_EQ(CopyDisks(*mirror), (std::vector<uint16_t>{0, 1, 2, 0, 1}));

    // The client still holds the mirror this view published, so Withdraw clears it.
    view.Withdraw();
    EXPECT_FALSE(KivClient::Instance().GetMirrorClient());
}

// Publish(0) still builds a copy for every partition, on disk 0, while the node itself lists no
// disks.
TEST_F(ClusterViewTest, WithoutDisksEveryCopyIsOnDiskZero)
{
    ClusterView view(kPartitions, "127.0.0.1", 0);
    view.Publish(0);
    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    ASSERT_TRUE(mirror);
    EXPECT_EQ(CopyDisks(*mirror), (std::vector<uint16_t>(kPartitions, 0)));
    EXPECT_EQ(NodeDisks(*mirror), 0u);
}

TEST_F(ClusterViewTest, ANodeOfAClusterShowsWhatMembershipAndTheMapSay)
{
    // The fourth argument puts the view in cluster mode: Publish sets up only the flow table, and
    // nodes and partitions come only from ShowMembers and ShowPartitions.
    ClusterView view(kPartitions, "10.0.0.7", 7210, true);
    view.Publish(2);
    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    ASSERT_TRUE(mirror);
    {
        // Nothing made up before the cluster speaks; the flows are there.
        std::shared_lock<std::shared_mutex> guard(mirror->mLock);
        EXPECT_TRUE(mirror->mNodeTable.empty());
        EXPECT_TRUE(mirror->mPtTable.empty());
        EXPECT_EQ(mirror->mFlowTable.size(), kPartitions);
    }

    // The second number, 7, is this node's number in the partition map below and the nodeId the
    // hit report returns at the end.
    const CmNodeId local(1, 7);
    MirrorClient::NodeTable live;
    live[CmNodeId(1, 3)] = CmNodeInfo{CmNodeId(1, 3), "10.0.0.3", 7201, 0, {{0, 0}}};
    live[local] = CmNodeInfo{local, "10.0.0.7", 7210, 0, {{0, 0}, {1, 0}}};
    view.ShowMembers(local, live);
    // The view keeps the two disks that membership listed for this node: the checks below still
    // find 2, not 3.
    view.RefreshNodeDisks(3);  // a node of a cluster registers its disks instead
    // Assign spreads the five partitions over nodes 3 and 7; by the checks below node 7 holds
    // partitions 1 and 3 and node 3 the rest.
    cluster::PartitionMap map = *cluster::PartitionMap::Assign(kPartitions, {{3, 1, true}, {7, 2, true}});
    // Update marks node 3 false; its partitions then show as unavailable while still naming 3 as
    // master, and their entries carry version 2.
    map.Update({{3, 1, false}, {7, 2, true}}, false);
    view.ShowPartitions(map);
    {
        std::shared_lock<std::shared_mutex> guard(mirror->mLock);
        EXPECT_EQ(mirror->mLocalNodeId, local);
        ASSERT_EQ(mirror->mNodeTable.size(), 2u);
        EXPECT_EQ(mirror->mNodeTable.at(local).disks.size(), 2u);
        ASSERT_EQ(mirror->mPtTable.size(), kPartitions);
        const CmPtInfo& lost = mirror->mPtTable.at(0);  // node 3's, which is gone
        EXPECT_EQ(lost.master, 3);
        EXPECT_EQ(lost.state, cluster::kPartitionUnavailable);
        EXPECT_EQ(lost.version, 2u);
        const CmPtInfo& kept = mirror->mPtTable.at(3);
        EXPECT_EQ(kept.master, 7);
        EXPECT_EQ(kept.state, cluster::kPartitionNormal);
        // Partition 3 lists a single copy, on disk 1.
        ASSERT_EQ(kept.copies.size(), 1u);
        EXPECT_EQ(kept.copies[0].diskId, 1);
    }
    EXPECT_EQ(mirror->ListLocalAffinityPt(), (std::vector<uint16_t>{1, 3}));

    // The reports carry the cluster's id of this node.
    CacheHitStat cluster{};
    // The view allocates the per-node array and the caller releases it with std::free.
    CacheHitStat* nodes = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(view.ShowCacheHitRatio(&cluster, &nodes, &count), KIV_OK);
    EXPECT_EQ(nodes[0].nodeId, 7);
    std::free(nodes);
}

// Withdraw and the destructor clear the client's mirror only while it is still the one this view
// published.
TEST_F(ClusterViewTest, TakesBackOnlyItsOwnMirror)
{
    Ref<MirrorClient> other = MakeRef<MirrorClient>();
    {
        ClusterView view(kPartitions, "127.0.0.1", 0);
        view.Publish(1);
        // Another mirror installed after Publish must survive this view's Withdraw and its end.
        KivClient::Instance().SetMirrorClient(other);  // replaced meanwhile
        view.Withdraw();
        EXPECT_EQ(KivClient::Instance().GetMirrorClient(), other);
    }
    EXPECT_EQ(KivClient::Instance().GetMirrorClient(), other);
    {
        ClusterView view(kPartitions, "127.0.0.1", 0);
        view.Publish(1);
    }  // its end takes its mirror back
    EXPECT_FALSE(KivClient::Instance().GetMirrorClient());
}

// Eight threads run 1000 rounds each; i % 4 spreads the hits evenly over four kinds, and t % 2
// sends the writes of even threads to partition 0 and of odd threads to partition 1.
TEST_F(ClusterViewTest, CountsHitsAndWritesFromManyThreads)
{
    ClusterView view(kPartitions, "127.0.0.1", 0);
    view.Publish(1);
    constexpr int kThreads = 8;
    constexpr int kRounds = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&view, t] {
            for (int i = 0; i < kRounds; ++i) {
                view.CountHit(static_cast<HitKind>(i % 4));
                view.CountWrite(static_cast<uint16_t>(t % 2), 10);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    CacheHitStat cluster{};
    CacheHitStat* nodes = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(view.ShowCacheHitRatio(&cluster, &nodes, &count), KIV_OK);
    // A standalone view reports one node, itself.
    ASSERT_EQ(count, 1u);
    // 8 * 1000 / 4 = 2000 hits of each kind.
    const uint64_t perKind = kThreads * kRounds / 4;
    EXPECT_EQ(cluster.nodeId, ClusterView::kLocalNodeId);
    // Each hit of any kind adds to both totals, 8000 each; the write-cache hits are the memory and
    // disk kinds together, 4000, and the read-cache hits the memory kind alone, 2000.
    EXPECT_EQ(cluster.wcache_total, 4 * perKind);
    EXPECT_EQ(cluster.rcache_total, 4 * perKind);
    EXPECT_EQ(cluster.wcache_mem, perKind);
    EXPECT_EQ(cluster.wcache_disk, perKind);
    EXPECT_EQ(cluster.wcache_hit, 2 * perKind);
    EXPECT_EQ(cluster.rcache_mem, perKind);
    EXPECT_EQ(cluster.rcache_hit, perKind);
    EXPECT_EQ(cluster.backend, perKind);
    EXPECT_EQ(nodes[0].nodeId, cluster.nodeId);
    EXPECT_EQ(nodes[0].backend, cluster.backend);
    std::free(nodes);

    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    ASSERT_TRUE(mirror);
    std::shared_lock<std::shared_mutex> guard(mirror->mLock);
    for (uint16_t pt = 0; pt < kPartitions; ++pt) {
        // Four threads write to each of partitions 0 and 1, 4 * 1000 = 4000 writes, and each write
        // adds its 10 to the offset, 40000; partitions 2 to 4 see none.
        const uint64_t writes = pt < 2 ? kThreads / 2 * kRounds : 0;
        EXPECT_EQ(mirror->mFlowTable.at(pt)->index.load(), writes) << "partition " << pt;
        EXPECT_EQ(mirror->mFlowTable.at(pt)->offset.load(), writes * 10) << "partition " << pt;
    }
}

// ShowCacheResource has the callback fill the local node's entry and then sets nodeId itself.
TEST_F(ClusterViewTest, ResourcesCarryThisNodesFiguresUnderItsId)
{
    ClusterView view(kPartitions, "127.0.0.1", 0);
    CacheResourceInfo* nodes = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(view.ShowCacheResource(
                  [](CacheResourceInfo& info) {
                      info.wCacheMemCapacity = 4096;
                      info.diskNum = 2;
                  },
                  &nodes, &count),
              KIV_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(nodes[0].nodeId, ClusterView::kLocalNodeId);
    EXPECT_EQ(nodes[0].wCacheMemCapacity, 4096u);
    EXPECT_EQ(nodes[0].diskNum, 2u);
    EXPECT_EQ(nodes[0].rCacheMemCapacity, 0u);  // what the node did not fill is 0
    std::free(nodes);
}

// Each null output pointer fails with KIV_ERR_INVALID_ARG before the callback runs or any output
// is written.
TEST_F(ClusterViewTest, ReportsRefuseMissingOutputsWithoutAskingTheNode)
{
    ClusterView view(kPartitions, "127.0.0.1", 0);
    CacheHitStat cluster{};
    CacheHitStat* hitNodes = nullptr;
    CacheResourceInfo* resourceNodes = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(view.ShowCacheHitRatio(nullptr, &hitNodes, &count), KIV_ERR_INVALID_ARG);
    EXPECT_EQ(view.ShowCacheHitRatio(&cluster, nullptr, &count), KIV_ERR_INVALID_ARG);
    EXPECT_EQ(view.ShowCacheHitRatio(&cluster, &hitNodes, nullptr), KIV_ERR_INVALID_ARG);
    bool asked = false;
    const auto local = [&asked](CacheResourceInfo&) { asked = true; };
    EXPECT_EQ(view.ShowCacheResource(local, nullptr, &count), KIV_ERR_INVALID_ARG);
    EXPECT_EQ(view.ShowCacheResource(local, &resourceNodes, nullptr), KIV_ERR_INVALID_ARG);
    // The argument checks come before the callback, so it never ran.
    EXPECT_FALSE(asked);
    EXPECT_EQ(hitNodes, nullptr);
    EXPECT_EQ(resourceNodes, nullptr);
}

}  // namespace
}  // namespace tarn::kiv::engine
