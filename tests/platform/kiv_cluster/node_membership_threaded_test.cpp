// Node ids, registration, the mirrored live table and the dropping of long
// absent nodes, against the test run's ZooKeeper server.
#include "node_membership.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "kiv_temp_dir.h"
#include "node_record.h"
#include "zk_test_server.h"

namespace tarn::kiv::cluster {
namespace {

using namespace std::chrono_literals;
using kiv::test::TempDir;
using test::OpenTestSession;
using test::WaitFor;

// The id file goes in dataDir, where empty means none. A registration waits up to 3 s for an
// existing entry, and an absent node is dropped for good after 60 s; tests lower these where they
// need to.
MembershipOptions Options(const std::string& root, const std::string& dataDir = "")
{
    MembershipOptions options;
    options.root = root;
    options.dataDir = dataDir;
    options.registerTimeout = 3s;
    options.permanentTimeout = 60s;
    return options;
}

// A record for id on the loopback address with two disks, ids 0 and 1, both with status 0.
CmNodeInfo NodeInfo(const CmNodeId& id, uint16_t port)
{
    CmNodeInfo info;
    info.id = id;
    info.ip = "127.0.0.1";
    info.port = port;
    info.disks = {{0, 0}, {1, 0}};
    return info;
}

// A node with its own data directory and session: its id, once assigned.
struct TestNode {
    // The directory outlives Stop, so a later Start on the same node reads back the id file
    // written the first time.
    TempDir dir{"kiv_node"};
    std::unique_ptr<ZkSession> session;
    std::unique_ptr<NodeMembership> membership;
    CmNodeId id;

