// ZkSession against the test run's ZooKeeper server.
#include "zk_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv_logger.h"
#include "kiv_temp_dir.h"
#include "zk_test_server.h"

namespace tarn::kiv::cluster {
namespace {

using namespace std::chrono_literals;
using test::OpenTestSession;
using test::TestRoot;
using test::WaitFor;

// A loopback port nothing listens on: bound once by the kernel's choice,
// then released.
int UnusedPort()
{
    // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free loopback port,
    // and getsockname writes the chosen port back into the same address.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no loopback port";
    }
    // Closing the socket before returning leaves the port with no listener, so connections to it
    // are refused.
    close(fd);
    return ntohs(address.sin_port);
}

// Each case opens a session from a host list and checks three things: the result code, that a
// session object exists exactly when the result is kOk, and how long Open took.
TEST(ZkSessionOpen, AnswersWithinItsTimeOut)
{
    struct Case {
        std::string hosts;
        ZkResult expected;
        // This defaults to 600 ms for cases that give no time-out; only the mixed list sets its
        // own.
        std::chrono::milliseconds timeout = 600ms;
    };
    // Both addresses are worked out once and shared by the cases; the mixed list joins them.
    const std::string dead = "127.0.0.1:" + std::to_string(UnusedPort());
    const std::string live = test::ZkHost();
    const Case cases[] = {
        {dead, ZkResult::kTimeout},
        {"", ZkResult::kInvalidArgument},
        {" , ", ZkResult::kInvalidArgument},
        // The list form the configuration accepts: blanks after commas, a
        // final comma. The client may try the dead address first and waits
        // before its next try, so this one gets the time a node would.
        {dead + ", " + live + ",", ZkResult::kOk, 10s},
    };
    for (const auto& c : cases) {
        ZkSessionOptions options;
        options.hosts = c.hosts;
        options.connectTimeout = c.timeout;
        std::unique_ptr<ZkSession> session;
        const auto start = std::chrono::steady_clock::now();
        // All cases run in one test, so the host text is streamed with each failure to tell the
        // cases apart.
        EXPECT_EQ(ZkSession::Open(options, session), c.expected) << "hosts '" << c.hosts << "'";
        const auto took = std::chrono::steady_clock::now() - start;
        // Open must leave the out pointer null for every failing result and filled for kOk.
        EXPECT_EQ(session != nullptr, c.expected == ZkResult::kOk);
        // Bounded by the time-out, not by the client's endless retries.
        EXPECT_LT(took, c.timeout + 10s) << "hosts '" << c.hosts << "'";
    }
}

// Creates the process-wide logger at trace level into a temporary file, then opens a session
// against a port with no listener so that the client reports the refused connection.
TEST(ZkSessionOpen, TheClientsComplaintsGoToTheServiceLog)
{
    kiv::test::TempDir dir;
    ASSERT_NE(Logger::Create(KIV_LOG_TRACE, dir.File("service.log")), nullptr);
    ZkSessionOptions options;
    options.hosts = "127.0.0.1:" + std::to_string(UnusedPort());
    options.connectTimeout = 600ms;
    std::unique_ptr<ZkSession> session;
    EXPECT_EQ(ZkSession::Open(options, session), ZkResult::kTimeout);
    // The logger is destroyed before the file is read, so nothing more is written to it while it
    // is read.
    Logger::Destroy();
    const std::string log = kiv::test::TempDir::ReadFile(dir.File("service.log"));
    // The refused connection, in the service log's own record shape.
    EXPECT_NE(log.find("zookeeper client: "), std::string::npos) << log;
    EXPECT_NE(log.find(options.hosts), std::string::npos) << log;
}

// The credentials are taken while the first session is alive. Resetting it ends that session on
// the server, so resuming with those credentials must give kSessionExpired rather than a new
// session.
TEST(ZkSessionOpen, ResumingAGoneSessionIsRefused)
{
    auto first = OpenTestSession();
    ASSERT_NE(first, nullptr);
    ZkSessionOptions options;
    options.hosts = test::ZkHost();
    options.connectTimeout = 5s;
    options.resume = first->Credentials();
    first.reset();  // closes the session on the server
    std::unique_ptr<ZkSession> second;
    EXPECT_EQ(ZkSession::Open(options, second), ZkResult::kSessionExpired);
}

// One operation of a scripted sequence and the result it must give.
struct Step {
    // kCreatePath makes every missing entry along the path and also succeeds when the path already
    // exists, as the repeated step shows.
    enum Kind { kCreate, kEphemeral, kGet, kSet, kDelete, kCreatePath } kind;
    std::string path;  // below the test's root
    std::string data;  // written, or expected from a get
    // -1 matches any version; any other value must equal the entry's current version.
    int32_t version;   // compared by set and delete
    ZkResult expected;
};

// The steps run in order against one session and build on each other's effects, so adding or
// moving a step changes the versions and results that later steps expect.
TEST(ZkSessionEntries, OperationsGiveTheirResults)
{
    auto session = OpenTestSession();
    ASSERT_NE(session, nullptr);
    const std::string root = TestRoot();
    // Version trace for /a: it is created at 0; setting "two" with 0 gives 1; the set with the
    // stale 0 fails; setting with -1 gives 2. Deleting with 1 then fails, and deleting with 2
    // passes the version check but fails with kNotEmpty because of the child.
    const Step steps[] = {
        {Step::kCreate, "/a", "x", 0, ZkResult::kNoNode},  // root missing
        {Step::kCreatePath, "", "", 0, ZkResult::kOk},
        {Step::kCreatePath, "/deep/er", "", 0, ZkResult::kOk},
        {Step::kCreatePath, "/deep/er", "", 0, ZkResult::kOk},  // again: already there
        {Step::kCreate, "/a", "one", 0, ZkResult::kOk},
        {Step::kCreate, "/a", "two", 0, ZkResult::kNodeExists},
        {Step::kGet, "/a", "one", 0, ZkResult::kOk},
        {Step::kSet, "/a", "two", 0, ZkResult::kOk},
        {Step::kSet, "/a", "three", 0, ZkResult::kBadVersion},  // version 0 is gone
        {Step::kGet, "/a", "two", 0, ZkResult::kOk},
        {Step::kSet, "/a", "three", -1, ZkResult::kOk},
        {Step::kDelete, "/a", "", 1, ZkResult::kBadVersion},
        {Step::kCreate, "/a/child", "", 0, ZkResult::kOk},
        {Step::kDelete, "/a", "", 2, ZkResult::kNotEmpty},
        {Step::kEphemeral, "/a/child/leaf", "", 0, ZkResult::kOk},
        {Step::kEphemeral, "/eph", "", 0, ZkResult::kOk},
        {Step::kCreate, "/eph/under", "", 0, ZkResult::kError},  // ephemeral entries have no children
        {Step::kGet, "/missing", "", 0, ZkResult::kNoNode},
        {Step::kSet, "/missing", "", -1, ZkResult::kNoNode},
        {Step::kDelete, "/missing", "", -1, ZkResult::kNoNode},
        {Step::kGet, "bad path", "", 0, ZkResult::kInvalidArgument},
    };
    std::string big(300 * 1024, 'b');  // beyond the first read's buffer
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        // Paths that are empty or start with "/" go under the test's root: "/a" becomes "<root>/a"
        // and "" becomes the root itself. Anything else, such as "bad path", is passed unchanged
        // so that it reaches the invalid-argument check.
        const std::string path = s.path.empty() || s.path.starts_with("/") ? root + s.path : s.path;
        ZkResult got = ZkResult::kError;
        std::string read;
        switch (s.kind) {
            case Step::kCreate:
            case Step::kEphemeral:
                got = session->Create(path, s.data,
                                      s.kind == Step::kCreate ? ZkCreateMode::kPersistent : ZkCreateMode::kEphemeral);
                break;
            case Step::kCreatePath:
                got = session->CreatePath(path);
                break;
            case Step::kGet:
                // Data is compared only for successful gets; the step's data is ignored when a get
                // fails.
                got = session->Get(path, read);
                if (got == ZkResult::kOk) {
                    EXPECT_EQ(read, s.data) << "step " << i;
                }
                break;
            case Step::kSet:
                got = session->Set(path, s.data, s.version);
                break;
            case Step::kDelete:
                got = session->Delete(path, s.version);
                break;
        }
        EXPECT_EQ(got, s.expected) << "step " << i << " on " << s.path << ": " << ZkResultText(got);
    }

