/*
 * Checks the text that the SDK's cluster-view commands ("show pt", "show node", "show flow")
 * produce from a mirror client whose tables each test fills in. The fixture installs a fresh
 * MirrorClient in the KivClient singleton and each test runs a command line through
 * RecordingAgent. Successful views arrive as one block in Sends with Prints empty; errors and flow
 * details come back as separate printed texts.
 */
#include <gtest/gtest.h>

#include "kiv_client.h"
#include "plugin_fixture.h"

namespace tarn::kiv::testing {
namespace {

using Texts = std::vector<std::string>;

// Each test gets its own MirrorClient, so table contents never leak between tests.
class SdkTopologyTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        mMirror = MakeRef<MirrorClient>();
        ASSERT_TRUE(mMirror);
        KivClient::Instance().SetMirrorClient(mMirror);
    }

    // The mirror is detached before the base teardown, so the singleton does not keep this test's
    // client.
    void TearDown() override
    {
        KivClient::Instance().SetMirrorClient(nullptr);
        PluginTest::TearDown();
    }

    Ref<MirrorClient> mMirror;
};

TEST_F(SdkTopologyTest, PtViewOfNoPartitionsIsItsTitle)
{
    RecordingAgent::RunLine({"show", "pt", "all"});
    EXPECT_TRUE(RecordingAgent::Prints().empty());
    EXPECT_EQ(RecordingAgent::Sends(), Texts{"Pt view:\n"});
}

TEST_F(SdkTopologyTest, PtViewListsEveryCopy)
{
    CmPtInfo three;
    three.version = 12;
    three.ptId = 7;
    three.state = 1;
    three.master = 2;
    // Each copy is a node, disk, state triple; the copy count and every triple appear in that
    // order on the partition's line.
    three.copies = {{2, 0, 0}, {3, 1, 0}, {4, 1, 65535}};
    CmPtInfo lone;
    lone.ptId = 3;
    // Inserted as 7 then 3, yet the expected view lists ptid 3 first, in ascending ptid order.
    mMirror->mPtTable = {{7, three}, {3, lone}};
    RecordingAgent::RunLine({"show", "pt", "all"});
    EXPECT_TRUE(RecordingAgent::Prints().empty());
    EXPECT_EQ(RecordingAgent::Sends(),
              Texts{"Pt view:\n"
                    "ptid 3, version 0, state 0, master 0, copynum 0\n"
                    "ptid 7, version 12, state 1, master 2, copynum 3, node 2, disk 0, state 0, node 3, disk 1, "
                    "state 0, node 4, disk 1, state 65535\n"});
}

TEST_F(SdkTopologyTest, AffinityListInReturnedOrder)
{
    CmNodeInfo local;
    local.id = CmNodeId(0, 1);
    mMirror->mLocalNodeId = local.id;
    CmPtInfo a;
    a.ptId = 4;
    a.master = 1;
    CmPtInfo b;
    b.ptId = 9;
    b.master = 1;
    CmPtInfo other;
    other.ptId = 5;
    other.master = 2;
    mMirror->mPtTable = {{4, a}, {5, other}, {9, b}};
    // The expected list comes from the mirror itself, so the test fixes only the format (a title,
    // then one line per id with a leading space), not which ids qualify.
    const std::vector<uint16_t> expected = mMirror->ListLocalAffinityPt();
    std::string text = "Local affinity pt list:\n";
    for (const uint16_t id : expected) {
        text += " " + std::to_string(id) + "\n";
    }
    EXPECT_EQ(RunForOutput({"show", "pt", "affinity"}), text);
}

