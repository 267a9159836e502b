// Leader election among sessions of the test run's ZooKeeper server.
#include "leader_election.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "zk_test_server.h"

namespace tarn::kiv::cluster {
namespace {

using namespace std::chrono_literals;
using test::OpenTestSession;
using test::WaitFor;

// A candidate: its session, its election and what its callback said.
struct Candidate {
    std::unique_ptr<ZkSession> session;
    std::unique_ptr<LeaderElection> election;
    // Guards calls, which the election's callback appends to from its own thread while the test
    // reads it through Calls.
    std::mutex lock;
    std::vector<bool> calls;

    Candidate(const std::string& path, const std::string& name)
    {
        session = OpenTestSession(1000ms);
        // With no session the election stays null, which each test checks before calling Start.
        if (session == nullptr) {
            return;
        }
        // Records each change of leadership in order, true on gaining it and false on losing it.
        election = std::make_unique<LeaderElection>(*session, path, name, [this](bool leader) {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(leader);
        });
    }
    ~Candidate()
    {
        // The election was built on *session, so it is reset first, while that session still
        // exists.
        election.reset();
        session.reset();
    }
    std::vector<bool> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy taken under the lock, so the test can compare it while callbacks may
        // still arrive.
        return calls;
    }
};

// The ways the first leader leaves: its session expired from outside while still open, only its
// election destroyed, or its election and then its session destroyed.
enum class Departure { kSessionExpires, kElectionDestroyed, kSessionClosed };

TEST(LeaderElection, OneLeadsAndTheNextTakesOverWhenItGoes)
{
    const std::string path = test::TestRoot() + "/leader";
    // Each departure gets fresh candidates on the same path; the vector, and with it the previous
    // candidates, is destroyed at the end of each pass.
    for (const auto departure :
         {Departure::kSessionExpires, Departure::kElectionDestroyed, Departure::kSessionClosed}) {
        SCOPED_TRACE(static_cast<int>(departure));
        std::vector<std::unique_ptr<Candidate>> candidates;
        for (const char* name : {"1.1", "1.2", "1.3"}) {
            candidates.push_back(std::make_unique<Candidate>(path, name));
            ASSERT_NE(candidates.back()->election, nullptr);
            // Candidates start in name order, and the one started first, 1.1, is expected to lead.
            ASSERT_EQ(candidates.back()->election->Start(), ZkResult::kOk);
        }
        Candidate& first = *candidates[0];
        Candidate& second = *candidates[1];
        Candidate& third = *candidates[2];
        ASSERT_TRUE(WaitFor([&] { return first.election->IsLeader(); }));
        EXPECT_FALSE(second.election->IsLeader());
        EXPECT_FALSE(third.election->IsLeader());
        std::string leader;
        // A candidate that does not lead can still read the leader's data, which is the name it
        // joined with.
        ASSERT_EQ(third.election->LeaderData(leader), ZkResult::kOk);
        EXPECT_EQ(leader, "1.1");

        switch (departure) {
            case Departure::kSessionExpires:
                test::ExpireFromOutside(*first.session);
                ASSERT_TRUE(WaitFor([&] { return !first.election->IsLeader(); }));
                // Only this departure keeps the first election alive, so only here can its
                // callback be checked: it saw the gain and then the loss.
                EXPECT_EQ(first.Calls(), (std::vector<bool>{true, false}));
                break;
            case Departure::kElectionDestroyed:
                first.election.reset();
                break;
            case Departure::kSessionClosed:
                first.election.reset();
                first.session.reset();
                break;
        }
        ASSERT_TRUE(WaitFor([&] { return second.election->IsLeader(); }));
        // The successor's callback fired once, and the third candidate's never: one leader leaving
        // wakes only the candidate next in line.
        EXPECT_EQ(second.Calls(), (std::vector<bool>{true}));
        EXPECT_FALSE(third.election->IsLeader());
        EXPECT_TRUE(third.Calls().empty());
        ASSERT_EQ(third.election->LeaderData(leader), ZkResult::kOk);
        EXPECT_EQ(leader, "1.2");
    }
}

TEST(LeaderElection, AMiddleCandidateLeavingChangesNoLeader)
{
    const std::string path = test::TestRoot() + "/leader";
    Candidate first(path, "1.1");
    Candidate second(path, "1.2");
    Candidate third(path, "1.3");
    for (Candidate* c : {&first, &second, &third}) {
        ASSERT_NE(c->election, nullptr);
        ASSERT_EQ(c->election->Start(), ZkResult::kOk);
    }
    ASSERT_TRUE(WaitFor([&] { return first.election->IsLeader(); }));
    // The third now watches the first; the first leaving makes it the leader.
    second.election.reset();
    std::string leader;
    ASSERT_EQ(third.election->LeaderData(leader), ZkResult::kOk);
    // Removing the middle candidate leaves the leader's data unchanged.
    EXPECT_EQ(leader, "1.1");
    EXPECT_FALSE(third.election->IsLeader());
    first.election.reset();
    ASSERT_TRUE(WaitFor([&] { return third.election->IsLeader(); }));
    // The first candidate was destroyed while leading, and its callback saw no loss after that.
    EXPECT_EQ(first.Calls(), (std::vector<bool>{true}));
    EXPECT_TRUE(second.Calls().empty());
}

}  // namespace
}  // namespace tarn::kiv::cluster
