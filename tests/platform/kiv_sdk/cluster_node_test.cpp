// A node's part in a cluster, against the test run's ZooKeeper server:
// joining (or being refused), the partitions the elected leader gives out,
// what each node may serve, and what a lost or returning node changes.
#include "cluster_node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "client_log_capture.h"
#include "kiv_temp_dir.h"
#include "zk_test_server.h"

namespace tarn::kiv::engine {
namespace {

using cluster::test::TestRoot;
using cluster::test::WaitFor;
using cluster::test::ZkHost;

constexpr uint32_t kPartitions = 4;

class ClusterNodeTest : public testing::Test {
protected:
    void TearDown() override { KivClient::Instance().SetMirrorClient(Ref<MirrorClient>()); }

    // A node of a two-node cluster, with its own data directory (kept across
    // restarts of the same name) and view.
    struct Node {
        explicit Node(std::string dir, uint16_t port)
            : dataDir(std::move(dir)), view(kPartitions, "127.0.0.1", port, true)
        {
            std::filesystem::create_directories(dataDir);  // the engine's data directory, made at its start
            view.Publish(1);
        }
        std::string dataDir;
        ClusterView view;
        std::unique_ptr<ClusterNode> node;
    };

    EngineOptions Options(const std::string& dataDir, bool dataElsewhere) const
    {
        EngineOptions options;
        options.ptsCount = kPartitions;
        options.dataDir = dataDir;
        options.underFs.type = dataElsewhere ? "ceph" : "none";  // the node reads only whether there is one
        options.cluster.enabled = true;
        options.cluster.zkHost = ZkHost();
        options.cluster.root = mRoot;
        options.cluster.registerTimeout = std::chrono::seconds(4);
        options.cluster.permanentTimeout = std::chrono::seconds(60);
        options.cluster.initialNodes = 2;
        return options;
    }

    int Join(Node& node, uint16_t port, bool dataElsewhere = false)
    {
        return ClusterNode::Join(Options(node.dataDir, dataElsewhere), {"127.0.0.1", port, 1}, node.view, node.node);
    }

    // Partition -> the node that may serve it (0: none), for the nodes given.
    static std::map<uint16_t, uint16_t> Served(const std::vector<const ClusterNode*>& nodes)
    {
        std::map<uint16_t, uint16_t> served;
        for (uint16_t p = 0; p < kPartitions; ++p) {
            served[p] = 0;
            for (const ClusterNode* node : nodes) {
                if (node != nullptr && node->Serve(p) == KIV_OK) {
                    served[p] = node->Id().nodeId;
                }
            }
        }
        return served;
    }