    // Joins as a process starting on dir does; false on any failure.
    ZkResult Start(const std::string& root, std::chrono::milliseconds sessionTimeout = 4000ms)
    {
        session = OpenTestSession(sessionTimeout);
        if (session == nullptr) {
            return ZkResult::kError;
        }
        membership = std::make_unique<NodeMembership>(*session, Options(root, dir.Path()));
        // The id it finds or is given goes into id, for the Register calls that follow.
        return membership->LoadOrAssignId(id);
    }
    void Stop()
    {
        // The membership was built on *session, so it is reset first.
        membership.reset();
        session.reset();
    }
};

TEST(NodeIds, AreDistinctKeptAcrossRestartsAndNeverGuessed)
{
    const std::string root = test::TestRoot();
    TestNode a;
    TestNode b;
    ASSERT_EQ(a.Start(root), ZkResult::kOk);
    ASSERT_EQ(b.Start(root), ZkResult::kOk);
    // The first node in a fresh test root gets group 1 and a nonzero node number.
    EXPECT_EQ(a.id.groupId, 1);
    EXPECT_NE(a.id.nodeId, 0);
    EXPECT_FALSE(a.id == b.id);
    // The id file holds a single line, "node " followed by the node name and a newline.
    EXPECT_EQ(TempDir::ReadFile(a.dir.File(NodeMembership::kIdFileName)), "node " + NodeName(a.id) + "\n");

    // A restart on the same directory keeps the id.
    const CmNodeId before = a.id;
    a.Stop();
    ASSERT_EQ(a.Start(root), ZkResult::kOk);
    EXPECT_TRUE(a.id == before);

    // A damaged file is refused and left as it is, never replaced by a new id.
    for (const char* damaged : {"", "node 1.x\n", "garbage"}) {
        // Each damaged content is written over b's id file, and the restart must fail with
        // kCorrupt while leaving that content untouched.
        ASSERT_TRUE(b.dir.WriteFile(NodeMembership::kIdFileName, damaged));
        b.Stop();
        EXPECT_EQ(b.Start(root), ZkResult::kCorrupt) << damaged;
        EXPECT_EQ(TempDir::ReadFile(b.dir.File(NodeMembership::kIdFileName)), damaged);
    }

    // Without a directory to keep it in, no id is taken.
    auto session = OpenTestSession();
    ASSERT_NE(session, nullptr);
    std::string counter;
    // Reads the id counter before the refused loads, so that after can show neither of them took
    // an id.
    ASSERT_EQ(session->Get(root + "/next-node-id", counter), ZkResult::kOk);
    // An empty dataDir is an invalid argument, and a directory that does not exist is an I/O
    // error.
    const struct {
        std::string dataDir;
        ZkResult expected;
    } nowheres[] = {
        {"", ZkResult::kInvalidArgument},
        {a.dir.File("missing"), ZkResult::kIoError},
    };
    for (const auto& c : nowheres) {
        NodeMembership nowhere(*session, Options(root, c.dataDir));
        CmNodeId id;
        EXPECT_EQ(nowhere.LoadOrAssignId(id), c.expected) << c.dataDir;
    }
    std::string after;
    ASSERT_EQ(session->Get(root + "/next-node-id", after), ZkResult::kOk);
    EXPECT_EQ(after, counter);
}

TEST(NodeRegistration, ALiveIdIsRefusedToASecondSession)
{
    const std::string root = test::TestRoot();
    TestNode first;
    ASSERT_EQ(first.Start(root), ZkResult::kOk);
    ASSERT_EQ(first.membership->Register(NodeInfo(first.id, 7201)), ZkResult::kOk);
    // Registering again in the same session is harmless.
    ASSERT_EQ(first.membership->Register(NodeInfo(first.id, 7201)), ZkResult::kOk);

    auto second = OpenTestSession();
    ASSERT_NE(second, nullptr);
    MembershipOptions options = Options(root);
    // A short wait, so the refused registration returns within half a second.
    options.registerTimeout = 500ms;
    NodeMembership impostor(*second, options);
    // The first node's entry is still live under its session, so another session may not register
    // the same id.
    EXPECT_EQ(impostor.Register(NodeInfo(first.id, 7202)), ZkResult::kNodeExists);

    // A registration waiting for the entry of a process that goes succeeds.
    options.registerTimeout = 10s;
    NodeMembership successor(*second, options);
    // Runs on its own thread because it blocks until the first node's entry is gone. It is given
    // 10 s, and the first node stops after 300 ms.
    auto registered = std::async(std::launch::async, [&] { return successor.Register(NodeInfo(first.id, 7203)); });
    std::this_thread::sleep_for(300ms);
    first.Stop();
    ASSERT_EQ(registered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(registered.get(), ZkResult::kOk);

    // An id this cluster never gave out is no member.
    EXPECT_EQ(successor.Register(NodeInfo(CmNodeId(1, 60000), 7204)), ZkResult::kRemoved);
}

// The latest table a watcher received.
struct TableSeen {
    // Guards table and calls, which the membership's callback writes from another thread.
    std::mutex lock;
    NodeMembership::NodeTable table;
    int calls = 0;

    NodeMembership::TableCallback Callback()
    {
        return [this](const NodeMembership::NodeTable& now) {
            std::lock_guard<std::mutex> guard(lock);
            table = now;
            ++calls;
        };
    }
    // A port of 0 matches any port.
    bool Has(const CmNodeId& id, uint16_t port = 0)
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = table.find(id);
        return it != table.end() && (port == 0 || it->second.port == port);
    }
};

// Runs a node in a child process until it is killed: it joins under root
// with dataDir and a short session, then writes its node id to fd.
pid_t StartNodeProcess(const std::string& root, const std::string& dataDir, int fd)
{
    const pid_t pid = fork();
    if (pid != 0) {
        // The parent gets the child's pid here, or -1 if fork failed; the child goes on below and
        // never returns.
        return pid;
    }
    ZkSessionOptions options;
    options.hosts = test::ZkHost();
    // A 1 s session, so the entry goes soon after the child is killed.
    options.sessionTimeout = 1000ms;
    std::unique_ptr<ZkSession> session;
    CmNodeId id;
    if (ZkSession::Open(options, session) != ZkResult::kOk) {
        // _exit ends the child without running the atexit handlers and static destructors it
        // inherited from the test process; each stage exits with its own status.
        _exit(1);
    }
    NodeMembership membership(*session, Options(root, dataDir));
    if (membership.LoadOrAssignId(id) != ZkResult::kOk || membership.Register(NodeInfo(id, 7300)) != ZkResult::kOk) {
        _exit(2);
    }
    // Sends the 32-bit whole form of the id, which the parent reads straight into childId.whole.
    const uint32_t whole = id.whole;
    if (write(fd, &whole, sizeof(whole)) != sizeof(whole)) {
        _exit(3);
    }
    // Bounded, should the test not kill it.
    std::this_thread::sleep_for(60s);
    _exit(0);
}

TEST(NodeLiveTable, FollowsJoinsUpdatesAndAKilledNode)
{
    const std::string root = test::TestRoot();
    // Forked before this process opens any session (no client threads yet).
    TempDir childDir("kiv_node");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = StartNodeProcess(root, childDir.Path(), pipeFds[1]);
    ASSERT_GT(child, 0);
    // Closing the parent's write end lets read return end of file if the child exits before
    // writing, instead of blocking.
    close(pipeFds[1]);
    CmNodeId childId;
    // A short read, 0 at end of file, means the child stopped at one of its exits.
    const ssize_t got = read(pipeFds[0], &childId.whole, sizeof(childId.whole));
    close(pipeFds[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(childId.whole))) << "the node process did not register";

    TableSeen seen;  // outlives the membership that calls it
    TestNode watcher;
    ASSERT_EQ(watcher.Start(root), ZkResult::kOk);
    ASSERT_EQ(watcher.membership->Watch(seen.Callback()), ZkResult::kOk);
    EXPECT_TRUE(seen.Has(childId, 7300)) << "the table given at once holds the live node";

    ASSERT_EQ(watcher.membership->Register(NodeInfo(watcher.id, 7201)), ZkResult::kOk);
    ASSERT_TRUE(WaitFor([&] { return seen.Has(watcher.id, 7201); })) << "a join";
    CmNodeInfo changed = NodeInfo(watcher.id, 7201);
    // Only disk 1's status changes, so the wait below can tell the update apart from the earlier
    // join.
    changed.disks[1].status = 1;
    ASSERT_EQ(watcher.membership->Update(changed), ZkResult::kOk);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(seen.lock);
        const auto it = seen.table.find(watcher.id);
        return it != seen.table.end() && it->second.disks.size() == 2 && it->second.disks[1].status == 1;
    })) << "an update";

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Reaps the killed child. Its entry goes only once its 1 s session has timed out.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WaitFor([&] { return !seen.Has(childId); })) << "a leave after the session time-out";
    EXPECT_TRUE(seen.Has(watcher.id));

    // The killed node's restart on its directory comes back under its id.
    TestNode restarted;
    // Copies the killed node's id file into a fresh directory, so the new node loads that id
    // instead of being given a new one.
    restarted.dir.WriteFile(NodeMembership::kIdFileName, TempDir::ReadFile(childDir.File(NodeMembership::kIdFileName)));
    ASSERT_EQ(restarted.Start(root), ZkResult::kOk);
    EXPECT_TRUE(restarted.id == childId);
    ASSERT_EQ(restarted.membership->Register(NodeInfo(restarted.id, 7301)), ZkResult::kOk);
    ASSERT_TRUE(WaitFor([&] { return seen.Has(childId, 7301); })) << "a return";
}

