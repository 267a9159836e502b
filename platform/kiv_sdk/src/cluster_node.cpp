/*
 * Makes this engine a member of a ZooKeeper cluster and decides which partitions it may serve.
 * Open sets up, in order, a session, a node id kept in the data directory, a registered record, a
 * watch on live nodes, a watch on the partition map, a lease-renewal thread and an election entry.
 * The leader rebuilds the map from the nodes and publishes it with a version compare. Every node
 * keeps the newest map it reads and shows it to the view. Serve answers from the lease, the map
 * and the partition entry; mLock guards the map, live table and leader flag.
 */
#include "cluster_node.h"

#include <vector>

#include "kiv_client_log.h"
#include "leader_election.h"
#include "node_membership.h"
#include "node_record.h"
#include "zk_session.h"

namespace tarn::kiv::engine {
namespace {

using cluster::ZkResult;

int64_t SteadyNow()
{
    // Monotonic nanoseconds, so lease deadlines do not move with the wall clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int FromZkResult(ZkResult result)
{
    // Every result not listed becomes KIV_ERR_IO.
    switch (result) {
        case ZkResult::kOk:
            return KIV_OK;
        case ZkResult::kCorrupt:
            return KIV_ERR_CORRUPT;
        case ZkResult::kNodeExists:
            return KIV_ERR_EXISTS;
        case ZkResult::kInvalidArgument:
            return KIV_ERR_INVALID_ARG;
        default:
            return KIV_ERR_IO;
    }
}

std::vector<cluster::MapNode> MapNodes(const MirrorClient::NodeTable& live)
{
    std::vector<cluster::MapNode> nodes;
    for (const auto& [id, info] : live) {
        // Live nodes enter the map with their disk count and marked live.
        nodes.push_back(cluster::MapNode{id.nodeId, static_cast<uint16_t>(info.disks.size()), true});
    }
    return nodes;
}

}  // namespace

// mDataElsewhere is set for any under-file-system type other than "none"; KeepMap passes it to
// PartitionMap::Update.
ClusterNode::ClusterNode(const EngineOptions& options, const Self& self, ClusterView& view)
    : mOptions(options.cluster), mDataDir(options.dataDir), mPartitions(options.ptsCount),
      mDataElsewhere(options.underFs.type != "none"), mSelf(self), mView(view)
{
}

int ClusterNode::Join(const EngineOptions& options, const Self& self, ClusterView& view,
                      std::unique_ptr<ClusterNode>& node)
{
    // The node is handed out only when Open succeeds; otherwise it is destroyed here, and its
    // destructor stops whatever Open had started.
    std::unique_ptr<ClusterNode> joined(new ClusterNode(options, self, view));
    if (const int opened = joined->Open(); opened != KIV_OK) {
        return opened;
    }
    node = std::move(joined);
    return KIV_OK;
}

int ClusterNode::Open()
{
    // The node id must survive restarts, so there is no cluster membership without a data
    // directory.
    if (mDataDir.empty()) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "A node of a cluster needs a data directory to keep its node id in");
        return KIV_ERR_INVALID_ARG;
    }
    cluster::ZkSessionOptions session;
    session.hosts = mOptions.zkHost;
    session.sessionTimeout = mOptions.registerTimeout;
    session.connectTimeout = mOptions.registerTimeout;
    ZkResult result = cluster::ZkSession::Open(session, mSession);
    if (result != ZkResult::kOk) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Cannot reach ZooKeeper at " << mOptions.zkHost << " within "
                                                                   << mOptions.registerTimeout.count()
                                                                   << " s: " << cluster::ZkResultText(result));
        return KIV_ERR_IO;
    }
    mZk = mSession.get();
    // The lease is sized from the timeout the session actually got, and renewed at once so Serve
    // can answer before the first tick of the renewal thread.
    mSessionTimeout = mZk->NegotiatedTimeout();
    RenewLease();

    cluster::MembershipOptions membership;
    membership.root = mOptions.root;
    membership.dataDir = mDataDir;
    membership.registerTimeout = mOptions.registerTimeout;
    membership.permanentTimeout = mOptions.permanentTimeout;
    mMembership = std::make_unique<cluster::NodeMembership>(*mZk, membership);
    if ((result = mMembership->LoadOrAssignId(mId)) != ZkResult::kOk) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "No node id for this node in " << mDataDir << ": " << cluster::ZkResultText(result));
        return FromZkResult(result);
    }
    if ((result = mMembership->Register(Record(mSelf.diskCount))) != ZkResult::kOk) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Node " << cluster::NodeName(mId) << " could not register: " << cluster::ZkResultText(result));
        return FromZkResult(result);
    }
    mZk->AddStateListener([this](cluster::ZkSessionState state) {
        // One line per change, where the client repeats itself at every retry.
        if (state == cluster::ZkSessionState::kConnecting && !mLeaving.load()) {
            KIV_CLIENT_LOG(KIV_LOG_WARN, "Node " << cluster::NodeName(mId) << " lost its connection to ZooKeeper at "
                                                 << mOptions.zkHost
                                                 << ": it serves no partition once its lease ends, until the "
                                                    "connection is back");
        } else if (state == cluster::ZkSessionState::kConnected) {
            KIV_CLIENT_LOG(KIV_LOG_INFO, "Node " << cluster::NodeName(mId) << " is connected to ZooKeeper again");
        }
        // exchange lets only the first expiry act; zeroing the deadline makes Serve refuse every
        // partition at once rather than when the lease would run out.
        if (state == cluster::ZkSessionState::kExpired && !mExpired.exchange(true)) {
            mLeaseUntil.store(0);
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "The ZooKeeper session of node " << cluster::NodeName(mId)
                                                                           << " expired: it serves no partition "
                                                                              "until it is restarted");
        }
    });
    // Each change of the live set calls OnLive with the new table.
    if ((result = mMembership->Watch([this](const MirrorClient::NodeTable& live) { OnLive(live); })) != ZkResult::kOk) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Node " << cluster::NodeName(mId)
                                              << " cannot follow the live nodes: " << cluster::ZkResultText(result));
        return KIV_ERR_IO;
    }
    // Reads the map now, if there is one, and leaves a watch that calls WatchMap again on each
    // change.
    WatchMap();
    // Renews every quarter of the session timeout against a lease of three quarters: with 8 s,
    // renewal every 2 s and a lease of 6 s, so one failed round still leaves time. The lock is
    // dropped around RenewLease so the destructor can set mLeaving without waiting on ZooKeeper.
    mLeaseThread = std::thread([this] {
        std::unique_lock<std::mutex> guard(mLeaseLock);
        while (!mLeaving && !mExpired.load()) {
            // Woken early by the destructor's notify or spuriously; the loop checks mLeaving again
            // either way.
            mLeaseWake.wait_for(guard, mSessionTimeout / 4);
            if (!mLeaving) {
                guard.unlock();
                RenewLease();
                guard.lock();
            }
        }
    });
    // Each gain or loss of leadership calls OnLeadership.
    mElection = std::make_unique<cluster::LeaderElection>(*mZk, Path("leader"), cluster::NodeName(mId),
                                                          [this](bool leader) { OnLeadership(leader); });
    if ((result = mElection->Start()) != ZkResult::kOk) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Node " << cluster::NodeName(mId)
                                              << " cannot enter the election: " << cluster::ZkResultText(result));
        return KIV_ERR_IO;
    }
    KIV_CLIENT_LOG(KIV_LOG_INFO, "Node " << cluster::NodeName(mId) << " joined the cluster at " << mOptions.zkHost
                                         << ", serving at " << mSelf.ip << ":" << mSelf.port);
    return KIV_OK;
}

