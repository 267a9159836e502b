// Two nodes in front of one cluster, one after the other. Node 1 puts
// objects and is killed (or stops cleanly); node 2, with a data directory
// and a disk of its own, deletes them or destroys their cache; node 1 starts
// again and must not bring back what node 2 removed: not in the cluster and,
// where it learns of the removal (it rewrites what it held after a crash,
// and it reads the shared catalogue at every start), not locally either.
#include <thread>

#include "backlog_driver_process.h"
#include "backlog_workload.h"
#include "ceph_fixture.h"
#include "kiv_service.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

class TwoNodesTest : public CephEngineTest {
protected:
    static constexpr int kCount = 20;

    bool ClusterHoldsNone()
    {
        for (int i = 0; i < kCount; ++i) {
            if (mProbe->Exists(BacklogPartition(i), BacklogKey(i))) {
                return false;
            }
        }
        return true;
    }
    bool ClusterHoldsAll()
    {
        for (int i = 0; i < kCount; ++i) {
            int result = 0;
            if (mProbe->Read(BacklogPartition(i), BacklogKey(i), result) != BacklogValue(i)) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(TwoNodesTest, ARestartedNodeDoesNotUndoAnotherNodesRemovals)
{
    const struct {
        const char* what;
        bool cleanStop;  // node 1 stops cleanly instead of being killed
        const char* removal;
        const char* removed;
    } cases[] = {
        {"delete after a kill", false, "delete", "deleted"},
        {"destroy after a kill", false, "destroy", "destroyed"},
        {"delete after a clean stop", true, "delete", "deleted"},
        {"destroy after a clean stop", true, "destroy", "destroyed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WipeLocalTiers();
        mProbe->Clear();
        TempDir node2("kiv_node2");
        ASSERT_TRUE(node2.Valid());
        {
            BacklogDriver node1(mDir.Path(), DiskFile(0), kCount, "commands");
            ASSERT_TRUE(node1.WaitFor("acknowledged"));
            ASSERT_TRUE(Eventually([&] { return ClusterHoldsAll(); }));
            if (c.cleanStop) {
                ASSERT_TRUE(node1.Send("stop") && node1.WaitFor("stopped"));
            }
        }
        {
            BacklogDriver other(node2.Path(), node2.File("disk0"), kCount, "remote");
            ASSERT_TRUE(other.WaitFor("acknowledged"));
            ASSERT_TRUE(other.Send(c.removal) && other.WaitFor(c.removed)) << "status " << other.Kill();
            ASSERT_TRUE(other.Send("stop") && other.WaitFor("stopped"));
        }
        ASSERT_TRUE(ClusterHoldsNone());

        // Node 1 again, on its own data directory and disk.
        ASSERT_EQ(ConfigureEngine(EngineSetup(), {DiskFile(0)}), KIV_OK);
        ASSERT_EQ(KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{mDir.Path(), ""}), KIV_OK);
        uint64_t id = 0;
        if (std::string(c.removal) == "destroy") {
            EXPECT_EQ(KivGetCache(kTenant, &id), KIV_ERR_NO_CACHE) << "the destroyed cache came back";
            for (const CacheInfo& listed : KivService::ListCache()) {
                EXPECT_NE(listed.tenantId, kTenant) << "the destroyed cache is listed";
            }
        } else if (!c.cleanStop) {
            // What it held is written again after the crash; the cluster's
            // removals are newer, and the local copies go.
            EXPECT_TRUE(Eventually([&] {
                for (int i = 0; i < kCount; ++i) {
                    int result = -1;
                    Get(BacklogKey(i), result, ObjLocation{{BacklogPartition(i), 0}});
                    if (result != KIV_ERR_NOT_FOUND) {
                        return false;
                    }
                }
                return true;
            }));
        }
        // Whatever it holds locally, nothing of it reaches the cluster again.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(ClusterHoldsNone());
    }
}

}  // namespace
}  // namespace tarn::kiv::test