TEST_F(SdkTopologyTest, NodeViewWithLocalNode)
{
    CmNodeInfo withDisks;
    withDisks.id = CmNodeId(1, 2);
    withDisks.ip = "10.0.0.2";
    withDisks.port = 7000;
    withDisks.status = 1;
    withDisks.disks = {{0, 0}, {1, -1}};
    CmNodeInfo bare;
    bare.id = CmNodeId(0, 5);
    bare.ip = "10.0.0.5";
    bare.port = 7001;
    mMirror->mNodeTable = {{withDisks.id, withDisks}, {bare.id, bare}};
    mMirror->mLocalNodeId = CmNodeId(1, 2);
    // The whole value is nodeId * 65536 + groupId: (0, 5) gives 327680 and (1, 2) gives 131073.
    // Nodes appear by ascending groupId and the local node follows last.
    EXPECT_EQ(RunForOutput({"show", "node"}),
              "Node view:\n"
              "node groupId 0, nodeId 5, whole 327680, ip 10.0.0.5, port 7001, status 0, disknum 0\n"
              "node groupId 1, nodeId 2, whole 131073, ip 10.0.0.2, port 7000, status 1, disknum 2, disk 0, "
              "status 0, disk 1, status -1\n"
              "Local Node:groupId 1, nodeId 2, whole 131073\n");
}

TEST_F(SdkTopologyTest, FlowOfAPartitionByItsLow16Bits)
{
    Ref<FlowInstance> flow = MakeRef<FlowInstance>(77);
    ASSERT_TRUE(flow);
    flow->index = 5;
    flow->offset = 4096;
    // 70000 - 65536 = 4464, so asking for 70000 finds the flow stored under 4464.
    mMirror->mFlowTable[4464] = flow;
    EXPECT_EQ(Run({"show", "flow", "70000"}),
              (Texts{"flow id: 77.\n", "flow status: 1.\n", "flow offset: 4096.\n", "flow index: 5.\n"}));
    // Any non-zero status shows as 1.
    const std::pair<uint8_t, std::string> statuses[] = {{0, "flow status: 0.\n"}, {2, "flow status: 1.\n"}};
    for (const auto& [status, expected] : statuses) {
        flow->status = status;
        EXPECT_EQ(Run({"show", "flow", "4464"})[1], expected);
    }
}

// A key mapped to null and a key never stored give the same message, with no trailing newline; a
// non-numeric id is rejected instead.
TEST_F(SdkTopologyTest, FlowMissingPrintsWithoutNewline)
{
    mMirror->mFlowTable[8] = nullptr;
    EXPECT_EQ(Run({"show", "flow", "8"}), Texts{"flow is null pt:8"});
    EXPECT_EQ(Run({"show", "flow", "9"}), Texts{"flow is null pt:9"});
    EXPECT_EQ(Run({"show", "flow", "x9"}), Texts{"Invalid input.\n"});
}

TEST_F(SdkTopologyTest, WordsOfTheViews)
{
    // Wrong word counts report how many words were given; an unknown pt subject produces no text
    // at all.
    const std::pair<std::vector<std::string>, Texts> cases[] = {
        {{"show", "pt", "other"}, {}},
        {{"show", "pt"}, {"Input parameters failed!, num:2.\n"}},
        {{"show", "node", "x"}, {"Input parameters failed!, num:3.\n"}},
        {{"show", "flow"}, {"Input parameters failed!, num:2.\n"}},
        {{"show", "view"}, {"Input parameters failed!, num:2.\n"}},
    };
    for (const auto& [words, expected] : cases) {
        RecordingAgent::RunLine(words);
        EXPECT_TRUE(RecordingAgent::Sends().empty());
        EXPECT_EQ(RecordingAgent::TakeTexts(), expected) << words.size();
    }
}

// Detaching the mirror makes every view, including flow lookups, print the same single message and
// send nothing.
TEST_F(SdkTopologyTest, WithoutAMirrorClientEveryViewSaysSo)
{
    KivClient::Instance().SetMirrorClient(nullptr);
    const Texts expected = {"No cluster view: the SDK client has no mirror client.\n"};
    for (const std::vector<std::string>& words : {std::vector<std::string>{"show", "pt", "all"},
                                                  {"show", "pt", "affinity"},
                                                  {"show", "node"},
                                                  {"show", "flow", "1"}}) {
        RecordingAgent::RunLine(words);
        EXPECT_TRUE(RecordingAgent::Sends().empty());
        EXPECT_EQ(RecordingAgent::TakeTexts(), expected) << words[1];
    }
}

}  // namespace
}  // namespace tarn::kiv::testing
