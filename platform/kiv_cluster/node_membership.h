#ifndef KIV_NODE_MEMBERSHIP_H
#define KIV_NODE_MEMBERSHIP_H

// A node's membership of the cluster, kept in ZooKeeper below a root entry R:
//
//   R/next-node-id   persistent; the next node id to give out, in decimal
//   R/nodes/G.N      persistent; one per node ever given an id, with its last
//                    registered record (empty until its first registration)
//   R/live/G.N       ephemeral; one per live node, with its record; it goes
//                    with the node's session
//
// Records are in the forms of node_record.h. Node ids come from a
// compare-and-set on R/next-node-id, so they are unique and never given out
// twice, and are kept in the data directory's file "node.id".
//
// Absence: a node is absent while it has a persistent record but no live
// entry. The sweeper (SetSweeping, run by the elected leader only) measures
// absence on its own monotonic clock from the moment it first sees the node
// absent, at the latest when it starts; a new leader therefore counts again
// from its start, so a node is never dropped sooner than permanentTimeout
// after its entry went. A dropped node's persistent record is deleted; its id
// is out for good (Register refuses it with kRemoved).
//
// Threads: the methods may be called from any thread, but not from the
// table callback. The table callback runs on the session's event thread.
// Destroying the object stops the mirror and the sweeper and waits for a
// callback under way (see CallbackGate); destroy it before its session.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "callback_gate.h"
#include "kiv_client.h"
#include "zk_session.h"

namespace tarn::kiv::cluster {

struct MembershipOptions {
    std::string root = "/kiv";  // every entry of the cluster is below it
    std::string dataDir;        // holds the node id file
    uint16_t group = 1;         // of newly assigned ids
    // The defaults are the configuration's (register_timeout_sec and
    // register_perm_timeout_sec); tests use shorter ones.
    std::chrono::milliseconds registerTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds permanentTimeout{std::chrono::seconds(60)};
};

class NodeMembership {
public:
    using NodeTable = MirrorClient::NodeTable;
    using TableCallback = std::function<void(const NodeTable& live)>;

    // The name of the id file in the data directory.
    static constexpr const char* kIdFileName = "node.id";

    NodeMembership(ZkSession& session, MembershipOptions options);
    ~NodeMembership();
    NodeMembership(const NodeMembership&) = delete;
    NodeMembership& operator=(const NodeMembership&) = delete;

    // The id of this node: read from the id file when there is one (kCorrupt
    // when it does not parse, kIoError when it cannot be read), otherwise a
    // new one from ZooKeeper, with its persistent record, kept in the file
    // (written atomically and synced) before it is returned. kInvalidArgument
    // without a data directory, kIoError when it cannot be written to (then
    // no id is taken).
    ZkResult LoadOrAssignId(CmNodeId& id);

    // Makes info.id live: updates its persistent record, then creates its
    // live entry. While another session holds that entry (a second process
    // with the same id, or a crashed one whose session the server has not
    // expired yet) it waits for the entry to go, until registerTimeout:
    // kNodeExists then. kRemoved when the id has no persistent record (it
    // was dropped, or belongs to another cluster). An entry this session
    // made already is a success.
    ZkResult Register(const CmNodeInfo& info);

    // Replaces the record of this registered node (status, disks) in its
    // live entry and its persistent record.
    ZkResult Update(const CmNodeInfo& info);

    // Mirrors the live table: callback receives the whole table of live
    // nodes now (before Watch returns) and after every change (join, leave,
    // record update), driven by watches. An entry whose record does not
    // parse is left out (and logged). Only one callback; a second Watch
    // replaces it.
    ZkResult Watch(TableCallback callback);

    // Starts (true) or stops (false) dropping nodes absent longer than
    // permanentTimeout; the elected leader turns it on while it leads.
    // Mirrors the live table (as Watch) to learn of departures. Called from
    // one thread at a time (e.g. the election's callback); a leader's
    // election must end before the membership is destroyed.
    void SetSweeping(bool on);

private:
    std::string LivePath(const CmNodeId& id) const;
    std::string RecordPath(const CmNodeId& id) const;
    ZkResult AssignId(CmNodeId& id);
    ZkResult TakeNextId(uint16_t& node);
    ZkResult CreateLiveEntry(const std::string& path, const std::string& record);
    ZkResult StartMirror();
    void RefreshChildren();
    void RefreshRecord(const std::string& name);
    void Publish();
    void StopSweeper();
    void SweepLoop();
    // One pass: drops nodes past their time; returns when the next one is due.
    std::optional<std::chrono::steady_clock::time_point> SweepOnce();

    ZkSession& mSession;
    const MembershipOptions mOptions;
    std::shared_ptr<CallbackGate> mGate = std::make_shared<CallbackGate>();

    // The mirrored live table, touched under mMirrorLock only.
    std::mutex mMirrorLock;
    bool mMirroring = false;
    bool mListWatched = false;                               // a watch of the live list is pending
    std::map<std::string, std::optional<CmNodeInfo>> mLive;  // by entry name; empty when it does not parse
    TableCallback mCallback;

    std::mutex mSweepLock;
    std::condition_variable mSweepWake;
    bool mSweepStop = false;
    bool mLiveChanged = false;
    std::thread mSweeper;
    // Sweeper thread only: when each absent node was first seen absent.
    std::map<uint32_t, std::chrono::steady_clock::time_point> mAbsentSince;
};

}  // namespace tarn::kiv::cluster

#endif