    std::string mRoot = TestRoot();
    kiv::test::TempDir mDir;
};

TEST_F(ClusterNodeTest, ANodeThatCannotReachZooKeeperIsRefusedWithOneLine)
{
    kiv::test::LogCapture log;
    Node node(mDir.Path() + "/a", 7201);
    EngineOptions options = Options(node.dataDir, false);
    options.cluster.zkHost = "127.0.0.1:1";
    options.cluster.registerTimeout = std::chrono::seconds(1);
    EXPECT_EQ(ClusterNode::Join(options, {"127.0.0.1", 7201, 0}, node.view, node.node), KIV_ERR_IO);
    EXPECT_FALSE(node.node);
    const std::vector<std::string> errors = log.AtLeast(KIV_LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Cannot reach ZooKeeper at 127.0.0.1:1 within 1 s"), std::string::npos) << errors[0];
}

TEST_F(ClusterNodeTest, TwoNodesEachServeTheirOwnPartitionsOnly)
{
    Node a(mDir.Path() + "/a", 7201);
    Node b(mDir.Path() + "/b", 7202);
    ASSERT_EQ(Join(a, 7201), KIV_OK);
    // Alone, below the initial node count: no map, nothing served.
    for (uint16_t p = 0; p < kPartitions; ++p) {
        EXPECT_EQ(a.node->Serve(p), KIV_ERR_NOT_MASTER);
    }
    ASSERT_EQ(Join(b, 7202), KIV_OK);
    EXPECT_NE(a.node->Id(), b.node->Id());
    const uint16_t idA = a.node->Id().nodeId;
    const uint16_t idB = b.node->Id().nodeId;
    const uint16_t low = std::min(idA, idB);
    const uint16_t high = std::max(idA, idB);
    const std::map<uint16_t, uint16_t> expected = {{0, low}, {1, high}, {2, low}, {3, high}};
    EXPECT_TRUE(WaitFor([&] { return Served({a.node.get(), b.node.get()}) == expected; }));
    uint64_t epoch = 0;
    EXPECT_EQ(a.node->Serve(idA == low ? 0 : 1, &epoch), KIV_OK);
    EXPECT_EQ(epoch, 1u);

    // The last view published (b's) shows both nodes and the map.
    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    ASSERT_TRUE(mirror);
    EXPECT_TRUE(WaitFor([&] {
        std::shared_lock<std::shared_mutex> guard(mirror->mLock);
        return mirror->mNodeTable.size() == 2 && mirror->mPtTable.size() == kPartitions &&
               mirror->mLocalNodeId == b.node->Id();
    }));
}

TEST_F(ClusterNodeTest, ALostNodesPartitionsWaitForItUnlessTheirDataIsElsewhere)
{
    for (const bool dataElsewhere : {false, true}) {
        SCOPED_TRACE(dataElsewhere ? "with a store behind the cache" : "without one");
        const std::string dirA = mDir.Path() + "/a" + std::to_string(dataElsewhere);
        const std::string dirB = mDir.Path() + "/b" + std::to_string(dataElsewhere);
        Node a(dirA, 7201);
        auto b = std::make_unique<Node>(dirB, 7202);
        mRoot = TestRoot() + (dataElsewhere ? "-shared" : "-alone");
        ASSERT_EQ(Join(a, 7201, dataElsewhere), KIV_OK);
        ASSERT_EQ(Join(*b, 7202, dataElsewhere), KIV_OK);
        const CmNodeId idB = b->node->Id();
        const uint16_t idA = a.node->Id().nodeId;
        ASSERT_TRUE(WaitFor([&] {
            auto served = Served({a.node.get(), b->node.get()});
            return std::all_of(served.begin(), served.end(), [](const auto& s) { return s.second != 0; });
        }));

        b.reset();  // leaves: its live entry goes with its session
        if (dataElsewhere) {
            // Its partitions move to the node left, with new epochs.
            EXPECT_TRUE(WaitFor([&] {
                return Served({a.node.get()}) == std::map<uint16_t, uint16_t>{{0, idA}, {1, idA}, {2, idA}, {3, idA}};
            }));
        } else {
            // They stay its own and are served by nobody meanwhile.
            EXPECT_TRUE(WaitFor([&] {
                std::map<uint16_t, uint16_t> served = Served({a.node.get()});
                return std::count_if(served.begin(), served.end(), [](const auto& s) { return s.second == 0; }) == 2;
            }));
        }

        // It comes back with the id its data directory kept.
        b = std::make_unique<Node>(dirB, 7202);
        ASSERT_EQ(Join(*b, 7202, dataElsewhere), KIV_OK);
        EXPECT_EQ(b->node->Id(), idB);
        if (dataElsewhere) {
            // What moved stays where it went: nothing is taken from a live master.
            EXPECT_TRUE(WaitFor([&] {
                return Served({a.node.get(), b->node.get()}) ==
                       std::map<uint16_t, uint16_t>{{0, idA}, {1, idA}, {2, idA}, {3, idA}};
            }));
        } else {
            EXPECT_TRUE(WaitFor([&] {
                std::map<uint16_t, uint16_t> served = Served({a.node.get(), b->node.get()});
                return std::count_if(served.begin(), served.end(),
                                     [&](const auto& s) { return s.second == idB.nodeId; }) == 2;
            }));
        }
        b.reset();
        a.node.reset();
    }
}

TEST_F(ClusterNodeTest, ANodeOutForGoodLeavesItsPartitionsToTheLiveOnes)
{
    Node a(mDir.Path() + "/a", 7201);
    auto b = std::make_unique<Node>(mDir.Path() + "/b", 7202);
    EngineOptions options = Options(a.dataDir, false);
    options.cluster.permanentTimeout = std::chrono::seconds(1);
    ASSERT_EQ(ClusterNode::Join(options, {"127.0.0.1", 7201, 1}, a.view, a.node), KIV_OK);
    options.dataDir = b->dataDir;
    ASSERT_EQ(ClusterNode::Join(options, {"127.0.0.1", 7202, 1}, b->view, b->node), KIV_OK);
    const uint16_t idA = a.node->Id().nodeId;
    ASSERT_TRUE(WaitFor([&] {
        auto served = Served({a.node.get(), b->node.get()});
        return std::all_of(served.begin(), served.end(), [](const auto& s) { return s.second != 0; });
    }));

    // Gone past the permanent time-out, its data with it: the partitions it
    // mastered start again, empty, on the node left.
    b.reset();
    EXPECT_TRUE(WaitFor([&] {
        return Served({a.node.get()}) == std::map<uint16_t, uint16_t>{{0, idA}, {1, idA}, {2, idA}, {3, idA}};
    }));

    // Its id is out for good: it cannot come back under it.
    kiv::test::LogCapture log;
    Node again(mDir.Path() + "/b", 7202);
    EXPECT_NE(ClusterNode::Join(options, {"127.0.0.1", 7202, 1}, again.view, again.node), KIV_OK);
    EXPECT_EQ(log.Containing(KIV_LOG_ERROR, "could not register"), 1u);
}

}  // namespace
}  // namespace tarn::kiv::engine