ClusterNode::~ClusterNode()
{
    {
        // Set under mLeaseLock so the lease thread cannot miss the wake between its check of
        // mLeaving and its wait.
        std::lock_guard<std::mutex> guard(mLeaseLock);
        mLeaving = true;
    }
    mLeaseWake.notify_all();
    if (mLeaseThread.joinable()) {
        mLeaseThread.join();
    }
    // Each waits for its callbacks; the session goes last, and with it the
    // live entry and every watch.
    mElection.reset();
    mMembership.reset();
    mSession.reset();
}

int ClusterNode::Serve(uint16_t partition, uint64_t* epoch) const
{
    // Checked first and without mLock: a lease that ran out, or was zeroed on expiry, refuses
    // every partition.
    if (SteadyNow() >= mLeaseUntil.load(std::memory_order_acquire)) {
        return KIV_ERR_NOT_MASTER;
    }
    std::lock_guard<std::mutex> guard(mLock);
    // No map yet, or a map with another partition count than this node's, serves nothing.
    if (!mMap || mMap->Partitions().size() != mPartitions) {
        return KIV_ERR_NOT_MASTER;
    }
    const cluster::PartitionEntry& entry = mMap->Partitions()[partition];
    // Only the node holding the master copy serves; it must also find the partition in the normal
    // state.
    if (entry.master != mId.nodeId) {
        return KIV_ERR_NOT_MASTER;
    }
    if (entry.state != cluster::kPartitionNormal) {
        return KIV_ERR_UNAVAILABLE;
    }
    // The epoch is the version recorded in the partition's own entry.
    if (epoch != nullptr) {
        *epoch = entry.version;
    }
    return KIV_OK;
}