    ZkStat stat;
    std::string read;
    // Continuing the trace, this set with -1 takes /a from version 2 to 3, which the stat check
    // below expects.
    ASSERT_EQ(session->Set(root + "/a", big, -1), ZkResult::kOk);
    ASSERT_EQ(session->Get(root + "/a", read, &stat), ZkResult::kOk);
    EXPECT_EQ(read, big);
    EXPECT_EQ(stat.version, 3);
    // A persistent entry has no owning session, so ephemeralOwner is 0, while the ephemeral /eph
    // carries this session's id.
    EXPECT_EQ(stat.ephemeralOwner, 0);
    ASSERT_EQ(session->Get(root + "/eph", read, &stat), ZkResult::kOk);
    EXPECT_EQ(stat.ephemeralOwner, session->Credentials().sessionId);

    std::vector<std::string> children;
    ASSERT_EQ(session->Children(root, children), ZkResult::kOk);
    // The listing is sorted because the server's child order is not relied on. Only the root's
    // direct children appear, so /a's child is not listed.
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (std::vector<std::string>{"a", "deep", "eph"}));
}

// Creates three entries with the same "/n-" prefix, mixing persistent and ephemeral sequential
// modes. It checks that each returned name has the expected length and sorts after the previous
// one.
TEST(ZkSessionEntries, SequentialNamesAreDistinctAndRising)
{
    auto session = OpenTestSession();
    ASSERT_NE(session, nullptr);
    const std::string root = TestRoot();
    ASSERT_EQ(session->CreatePath(root), ZkResult::kOk);
    std::string previous;
    for (const auto mode : {ZkCreateMode::kPersistentSequential, ZkCreateMode::kEphemeralSequential,
                            ZkCreateMode::kPersistentSequential}) {
        std::string made;
        ASSERT_EQ(session->Create(root + "/n-", "", mode, &made), ZkResult::kOk);
        // The returned name is the root, plus "/n-" (3 characters), plus ZooKeeper's 10-digit
        // zero-padded counter. The fixed width makes string order follow the counter.
        EXPECT_EQ(made.size(), root.size() + 3 + 10) << made;
        // previous starts empty, so the first name is greater trivially; the two modes share the
        // parent's counter.
        EXPECT_GT(made, previous);
        previous = made;
    }
}

