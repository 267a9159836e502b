/*
 * Keeps this node's membership in ZooKeeper. LoadOrAssignId reads the node id from the data
 * directory, or takes a new one from a counter by compare-and-set. Register and Update write the
 * node's record to its persistent entry and its ephemeral live entry. Watch and SetSweeping mirror
 * the live entries into a table by re-arming one watch on the live list and one on each entry; the
 * watches' work runs through mGate and under mMirrorLock. Each publish also flags a change to the
 * sweeper thread, which deletes the records of nodes absent longer than permanentTimeout.
 */
#include "node_membership.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "kiv_file_util.h"
#include "kiv_logger.h"
#include "node_record.h"

namespace tarn::kiv::cluster {

namespace {

// Bounds the rounds of TakeNextId and of CreateLiveEntry; a run that uses them all gives up with
// kBadVersion or kNodeExists.
constexpr int kMaxCasRounds = 100;

}  // namespace

NodeMembership::NodeMembership(ZkSession& session, MembershipOptions options)
    : mSession(session), mOptions(std::move(options))
{
}

NodeMembership::~NodeMembership()
{
    // The sweeper thread uses the session and this object, so it is joined before the gate closes
    // and the members go.
    StopSweeper();
    mGate->Close();
}

std::string NodeMembership::LivePath(const CmNodeId& id) const
{
    return mOptions.root + "/live/" + NodeName(id);
}

std::string NodeMembership::RecordPath(const CmNodeId& id) const
{
    return mOptions.root + "/nodes/" + NodeName(id);
}

ZkResult NodeMembership::LoadOrAssignId(CmNodeId& id)
{
    if (mOptions.dataDir.empty()) {
        return ZkResult::kInvalidArgument;
    }
    const std::string path = mOptions.dataDir + "/" + kIdFileName;
    // Only a missing file (ENOENT) leads to a new id; any other failure of access falls through to
    // the read, which then reports kIoError.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        // An id taken for a file that cannot be written would be lost.
        if (access(mOptions.dataDir.c_str(), W_OK | X_OK) != 0) {
            KIV_LOG_ERROR_MSG("the data directory " << mOptions.dataDir << " cannot hold the node id file");
            return ZkResult::kIoError;
        }
        return AssignId(id);
    }
    std::string text;
    if (!FileUtil::ReadWholeFile(path, text)) {
        KIV_LOG_ERROR_MSG("cannot read the node id file " << path);
        return ZkResult::kIoError;
    }
    // An id that parses but has no record in this cluster is accepted here; Register refuses it
    // later with kRemoved.
    if (!DecodeNodeIdFile(text, id)) {
        KIV_LOG_ERROR_MSG("the node id file " << path << " is damaged; it must hold one line \"node GROUP.NODE\"");
        return ZkResult::kCorrupt;
    }
    return ZkResult::kOk;
}

ZkResult NodeMembership::AssignId(CmNodeId& id)
{
    // Both parents are made here, so the record created below and the later live entries have
    // their parent entry.
    ZkResult result = mSession.CreatePath(mOptions.root + "/nodes");
    if (result == ZkResult::kOk) {
        result = mSession.CreatePath(mOptions.root + "/live");
    }
    uint16_t node = 0;
    if (result == ZkResult::kOk) {
        result = TakeNextId(node);
    }
    if (result != ZkResult::kOk) {
        return result;
    }
    // The new id joins the configured group: group 1 with counter value 7 gives "1.7".
    const CmNodeId assigned(mOptions.group, node);
    // The record first: an id with a file but no record would be refused.
    result = mSession.Create(RecordPath(assigned), "", ZkCreateMode::kPersistent);
    if (result != ZkResult::kOk) {
        return result;
    }
    const std::string path = mOptions.dataDir + "/" + kIdFileName;
    if (!FileUtil::WriteFileAtomically(path, EncodeNodeIdFile(assigned), 0644)) {
        KIV_LOG_ERROR_MSG("cannot write the node id file " << path);
        return ZkResult::kIoError;
    }
    KIV_LOG_INFO_MSG("this node was given the id " << NodeName(assigned));
    // The id is handed out only after its file is written, so a caller never holds an id that is
    // not kept on disk.
    id = assigned;
    return ZkResult::kOk;
}