void ClusterNode::DisksChanged(size_t diskCount)
{
    // The record is rewritten with the new disk count; a failure is only logged.
    const ZkResult result = mMembership->Update(Record(diskCount));
    if (result != ZkResult::kOk) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Node " << cluster::NodeName(mId) << " could not register its " << diskCount
                                             << " disks: " << cluster::ZkResultText(result));
    }
}

void ClusterNode::OnLive(const MirrorClient::NodeTable& live)
{
    bool leader = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // The view is updated outside mLock, from the copy taken here.
        mLive = live;
        leader = mLeader;
    }
    mView.ShowMembers(mId, live);
    // Only the leader rebuilds the map when the live set changes.
    if (leader) {
        KeepMap();
    }
}

void ClusterNode::OnLeadership(bool leader)
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mLeader = leader;
    }
    // Sweeping follows leadership both ways.
    mMembership->SetSweeping(leader);
    if (leader) {
        KIV_CLIENT_LOG(KIV_LOG_INFO, "Node " << cluster::NodeName(mId) << " leads the cluster");
        KeepMap();
    }
}

void ClusterNode::KeepMap()
{
    // KeepMap runs from the live watch, the leadership callback and the watch on the nodes'
    // children; mKeepLock keeps two rebuilds on this node from overlapping.
    std::lock_guard<std::mutex> keeping(mKeepLock);
    MirrorClient::NodeTable live;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Leadership may have been lost since the call was scheduled.
        if (!mLeader) {
            return;
        }
        live = mLive;
    }
    // The nodes the cluster still knows (a node dropped for good leaves
    // them, and its partitions with it), watched so that a drop is seen.
    std::vector<std::string> names;
    // The watch reruns KeepMap when a node record appears or goes.
    if (mZk->Children(Path("nodes"), names, [this](cluster::ZkEventType, const std::string&) { KeepMap(); }) !=
        ZkResult::kOk) {
        return;
    }
    std::vector<cluster::MapNode> nodes = MapNodes(live);
    for (const std::string& name : names) {
        CmNodeId id;
        // Nodes known to the cluster but not live join the map with 0 disks, marked not live.
        if (cluster::ParseNodeName(name, id) && live.count(id) == 0) {
            nodes.push_back(cluster::MapNode{id.nodeId, 0, false});
        }
    }
    const size_t liveCount = live.size();
    const std::string path = Path("ptmap");
    // A compare that fails means another writer came between: a leader that
    // was replaced meanwhile. Read again, a few times at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string text;
        cluster::ZkStat stat;
        ZkResult result = mZk->Get(path, text, &stat);
        // No map yet: one is assigned once initialNodes nodes are live; if another writer creates
        // it first, kNodeExists loops back to read theirs.
        if (result == ZkResult::kNoNode) {
            if (liveCount < mOptions.initialNodes) {
                KIV_CLIENT_LOG(KIV_LOG_INFO, "Partitions wait for " << mOptions.initialNodes << " nodes, " << liveCount
                                                                    << " registered");
                return;
            }
            std::optional<cluster::PartitionMap> map = cluster::PartitionMap::Assign(mPartitions, nodes);
            if (!map) {
                return;
            }
            result = mZk->Create(path, map->Encode(), cluster::ZkCreateMode::kPersistent);
            if (result == ZkResult::kOk) {
                KIV_CLIENT_LOG(KIV_LOG_INFO, "Partition map assigned: " << mPartitions << " partitions over "
                                                                        << liveCount << " nodes");
                return;
            }
        } else if (result == ZkResult::kOk) {
            std::optional<cluster::PartitionMap> map = cluster::PartitionMap::Decode(text);
            if (!map) {
                KIV_CLIENT_LOG(KIV_LOG_ERROR, "The partition map in ZooKeeper does not parse: left as it is");
                return;
            }
            // A false from Update ends the call with nothing written.
            if (!map->Update(nodes, mDataElsewhere)) {
                return;
            }
            // The write carries the version read, so it fails with kBadVersion when the map
            // changed since the Get.
            result = mZk->Set(path, map->Encode(), stat.version);
            if (result == ZkResult::kOk) {
                KIV_CLIENT_LOG(KIV_LOG_INFO,
                               "Partition map " << map->Version() << " published for " << liveCount << " live nodes");
                return;
            }
        }
        // Only a lost create or compare is retried; other errors end the call, logged unless the
        // node is leaving.
        if (result != ZkResult::kNodeExists && result != ZkResult::kBadVersion) {
            if (mLeaving.load()) {
                return;
            }
            KIV_CLIENT_LOG(KIV_LOG_WARN, "The partition map could not be kept: " << cluster::ZkResultText(result));
            return;
        }
    }
}