// What a watch saw.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<ZkEventType, std::string>> events;

    ZkSession::WatchCallback Callback()
    {
        // The lambda captures this, so the Seen must outlive any watch registered with it.
        return [this](ZkEventType type, const std::string& path) {
            std::lock_guard<std::mutex> guard(lock);
            events.emplace_back(type, path);
        };
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }
};

// A session under test and another one that changes what it watches, with
// the test's root entry made.
class TwoSessions : public ::testing::Test {
protected:
    // Two separate sessions let changes come from a client other than the watcher. A failing
    // assert here stops the test before its body runs.
    void SetUp() override
    {
        session = OpenTestSession();
        other = OpenTestSession();
        ASSERT_NE(session, nullptr);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(session->CreatePath(root), ZkResult::kOk);
    }

    // This is initialised when the fixture is constructed, before SetUp runs, so SetUp can already
    // create the entry.
    const std::string root = TestRoot();
    std::unique_ptr<ZkSession> session;
    std::unique_ptr<ZkSession> other;
};

using ZkSessionWatches = TwoSessions;

// Each case registers a watch through the session under test, makes one change through the other
// session, and waits for a callback. It then checks that exactly one event arrived, with the
// expected type and path.
TEST_F(ZkSessionWatches, FireOnceOnTheirEntrysChange)
{
    ASSERT_EQ(session->CreatePath(root + "/data"), ZkResult::kOk);

    struct Case {
        const char* name;
        std::function<ZkResult(ZkSession::WatchCallback)> watch;  // sets the watch
        std::function<ZkResult()> change;                         // made by another session
        ZkEventType expected;
        std::string path;
    };
    // These receive the outputs of the watching calls and are shared by all cases; their values
    // are not checked.
    std::string data;
    bool exists = false;
    std::vector<std::string> names;
    // The last two cases depend on their order: the creation case makes /later, and the deletion
    // case removes it. Exists on a missing entry still returns kOk and leaves a watch for its
    // creation.
    const Case cases[] = {
        {"data changed", [&](auto w) { return session->Get(root + "/data", data, nullptr, w); },
         [&] { return other->Set(root + "/data", "new", -1); }, ZkEventType::kChanged, root + "/data"},
        {"child added", [&](auto w) { return session->Children(root, names, w); },
         [&] { return other->Create(root + "/kid", "", ZkCreateMode::kEphemeral); }, ZkEventType::kChildren, root},
        {"missing entry created", [&](auto w) { return session->Exists(root + "/later", exists, w); },
         [&] { return other->Create(root + "/later", "", ZkCreateMode::kPersistent); }, ZkEventType::kCreated,
         root + "/later"},
        {"entry deleted", [&](auto w) { return session->Exists(root + "/later", exists, w); },
         [&] { return other->Delete(root + "/later"); }, ZkEventType::kDeleted, root + "/later"},
    };
    for (const auto& c : cases) {
        Seen seen;
        // seen is local to the iteration, so each case starts with an empty event list.
        ASSERT_EQ(c.watch(seen.Callback()), ZkResult::kOk) << c.name;
        ASSERT_EQ(c.change(), ZkResult::kOk) << c.name;
        ASSERT_TRUE(WaitFor([&] { return seen.Count() > 0; })) << c.name;
        // One-shot: a second change of the same kind is not reported.
        if (c.expected == ZkEventType::kChanged) {
            // Only the data case gets this second change; the other cases rely on the round trip
            // alone.
            ASSERT_EQ(other->Set(root + "/data", "newer", -1), ZkResult::kOk);
        }
        // A round trip on the watching session lets a wrongly kept watch fire first.
        ASSERT_EQ(session->Exists(root, exists), ZkResult::kOk);
        // The lock is held during the checks, so the callback thread cannot append while they run.
        std::lock_guard<std::mutex> guard(seen.lock);
        ASSERT_EQ(seen.events.size(), 1u) << c.name;
        EXPECT_EQ(seen.events[0].first, c.expected) << c.name;
        EXPECT_EQ(seen.events[0].second, c.path) << c.name;
    }
}

