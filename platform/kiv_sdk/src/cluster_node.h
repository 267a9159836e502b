#ifndef KIV_CLUSTER_NODE_H
#define KIV_CLUSTER_NODE_H

// This engine's part in a cluster of nodes coordinated through ZooKeeper:
// its session, its membership (an id kept in the data directory, its
// registration, the live table), the election of the node that keeps the
// partition map, the map every node mirrors, and the lease that says
// whether this node may still act as a master.
//
// Below the root entry R (ClusterOptions::root), besides what the
// membership and the election keep there:
//
//   R/ptmap    persistent; the partition map (partition_map.h), written by
//              the elected leader only, with a compare on its version
//   R/leader   the election's candidates
//
// The leader assigns the map once initialNodes nodes are live and updates
// it whenever the live table changes (see PartitionMap::Update for what a
// lost or returning node changes). Every node mirrors the live table and the
// map into the cluster view through watches.
//
// Fencing. A node may serve a partition only while it masters it in the map
// it holds and its lease is fresh. The lease is renewed by a round trip to
// ZooKeeper every quarter of the session time-out and lasts three quarters
// of it from the moment the round trip was sent: the server cannot have
// expired the session before then, and the leader gives a lost node's
// partitions away only after that. A node that was paused, cut off or whose
// session expired therefore stops serving before another node can start.
// An expired session is not renewed: the node serves nothing until it is
// restarted (it keeps its id and rejoins).
//
// Threads: Serve and Id from any thread. The ZooKeeper callbacks run on the
// session's event thread and update the view; the lease has a thread of its
// own. The destructor leaves the cluster (the live entry goes at once) and
// waits for every callback and the lease thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cluster_view.h"
#include "engine_options.h"
#include "kiv_client.h"
#include "partition_map.h"

namespace tarn::kiv::cluster {
class ZkSession;
class NodeMembership;
class LeaderElection;
}  // namespace tarn::kiv::cluster

namespace tarn::kiv::engine {

class ClusterNode {
public:
    // What this node registers.
    struct Self {
        std::string ip;
        uint16_t port = 0;
        size_t diskCount = 0;
    };

    // Joins the cluster options.cluster describes: reaches ZooKeeper within
    // the register time-out, loads or assigns the node id (options.dataDir),
    // registers, mirrors the live table and the map into view and enters the
    // election. On failure one error line says what failed: KIV_ERR_IO
    // (ZooKeeper unreachable, refused, or the id file unreadable),
    // KIV_ERR_CORRUPT (the id file does not parse), KIV_ERR_EXISTS (another
    // process holds this node's id), KIV_ERR_INVALID_ARG (no data
    // directory).
    static int Join(const EngineOptions& options, const Self& self, ClusterView& view,
                    std::unique_ptr<ClusterNode>& node);
    ~ClusterNode();
    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;

    // Whether this node may serve partition now: KIV_OK with its epoch (the
    // partition's version in the map); KIV_ERR_NOT_MASTER when another node
    // masters it, there is no map yet, this node's map does not match its
    // partition count, or the lease lapsed; KIV_ERR_UNAVAILABLE when its
    // master is gone and nothing else holds its data.
    int Serve(uint16_t partition, uint64_t* epoch = nullptr) const;

    // This node's disks changed: registers its new record.
    void DisksChanged(size_t diskCount);

    CmNodeId Id() const { return mId; }

private:
    ClusterNode(const EngineOptions& options, const Self& self, ClusterView& view);

    int Open();
    void OnLive(const MirrorClient::NodeTable& live);
    void OnLeadership(bool leader);
    // The leader's part: the first map, or the map updated for the live
    // table, published with a compare on its version.
    void KeepMap();
    // Reads the map and watches it (or its creation) for the next change.
    void WatchMap();
    void RenewLease();
    CmNodeInfo Record(size_t diskCount) const;
    std::string Path(const char* name) const;

    const ClusterOptions mOptions;
    const std::string mDataDir;
    const uint32_t mPartitions;
    const bool mDataElsewhere;  // an under-file-system holds what was written back
    const Self mSelf;
    ClusterView& mView;
    CmNodeId mId;

    std::unique_ptr<cluster::ZkSession> mSession;
    // The session, for the callbacks: a callback may run while the session
    // closes (its operations then fail), when mSession is null already.
    cluster::ZkSession* mZk = nullptr;
    std::unique_ptr<cluster::NodeMembership> mMembership;
    std::unique_ptr<cluster::LeaderElection> mElection;

    // What the callbacks mirror, for Serve and the leader.
    mutable std::mutex mLock;
    std::optional<cluster::PartitionMap> mMap;
    MirrorClient::NodeTable mLive;
    bool mLeader = false;
    bool mMapMismatchSaid = false;

    // The leader's map keeping, one pass at a time (the election may call
    // from the thread that joined while the event thread delivers a table).
    std::mutex mKeepLock;

    // Serving ends at mLeaseUntil (steady clock, nanoseconds).
    std::atomic<int64_t> mLeaseUntil{0};
    std::atomic<bool> mExpired{false};
    std::chrono::milliseconds mSessionTimeout{0};
    std::mutex mLeaseLock;
    std::condition_variable mLeaseWake;
    std::atomic<bool> mLeaving{false};  // set first by the destructor
    std::thread mLeaseThread;
};

}  // namespace tarn::kiv::engine

#endif
