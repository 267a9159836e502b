// The client classes: the cluster view the engine fills, and the client log.
#include <regex>

#include "engine_fixture.h"
#include "kiv_client.h"
#include "kiv_client_log.h"

namespace tarn::kiv::test {
namespace {

using ClientTest = EngineTest;

// whole puts nodeId in the upper 16 bits and groupId in the lower: (1, 2) gives 2 << 16 | 1 =
// 131073. The comparator does not use whole: it orders by groupId first, so (0, 9), whole 589824,
// sorts before (1, 0), whole 1.
TEST(CmNodeIdTest, ReadsBothFieldsAsOneWord)
{
    const CmNodeId id(1, 2);
    EXPECT_EQ(id.whole, 131073u);
    EXPECT_EQ(id.ToString(), "groupId 1, nodeId 2, whole 131073");
    EXPECT_TRUE(CmNodeIdCmp()(CmNodeId(0, 9), CmNodeId(1, 0)));
    EXPECT_TRUE(CmNodeIdCmp()(CmNodeId(1, 1), CmNodeId(1, 2)));
}

// The mirror client exists only while an engine runs: none before Start, one after it, none again
// after KivShutdown.
TEST_F(ClientTest, EngineFillsTheMirrorClient)
{
    EXPECT_FALSE(KivClient::Instance().GetMirrorClient());
    EngineSetup setup;
    setup.devFiles = 2;
    Start(setup);
    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    ASSERT_TRUE(mirror);
    // Both puts go to partition 2 (5 and 3 bytes), so flow 2 counts index 2 and offset 5 + 3 = 8,
    // while flow 1 stays at index 0.
    ASSERT_EQ(Put("a", "12345", Pt(2)), KIV_OK);
    ASSERT_EQ(Put("b", "678", Pt(2)), KIV_OK);
    {
        // The tables are read under the mirror's shared lock, as the engine can still update them.
        std::shared_lock<std::shared_mutex> guard(mirror->mLock);
        // Four entries because EngineSetup's default ptsCount is 4.
        ASSERT_EQ(mirror->mPtTable.size(), 4u);
        const CmPtInfo& pt = mirror->mPtTable.at(3);
        EXPECT_EQ(pt.ptId, 3);
        EXPECT_EQ(pt.master, mirror->mLocalNodeId.nodeId);
        ASSERT_EQ(pt.copies.size(), 1u);
        EXPECT_EQ(pt.copies[0].diskId, 1);
        ASSERT_EQ(mirror->mNodeTable.size(), 1u);
        const CmNodeInfo& node = mirror->mNodeTable.begin()->second;
        EXPECT_EQ(node.id, mirror->mLocalNodeId);
        EXPECT_EQ(node.ip, KivConfig::Instance()->mNetConfig.ip);
        EXPECT_EQ(node.disks.size(), 2u);
        const Ref<FlowInstance>& flow = mirror->mFlowTable.at(2);
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->id, 2u);
        EXPECT_EQ(flow->index.load(), 2u);
        EXPECT_EQ(flow->offset.load(), 8u);
        EXPECT_EQ(mirror->mFlowTable.at(1)->index.load(), 0u);
    }
    // A single node is master of all four partitions, so all are local-affinity ones.
    EXPECT_EQ(mirror->ListLocalAffinityPt(), (std::vector<uint16_t>{0, 1, 2, 3}));
    KivShutdown();
    EXPECT_FALSE(KivClient::Instance().GetMirrorClient());
    // The Ref held here still points at a live object after the engine dropped its own.
    EXPECT_TRUE(mirror);  // the reference taken keeps it alive
}

TEST(MirrorClientTest, FilledByHandAndReplaced)
{
    Ref<MirrorClient> mirror = MakeRef<MirrorClient>();
    {
        std::unique_lock<std::shared_mutex> guard(mirror->mLock);
        mirror->mLocalNodeId = CmNodeId(0, 5);
        // The same pt is edited and stored again; entry 8 keeps master 5, as the affinity list
        // below shows.
        CmPtInfo pt;
        pt.ptId = 8;
        pt.master = 5;
        mirror->mPtTable[8] = pt;
        pt.ptId = 9;
        pt.master = 6;
        mirror->mPtTable[9] = pt;
    }
    KivClient::Instance().SetMirrorClient(mirror);
    // Only partitions whose master equals mLocalNodeId.nodeId are listed: 8 (master 5) is, 9
    // (master 6) is not.
    EXPECT_EQ(KivClient::Instance().GetMirrorClient()->ListLocalAffinityPt(), std::vector<uint16_t>{8});
    // Two references: the local one and the one KivClient holds; setting an empty Ref releases
    // KivClient's.
    EXPECT_EQ(mirror->GetRefCount(), 2);
    KivClient::Instance().SetMirrorClient(Ref<MirrorClient>());
    EXPECT_EQ(mirror->GetRefCount(), 1);
}

// Global so that the captureless callback lambda can record into it.
std::vector<std::pair<int, std::string>> gRecords;

TEST(KivClientLogTest, CallbackOrStandardOutput)
{
    KivClientLog& log = KivClientLog::Instance();
    EXPECT_EQ(&log, &KivClientLog::Instance());
    // Level 1 is the default: a record at level 0 is dropped, at 4 it passes.
    EXPECT_EQ(log.mLogLevel.load(), 1);

    log.mLogFunc = [](int level, const char* text) { gRecords.emplace_back(level, text); };
    testing::internal::CaptureStdout();
    // With a callback set, output goes only to it, never to stdout, prefixed with the function,
    // the file's stem and the line.
    KIV_CLIENT_LOG(4, "value " << 42);
    KIV_CLIENT_LOG(0, "below the level");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(gRecords.size(), 1u);
    EXPECT_EQ(gRecords[0].first, 4);
    EXPECT_TRUE(
        std::regex_match(gRecords[0].second, std::regex(R"(\[SDK TestBody:kiv_sdk_client_test:\d+\] value 42)")))
        << gRecords[0].second;

    // With no callback, Log writes to stdout with a local time to the microsecond, its UTC offset
    // and the level's name (3 prints as "warn").
    log.mLogFunc = nullptr;
    testing::internal::CaptureStdout();
    std::ostringstream text;
    text << "plain";
    log.Log(3, text);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(
        std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d warn  plain\n)")))
        << out;
}

}  // namespace
}  // namespace tarn::kiv::test