// Uses a 1000 ms session time-out so the expiry is seen quickly. It registers a pending data watch
// and a state listener, then expires the session from outside.
TEST(ZkSessionExpiry, TellsListenersAndRemovesEphemeralEntries)
{
    auto session = OpenTestSession(1000ms);
    auto observer = OpenTestSession();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(observer, nullptr);
    const std::string root = TestRoot();
    ASSERT_EQ(session->CreatePath(root), ZkResult::kOk);
    ASSERT_EQ(session->Create(root + "/mine", "", ZkCreateMode::kEphemeral), ZkResult::kOk);
    Seen pendingWatch;
    std::string data;
    // This data watch on the root stays pending; the end of the test checks that expiry drops it
    // rather than firing it.
    ASSERT_EQ(session->Get(root, data, nullptr, pendingWatch.Callback()), ZkResult::kOk);

    std::mutex lock;
    std::vector<ZkSessionState> states;
    // The listener appends from the client's thread, so states is guarded by its own mutex.
    session->AddStateListener([&](ZkSessionState state) {
        std::lock_guard<std::mutex> guard(lock);
        states.push_back(state);
    });
    test::ExpireFromOutside(*session);

    ASSERT_TRUE(WaitFor([&] { return session->State() == ZkSessionState::kExpired; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_FALSE(states.empty());
        // Only the last reported state is checked; any states reported before it are not.
        EXPECT_EQ(states.back(), ZkSessionState::kExpired);
    }
    bool exists = true;
    // The observer is a separate live session and sees the server's view: the ephemeral entry went
    // with the expired session.
    ASSERT_EQ(observer->Exists(root + "/mine", exists), ZkResult::kOk);
    EXPECT_FALSE(exists);
    // Operations on the expired session report kSessionExpired rather than creating anything.
    EXPECT_EQ(session->Create(root + "/again", "", ZkCreateMode::kEphemeral), ZkResult::kSessionExpired);
    // The watch set before the expiry never fires, even when its entry changes.
    ASSERT_EQ(observer->Set(root, "changed", -1), ZkResult::kOk);
    // The observer's Exists adds one more round trip after the change before the count is read.
    ASSERT_EQ(observer->Exists(root, exists), ZkResult::kOk);
    EXPECT_EQ(pendingWatch.Count(), 0u);
}

using ZkSessionLifetime = TwoSessions;

// A watch callback runs for a while and calls back into its own session; destroying the session
// during that callback must wait for it to finish.
TEST_F(ZkSessionLifetime, DestructionWaitsForACallbackUnderWay)
{
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::string data;
    // The callback also calls into its own session, as a mirror does when it
    // reads again; the destruction must neither deadlock nor free it early.
    ZkSession* raw = session.get();
    // The callback uses raw because session.reset() sets session to null before deleting the
    // object, so session->Get inside the callback would dereference null.
    ASSERT_EQ(session->Get(root, data, nullptr,
                           [&](ZkEventType, const std::string&) {
                               entered = true;
                               // The sleep keeps the callback running while the test thread
                               // reaches session.reset().
                               std::this_thread::sleep_for(300ms);
                               std::string again;
                               raw->Get(root, again);
                               finished = true;
                           }),
              ZkResult::kOk);
    ASSERT_EQ(other->Set(root, "go", -1), ZkResult::kOk);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    // reset is called only after the callback has started, so the destructor always meets a
    // callback under way.
    session.reset();
    // finished is read right after reset returns, and it is true only if destruction waited for
    // the whole callback, including its Get.
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tarn::kiv::cluster