TEST(NodeLiveTable, NoCallbackOnceTheMembershipIsGone)
{
    const std::string root = test::TestRoot();
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    TestNode node;
    ASSERT_EQ(node.Start(root), ZkResult::kOk);
    ASSERT_EQ(node.membership->Watch([&](const NodeMembership::NodeTable&) {
        // The first call is the table Watch gives at once. The second, from the node's own join
        // below, sleeps 300 ms so that the membership is destroyed while it runs.
        if (++calls == 2) {
            inside = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
        }
    }),
              ZkResult::kOk);
    ASSERT_EQ(node.membership->Register(NodeInfo(node.id, 7201)), ZkResult::kOk);
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
    // Destroyed while its callback runs: waits for it, and calls no more.
    node.membership.reset();
    // The reset returned only after the running callback finished.
    EXPECT_TRUE(finished);
    const int before = calls;
    TestNode other;
    ASSERT_EQ(other.Start(root), ZkResult::kOk);
    ASSERT_EQ(other.membership->Register(NodeInfo(other.id, 7202)), ZkResult::kOk);
    // Gives any late callback 200 ms to show up after the other node's join.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, before);
}

TEST(NodeAbsence, OnlyANodeAbsentPastTheTimeOutIsDroppedForGood)
{
    const std::string root = test::TestRoot();
    TestNode leaving;
    TestNode returning;
    ASSERT_EQ(leaving.Start(root), ZkResult::kOk);
    ASSERT_EQ(returning.Start(root), ZkResult::kOk);
    ASSERT_EQ(leaving.membership->Register(NodeInfo(leaving.id, 7201)), ZkResult::kOk);
    ASSERT_EQ(returning.membership->Register(NodeInfo(returning.id, 7202)), ZkResult::kOk);

    auto leaderSession = OpenTestSession();
    ASSERT_NE(leaderSession, nullptr);
    MembershipOptions options = Options(root);
    // A 1.5 s time-out, so the sweep drops an absent node within the test.
    options.permanentTimeout = 1500ms;
    NodeMembership leader(*leaderSession, options);
    // Only this membership sweeps; the others just join and leave.
    leader.SetSweeping(true);

    const auto left = std::chrono::steady_clock::now();
    leaving.Stop();
    returning.Stop();
    // The returning node stays away 300 ms, well inside the 1.5 s time-out.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(returning.Start(root), ZkResult::kOk);
    ASSERT_EQ(returning.membership->Register(NodeInfo(returning.id, 7202)), ZkResult::kOk);

    const std::string dropped = root + "/nodes/" + NodeName(leaving.id);
    bool exists = true;
    ASSERT_TRUE(WaitFor([&] { return leaderSession->Exists(dropped, exists) == ZkResult::kOk && !exists; }));
    // The drop happened no sooner than the time-out after the leaving node stopped.
    EXPECT_GE(std::chrono::steady_clock::now() - left, options.permanentTimeout);
    ASSERT_EQ(leaderSession->Exists(root + "/nodes/" + NodeName(returning.id), exists), ZkResult::kOk);
    EXPECT_TRUE(exists) << "a node back within the time-out stays";

    ASSERT_EQ(leaving.Start(root), ZkResult::kOk);
    // Once dropped, the node's id is no member, even though its id file still holds it.
    EXPECT_EQ(leaving.membership->Register(NodeInfo(leaving.id, 7201)), ZkResult::kRemoved);
    leader.SetSweeping(false);
}

}  // namespace
}  // namespace tarn::kiv::cluster
