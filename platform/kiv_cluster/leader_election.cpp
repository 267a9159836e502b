/*
 * Elects one leader among candidates that each create an ephemeral sequential child under mPath;
 * the candidate whose child sorts first leads. Every other candidate watches only the child just
 * ahead of its own and checks again when that child is deleted. Start creates the entry and the
 * session-state listener. Check decides, and SetLeader reports each change once. Every callback
 * runs through the shared CallbackGate, whose mutex serialises the checks and lets the destructor
 * stop them first.
 */
#include "leader_election.h"

#include <algorithm>

#include "kiv_logger.h"

namespace tarn::kiv::cluster {

namespace {

constexpr const char* kPrefix = "c-";
// Bounds the re-listing when predecessors keep vanishing under a check.
constexpr int kMaxCheckRounds = 1000;

}  // namespace

LeaderElection::LeaderElection(ZkSession& session, std::string path, std::string data, LeadershipCallback callback)
    : mSession(session), mPath(std::move(path)), mData(std::move(data)), mCallback(std::move(callback))
{
}

LeaderElection::~LeaderElection()
{
    // Closing first waits for a callback under way and turns later ones into no-ops, so nothing
    // touches this object during the rest of teardown.
    mGate->Close();
    if (mListener != 0) {
        mSession.RemoveStateListener(mListener);
    }
    std::string entry;
    {
        std::lock_guard<std::mutex> lock(mLock);
        entry = mEntry;
    }
    // An empty entry means Start never succeeded.
    if (!entry.empty()) {
        // Best effort: after an expiry the entry is gone already.
        mSession.Delete(mPath + "/" + entry);
    }
}

ZkResult LeaderElection::Start()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        // A second Start on an election that has an entry is refused.
        if (!mEntry.empty()) {
            return ZkResult::kInvalidArgument;
        }
    }
    ZkResult result = mSession.CreatePath(mPath);
    std::string made;
    if (result == ZkResult::kOk) {
        // The created name is the prefix plus a sequence number, and made receives the full path.
        result = mSession.Create(mPath + "/" + kPrefix, mData, ZkCreateMode::kEphemeralSequential, &made);
    }
    if (result != ZkResult::kOk) {
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Only the last path component is kept, for example "/e/c-0000000007" gives
        // "c-0000000007", matching the names Children returns.
        mEntry = made.substr(made.rfind('/') + 1);
    }
    // The listener holds its own copy of the gate pointer, so the gate outlives this object.
    // Expiry drops leadership.
    mListener = mSession.AddStateListener([this, gate = mGate](ZkSessionState state) {
        gate->Run([this, state] {
            if (state == ZkSessionState::kExpired) {
                SetLeader(false);
            } else if (state == ZkSessionState::kConnected) {
                // A check cut short by the lost connection is done again.
                Check();
            }
        });
    });
    // The first check takes the gate lock like every callback, so it never overlaps a
    // watch-triggered Check.
    mGate->Run([this] { Check(); });
    return ZkResult::kOk;
}

bool LeaderElection::IsLeader() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mLeader;
}

ZkResult LeaderElection::Candidates(std::vector<std::string>& names)
{
    std::vector<std::string> children;
    const ZkResult result = mSession.Children(mPath, children);
    if (result != ZkResult::kOk) {
        return result;
    }
    names.clear();
    for (auto& child : children) {
        // Children without the prefix are ignored.
        if (child.starts_with(kPrefix)) {
            names.push_back(std::move(child));
        }
    }
    // The same prefix and ten digits each: the text order is the number order.
    std::sort(names.begin(), names.end());
    return ZkResult::kOk;
}

ZkResult LeaderElection::LeaderData(std::string& data)
{
    for (int round = 0; round < kMaxCheckRounds; ++round) {
        std::vector<std::string> names;
        ZkResult result = Candidates(names);
        // An empty candidate list becomes kNoNode, and a listing error passes through unchanged.
        if (result != ZkResult::kOk || names.empty()) {
            return result == ZkResult::kOk ? ZkResult::kNoNode : result;
        }
        result = mSession.Get(mPath + "/" + names.front(), data);
        // kNoNode means the first candidate vanished after the listing, so the list is fetched
        // again; any other result, success included, is returned.
        if (result != ZkResult::kNoNode) {
            return result;
        }
    }
    return ZkResult::kNoNode;
}

void LeaderElection::Check()
{
    std::string entry;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The entry is copied under mLock and the lock released, because SetLeader takes mLock
        // itself.
        entry = mEntry;
    }
    for (int round = 0; round < kMaxCheckRounds; ++round) {
        std::vector<std::string> names;
        const ZkResult result = Candidates(names);
        if (result != ZkResult::kOk) {
            KIV_LOG_WARN_MSG("cannot list the candidates of " << mPath << ": " << ZkResultText(result));
            return;
        }
        // For example, with names c-01, c-03, c-07 and entry c-07, the candidate leads only if it
        // is first; otherwise it watches c-03.
        const auto mine = std::find(names.begin(), names.end(), entry);
        if (mine == names.end()) {
            // The entry went with the session.
            SetLeader(false);
            return;
        }
        if (mine == names.begin()) {
            SetLeader(true);
            return;
        }
        bool exists = false;
        // Watching only the predecessor means each deletion wakes a single candidate; the watch
        // rechecks on deletion only.
        const ZkResult watched = mSession.Exists(mPath + "/" + *(mine - 1), exists,
                                                 [this, gate = mGate](ZkEventType type, const std::string&) {
                                                     if (type == ZkEventType::kDeleted) {
                                                         gate->Run([this] { Check(); });
                                                     }
                                                 });
        // If the predecessor exists, the watch will trigger the next check; on an error this check
        // stops.
        if (watched != ZkResult::kOk || exists) {
            return;
        }
        // The predecessor went between the listing and the watch: list again.
    }
}

void LeaderElection::SetLeader(bool leader)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Only an actual change reaches the log and the callback.
        if (mLeader == leader) {
            return;
        }
        mLeader = leader;
    }
    KIV_LOG_INFO_MSG((leader ? "leading " : "no longer leading ") << mPath);
    // The callback runs after mLock is released, so it may call IsLeader.
    mCallback(leader);
}

}  // namespace tarn::kiv::cluster