ZkResult NodeMembership::TakeNextId(uint16_t& node)
{
    const std::string counter = mOptions.root + "/next-node-id";
    // Each round reads the counter with its version and sets it one higher at that version;
    // kBadVersion means another node took that number meanwhile, so the round repeats on the fresh
    // value. Reading "7" at version 3 writes "8" at version 3 and yields node 7.
    for (int round = 0; round < kMaxCasRounds; ++round) {
        std::string text;
        ZkStat stat;
        ZkResult result = mSession.Get(counter, text, &stat);
        if (result == ZkResult::kNoNode) {
            // The counter is made lazily with "1"; kNodeExists means another node made it first,
            // and either way the next round reads it.
            result = mSession.Create(counter, "1", ZkCreateMode::kPersistent);
            if (result != ZkResult::kOk && result != ZkResult::kNodeExists) {
                return result;
            }
            continue;
        }
        if (result != ZkResult::kOk) {
            return result;
        }
        uint64_t next = 0;
        // Parsing up to UINT32_MAX tells a counter that ran past the last id (kError below) from
        // text that is no number (kCorrupt); 0 is refused because a node name never has node 0.
        if (!ParseDecimal(text, UINT32_MAX, next) || next == 0) {
            KIV_LOG_ERROR_MSG("the node id counter " << counter << " holds '" << text << "', not a node id");
            return ZkResult::kCorrupt;
        }
        // A counter at 65536 means ids 1 to 65535 are all taken.
        if (next > UINT16_MAX) {
            KIV_LOG_ERROR_MSG("every node id has been given out");
            return ZkResult::kError;
        }
        result = mSession.Set(counter, std::to_string(next + 1), stat.version);
        if (result == ZkResult::kOk) {
            node = static_cast<uint16_t>(next);
            return ZkResult::kOk;
        }
        if (result != ZkResult::kBadVersion) {
            return result;
        }
    }
    return ZkResult::kBadVersion;
}

ZkResult NodeMembership::Register(const CmNodeInfo& info)
{
    const std::string record = EncodeNodeInfo(info);
    // The record is written first: kNoNode means it was deleted by the sweeper or never existed,
    // and then no live entry is made, so a dropped id never goes live. This rewrite also changes
    // the record's version, which the sweeper's versioned delete relies on.
    ZkResult result = mSession.Set(RecordPath(info.id), record, -1);
    if (result == ZkResult::kNoNode) {
        KIV_LOG_ERROR_MSG("node " << NodeName(info.id) << " is not a node of this cluster (any more)");
        return ZkResult::kRemoved;
    }
    if (result != ZkResult::kOk) {
        return result;
    }
    return CreateLiveEntry(LivePath(info.id), record);
}

ZkResult NodeMembership::CreateLiveEntry(const std::string& path, const std::string& record)
{
    // One deadline covers all rounds, so waiting for several entries that come and go adds up to
    // at most registerTimeout.
    const auto deadline = std::chrono::steady_clock::now() + mOptions.registerTimeout;
    // Wakes the wait below when the entry in the way goes.
    auto wake = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    for (int round = 0; round < kMaxCasRounds; ++round) {
        ZkResult result = mSession.Create(path, record, ZkCreateMode::kEphemeral);
        if (result != ZkResult::kNodeExists) {
            return result;
        }
        std::string held;
        ZkStat stat;
        result = mSession.Get(path, held, &stat);
        // An entry owned by this session, e.g. from an earlier Register, only gets its data
        // replaced. A failed Get, e.g. because the entry just went, falls through to Exists.
        if (result == ZkResult::kOk && stat.ephemeralOwner == mSession.Credentials().sessionId) {
            return mSession.Set(path, record, -1);
        }
        bool exists = false;
        // The lock is taken before the watch is set, so a callback firing before wait_until blocks
        // on the mutex until the wait releases it, and its notify is not lost.
        std::unique_lock<std::mutex> lock(wake->first);
        result = mSession.Exists(path, exists, [wake](ZkEventType, const std::string&) {
            std::lock_guard<std::mutex> guard(wake->first);
            wake->second.notify_all();
        });
        if (result != ZkResult::kOk) {
            return result;
        }
        // If the entry is already gone, or the wait is woken, the next round tries the create
        // again; only the deadline ends the loop with kNodeExists.
        if (exists && wake->second.wait_until(lock, deadline) == std::cv_status::timeout) {
            KIV_LOG_ERROR_MSG("another live process holds " << path);
            return ZkResult::kNodeExists;
        }
    }
    return ZkResult::kNodeExists;
}

ZkResult NodeMembership::Update(const CmNodeInfo& info)
{
    const std::string record = EncodeNodeInfo(info);
    // The live entry is written first: for a node that has none, Set fails and the persistent
    // record is left as it was.
    const ZkResult result = mSession.Set(LivePath(info.id), record, -1);
    if (result != ZkResult::kOk) {
        return result;
    }
    return mSession.Set(RecordPath(info.id), record, -1);
}

