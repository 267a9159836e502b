#ifndef KIV_LEADER_ELECTION_H
#define KIV_LEADER_ELECTION_H

// Leader election among the sessions that enter it, by ZooKeeper's recipe:
// each candidate creates an ephemeral sequential entry "c-NNNNNNNNNN" below
// the election's path; the one with the lowest number leads. Every other
// candidate watches only the entry just before its own, so the leader's
// departure wakes one candidate, not all of them. A candidate whose
// predecessor went lists the entries again: it leads if it is now the lowest,
// otherwise it watches its new predecessor.
//
// Leadership ends when the session expires (its entry is gone with it), or
// when the object is destroyed (its entry is deleted). While the session
// only reconnects, the entry lives on and so does the leadership; a leader
// that must not act while it may have been replaced checks the session's
// state as well.
//
// Threads: the callback runs on the session's event thread, or on the
// thread of Start for a leadership won at once. Destroying the object waits
// for a callback under way; never destroy it from its own callback. Destroy
// it before its session.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "callback_gate.h"
#include "zk_session.h"

namespace tarn::kiv::cluster {

class LeaderElection {
public:
    // leader is true when this candidate becomes the leader, false when it
    // stops being it; calls alternate, starting with true.
    using LeadershipCallback = std::function<void(bool leader)>;

    // path: the election's entry (created with its parents when missing);
    // data: what this candidate's entry holds, e.g. its node's name, for
    // others to learn who leads (LeaderData).
    LeaderElection(ZkSession& session, std::string path, std::string data, LeadershipCallback callback);
    ~LeaderElection();
    LeaderElection(const LeaderElection&) = delete;
    LeaderElection& operator=(const LeaderElection&) = delete;

    // Enters the election once; the callback may run before it returns.
    ZkResult Start();
    bool IsLeader() const;
    // The data of the leading candidate's entry; kNoNode when there is none.
    ZkResult LeaderData(std::string& data);

private:
    // Under the gate: decides whether this candidate leads, or watches its
    // predecessor.
    void Check();
    void SetLeader(bool leader);
    // The candidate entries' names, lowest number first.
    ZkResult Candidates(std::vector<std::string>& names);

    ZkSession& mSession;
    const std::string mPath;
    const std::string mData;
    const LeadershipCallback mCallback;
    std::shared_ptr<CallbackGate> mGate = std::make_shared<CallbackGate>();
    int mListener = 0;

    mutable std::mutex mLock;
    std::string mEntry;  // this candidate's entry name, empty before Start
    bool mLeader = false;
};

}  // namespace tarn::kiv::cluster

#endif