void ClusterNode::WatchMap()
{
    const std::string path = Path("ptmap");
    std::string text;
    // A ZooKeeper watch fires once, so each call sets a new one by reading with a watch.
    ZkResult result = mZk->Get(path, text, nullptr, [this](cluster::ZkEventType, const std::string&) { WatchMap(); });
    if (result == ZkResult::kNoNode) {
        // Not assigned yet: watch for its creation (and read it, should it
        // have come between the two calls).
        bool exists = false;
        // Watches for the map's creation; if it already exists, it is read now.
        result = mZk->Exists(path, exists, [this](cluster::ZkEventType, const std::string&) { WatchMap(); });
        if (result == ZkResult::kOk && exists) {
            WatchMap();
        }
        return;
    }
    if (result != ZkResult::kOk) {
        // Errors are not logged once the session expired or the node is leaving.
        if (!mExpired.load() && !mLeaving.load()) {
            KIV_CLIENT_LOG(KIV_LOG_WARN, "The partition map could not be read: " << cluster::ZkResultText(result));
        }
        return;
    }
    std::optional<cluster::PartitionMap> map = cluster::PartitionMap::Decode(text);
    if (!map) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "The partition map in ZooKeeper does not parse: this node keeps the one it has");
        return;
    }
    bool sayMismatch = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Only a strictly newer version replaces the map held.
        if (mMap && mMap->Version() >= map->Version()) {
            return;  // a watch that fired late
        }
        mMap = map;
        // The mismatch is logged once per node; Serve refuses every partition while the counts
        // differ.
        sayMismatch = map->Partitions().size() != mPartitions && !mMapMismatchSaid;
        mMapMismatchSaid = mMapMismatchSaid || sayMismatch;
    }
    if (sayMismatch) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "The cluster's partition map has " << map->Partitions().size()
                                                                         << " partitions and this node " << mPartitions
                                                                         << " (veyra.cm.pts_count): it serves none");
    }
    // The view gets each newer map, also one whose partition count differs.
    mView.ShowPartitions(*map);
}

void ClusterNode::RenewLease()
{
    // The lease starts at the send time, so the time spent waiting for the reply counts against
    // it.
    const int64_t sent = SteadyNow();
    bool exists = false;
    // Any successful round trip renews; on failure the old deadline is left to run out.
    if (!mExpired.load() && mZk->Exists(mOptions.root, exists) == ZkResult::kOk) {
        const int64_t lease = std::chrono::duration_cast<std::chrono::nanoseconds>(mSessionTimeout).count() * 3 / 4;
        mLeaseUntil.store(sent + lease, std::memory_order_release);
    }
}

CmNodeInfo ClusterNode::Record(size_t diskCount) const
{
    CmNodeInfo info;
    info.id = mId;
    info.ip = mSelf.ip;
    info.port = mSelf.port;
    for (size_t disk = 0; disk < diskCount; ++disk) {
        // Disks are numbered 0 to diskCount - 1, each with status 0 (in service).
        info.disks.push_back(CmDiskInfo{static_cast<uint16_t>(disk), 0});
    }
    return info;
}

std::string ClusterNode::Path(const char* name) const
{
    // For example, Path("ptmap") gives "<root>/ptmap".
    return mOptions.root + "/" + name;
}

}  // namespace tarn::kiv::engine