ZkResult NodeMembership::Watch(TableCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(mMirrorLock);
        // The callback is swapped under mMirrorLock, so a publish under way finishes with the old
        // one.
        mCallback = std::move(callback);
    }
    return StartMirror();
}

ZkResult NodeMembership::StartMirror()
{
    std::lock_guard<std::mutex> lock(mMirrorLock);
    // When the mirror already runs, the current table is published at once, so a new callback gets
    // it before Watch returns.
    if (mMirroring) {
        Publish();
        return ZkResult::kOk;
    }
    // Made if missing, so the list can be read and watched before any node has registered.
    const ZkResult result = mSession.CreatePath(mOptions.root + "/live");
    if (result != ZkResult::kOk) {
        return result;
    }
    mMirroring = true;
    RefreshChildren();
    return ZkResult::kOk;
}

// Under mMirrorLock. Lists the live entries again (watching the list unless
// a watch of it is pending), reads the new ones (watching each) and
// publishes the table.
void NodeMembership::RefreshChildren()
{
    std::vector<std::string> names;
    ZkSession::WatchCallback watch;
    // A pending list watch will fire anyway; arming a second one would make one change refresh
    // twice.
    if (!mListWatched) {
        watch = [this, gate = mGate](ZkEventType, const std::string&) {
            gate->Run([this] {
                std::lock_guard<std::mutex> lock(mMirrorLock);
                mListWatched = false;
                RefreshChildren();
            });
        };
    }
    const ZkResult result = mSession.Children(mOptions.root + "/live", names, std::move(watch));
    // mListWatched stays false here, so the next refresh tries to arm the list watch again.
    if (result != ZkResult::kOk) {
        // The session is gone (or going): its owner learns it from the session.
        KIV_LOG_WARN_MSG("cannot list the live nodes: " << ZkResultText(result));
        return;
    }
    mListWatched = true;
    std::map<std::string, std::optional<CmNodeInfo>> live;
    std::vector<std::string> fresh;
    // Known entries keep their record and their pending data watch, and only new names are read,
    // which keeps one data watch per entry; names no longer listed drop out when mLive is
    // replaced.
    for (const auto& name : names) {
        const auto known = mLive.find(name);
        if (known != mLive.end()) {
            live.emplace(name, std::move(known->second));
        } else {
            live.emplace(name, std::nullopt);
            fresh.push_back(name);
        }
    }
    mLive = std::move(live);
    for (const auto& name : fresh) {
        RefreshRecord(name);
    }
    Publish();
}

// Under mMirrorLock. Reads one live entry again, watching it: every entry in
// mLive has one data watch pending.
void NodeMembership::RefreshRecord(const std::string& name)
{
    std::string text;
    const std::string path = mOptions.root + "/live/" + name;
    const ZkResult result = mSession.Get(path, text, nullptr,
                                         [this, gate = mGate, name](ZkEventType type, const std::string&) {
                                             gate->Run([this, type, &name] {
                                                 std::lock_guard<std::mutex> lock(mMirrorLock);
                                                 // A watch for an entry already erased, e.g. by a
                                                 // list refresh, does nothing.
                                                 if (!mLive.contains(name)) {
                                                     return;
                                                 }
                                                 if (type == ZkEventType::kChanged) {
                                                     RefreshRecord(name);
                                                     Publish();
                                                     return;
                                                 }
                                                 // Gone, and perhaps back already under the same name (a
                                                 // node that restarted): the list tells, and a name that is
                                                 // there again is read afresh.
                                                 mLive.erase(name);
                                                 RefreshChildren();
                                             });
                                         });
    CmNodeInfo info;
    CmNodeId named;
    // The entry went between the list and this read, so it leaves the table; a later list refresh
    // reads it again if it is back.
    if (result != ZkResult::kOk) {
        mLive.erase(name);
    } else if (!ParseNodeName(name, named) || !DecodeNodeInfo(text, info) || !(info.id == named)) {
        KIV_LOG_WARN_MSG("the live entry " << path << " does not hold a node record; left out");
        mLive[name] = std::nullopt;
    } else {
        mLive[name] = std::move(info);
    }
}

// Under mMirrorLock.
void NodeMembership::Publish()
{
    {
        std::lock_guard<std::mutex> lock(mSweepLock);
        // Flags the sweeper on every publish, so a departure starts its absence count at the next
        // pass rather than at the next due time.
        mLiveChanged = true;
    }
    mSweepWake.notify_all();
    if (!mCallback) {
        return;
    }
    NodeTable table;
    // Entries whose record did not parse are empty and are left out of the table.
    for (const auto& [name, info] : mLive) {
        if (info) {
            table.emplace(info->id, *info);
        }
    }
    mCallback(table);
}

void NodeMembership::SetSweeping(bool on)
{
    if (!on) {
        StopSweeper();
        return;
    }
    // A sweeper already running makes a second call with true do nothing.
    if (mSweeper.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mSweepLock);
        mSweepStop = false;
        mLiveChanged = true;
    }
    // Each sweeper run counts absence afresh: a node absent at the start is timed from the first
    // pass, not from when its entry went.
    mAbsentSince.clear();
    mSweeper = std::thread([this] { SweepLoop(); });
    // The mirror's publishes are what flag changes to the sweeper, so it is started here even when
    // no Watch callback is set.
    StartMirror();
}

void NodeMembership::StopSweeper()
{
    {
        std::lock_guard<std::mutex> lock(mSweepLock);
        // With no thread running only the flag is set, so the destructor and SetSweeping(false)
        // can both call this; SetSweeping(true) clears it again.
        mSweepStop = true;
    }
    mSweepWake.notify_all();
    if (mSweeper.joinable()) {
        mSweeper.join();
    }
}

void NodeMembership::SweepLoop()
{
    // Between passes: the next due time, or a change of the live table; at
    // least every permanentTimeout so that failed reads are tried again.
    auto due = std::chrono::steady_clock::now();
    // The lock is held while waiting and released around SweepOnce, so Publish, which takes it
    // under mMirrorLock, is not held up by a pass's ZooKeeper calls.
    std::unique_lock<std::mutex> lock(mSweepLock);
    while (!mSweepStop) {
        mSweepWake.wait_until(lock, due, [this] { return mSweepStop || mLiveChanged; });
        if (mSweepStop) {
            return;
        }
        mLiveChanged = false;
        lock.unlock();
        const auto next = SweepOnce();
        lock.lock();
        // With no absent node to time, or after a failed listing, the next pass comes after
        // permanentTimeout unless a change flag comes first.
        due = next.value_or(std::chrono::steady_clock::now() + mOptions.permanentTimeout);
    }
}

std::optional<std::chrono::steady_clock::time_point> NodeMembership::SweepOnce()
{
    std::vector<std::string> recorded;
    std::vector<std::string> live;
    // Both lists are read without watches; a failed read skips the pass and leaves mAbsentSince as
    // it was.
    if (mSession.Children(mOptions.root + "/nodes", recorded) != ZkResult::kOk ||
        mSession.Children(mOptions.root + "/live", live) != ZkResult::kOk) {
        return std::nullopt;
    }
    const std::set<std::string> liveNames(live.begin(), live.end());
    const auto now = std::chrono::steady_clock::now();
    std::map<uint32_t, std::chrono::steady_clock::time_point> absent;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& name : recorded) {
        CmNodeId id;
        // Names that do not parse are never dropped. A live node is not copied into absent, so one
        // that returns and goes again is timed from scratch.
        if (!ParseNodeName(name, id) || liveNames.contains(name)) {
            continue;
        }
        const auto seen = mAbsentSince.find(id.whole);
        const auto since = seen == mAbsentSince.end() ? now : seen->second;
        const auto dropAt = since + mOptions.permanentTimeout;
        // A node first seen absent at 10 s with a 60 s timeout has dropAt at 70 s; passes before
        // then keep it in absent and make next the earliest such time.
        if (dropAt > now) {
            absent.emplace(id.whole, since);
            next = next ? std::min(*next, dropAt) : dropAt;
            continue;
        }
        // The version guards against a registration between the read and
        // the delete: Register rewrites the record before going live.
        std::string text;
        ZkStat stat;
        bool isLive = true;
        // The live entry is checked again because the list may be older than the timeout, and the
        // record is deleted only at the version just read.
        if (mSession.Get(mOptions.root + "/nodes/" + name, text, &stat) == ZkResult::kOk &&
            mSession.Exists(LivePath(id), isLive) == ZkResult::kOk && !isLive &&
            mSession.Delete(mOptions.root + "/nodes/" + name, stat.version) == ZkResult::kOk) {
            KIV_LOG_WARN_MSG(
                "node " << name << " was absent longer than "
                        << std::chrono::duration_cast<std::chrono::seconds>(mOptions.permanentTimeout).count()
                        << " s and is out of the cluster for good");
        }
    }
    // Nodes whose time came are not carried over; one whose delete did not go through is timed
    // again from the next pass.
    mAbsentSince = std::move(absent);
    return next;
}

}  // namespace tarn::kiv::cluster
