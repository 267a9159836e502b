/*
 * Fills the mirror client that KivClient exposes. Publish builds it once: a flow per partition
 * and, for a node alone, a node table plus a partition table where kLocalNodeId masters every
 * partition. A clustered node leaves those two tables empty until ShowMembers and ShowPartitions
 * each replace a whole table under the mirror's lock. Withdraw removes the mirror only while it is
 * still the installed one. The two reports return one-entry arrays from malloc/calloc, so the
 * caller releases them with free.
 */
#include "cluster_view.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tarn::kiv::engine {

ClusterView::ClusterView(uint32_t partitions, std::string nodeIp, uint16_t nodePort, bool clustered)
    : mPartitions(partitions), mNodeIp(std::move(nodeIp)), mNodePort(nodePort), mClustered(clustered)
{
}

ClusterView::~ClusterView()
{
    Withdraw();
}

void ClusterView::Publish(size_t diskCount)
{
    mMirror = MakeRef<MirrorClient>();
    if (!mMirror) {
        return;
    }
    const CmNodeId local(0, kLocalNodeId);
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    mFlows.reserve(mPartitions);
    std::unique_lock<std::shared_mutex> guard(mMirror->mLock);
    for (uint32_t pt = 0; pt < mPartitions; ++pt) {
        mFlows.push_back(MakeRef<FlowInstance>(pt));
        mMirror->mFlowTable.emplace(static_cast<uint16_t>(pt), mFlows.back());
    }
    // A clustered node gets only the flows here; its node and partition tables stay empty until
    // the membership and the map arrive.
    if (mClustered) {
        guard.unlock();
        KivClient::Instance().SetMirrorClient(mMirror);
        return;
    }
    mMirror->mLocalNodeId = local;
    for (uint32_t pt = 0; pt < mPartitions; ++pt) {
        CmPtInfo info;
        info.version = 1;
        info.updateTime = now;
        info.ptId = static_cast<uint16_t>(pt);
        info.master = kLocalNodeId;
        // With 3 disks, partition 7 goes on disk 7 % 3 = 1; with no disks the modulo is skipped
        // and every copy names disk 0.
        info.copies.push_back(CmPtCopy{kLocalNodeId, static_cast<uint16_t>(diskCount == 0 ? 0 : pt % diskCount), 0});
        mMirror->mPtTable.emplace(info.ptId, std::move(info));
    }
    // Unlocked first because RefreshNodeDisks takes the same mLock, and a shared_mutex cannot be
    // locked twice by one thread.
    guard.unlock();
    RefreshNodeDisks(diskCount);
    KivClient::Instance().SetMirrorClient(mMirror);
}

void ClusterView::RefreshNodeDisks(size_t diskCount)
{
    // A clustered node's disks reach the table through ShowMembers instead.
    if (!mMirror || mClustered) {
        return;
    }
    CmNodeInfo node;
    node.id = CmNodeId(0, kLocalNodeId);
    node.ip = mNodeIp;
    node.port = mNodePort;
    for (size_t i = 0; i < diskCount; ++i) {
        node.disks.push_back(CmDiskInfo{static_cast<uint16_t>(i), 0});
    }
    std::unique_lock<std::shared_mutex> guard(mMirror->mLock);
    // Overwrites the whole local record, so a shrunken disk list replaces the old one rather than
    // merging.
    mMirror->mNodeTable[node.id] = std::move(node);
}

void ClusterView::ShowMembers(const CmNodeId& local, const MirrorClient::NodeTable& live)
{
    if (!mMirror) {
        return;
    }
    // Relaxed is enough: the reports read only this value and order nothing else by it.
    mLocalNode.store(local.nodeId, std::memory_order_relaxed);
    std::unique_lock<std::shared_mutex> guard(mMirror->mLock);
    mMirror->mLocalNodeId = local;
    mMirror->mNodeTable = live;
}

void ClusterView::ShowPartitions(const cluster::PartitionMap& map)
{
    if (!mMirror) {
        return;
    }
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    MirrorClient::PtTable table;
    uint16_t pt = 0;
    for (const cluster::PartitionEntry& entry : map.Partitions()) {
        CmPtInfo info;
        info.version = entry.version;
        info.updateTime = now;
        // The partition id is the entry's position in the map, counted from 0.
        info.ptId = pt;
        info.state = entry.state;
        info.master = entry.master;
        for (const cluster::PartitionCopy& copy : entry.copies) {
            info.copies.push_back(CmPtCopy{copy.node, copy.disk, copy.state});
        }
        table.emplace(pt++, std::move(info));
    }
    std::unique_lock<std::shared_mutex> guard(mMirror->mLock);
    // A partition whose version is unchanged keeps its old updateTime (version 4 stays 4: old
    // time; 4 becomes 5: now).
    for (auto& [id, info] : table) {
        auto old = mMirror->mPtTable.find(id);
        if (old != mMirror->mPtTable.end() && old->second.version == info.version) {
            info.updateTime = old->second.updateTime;  // unchanged since
        }
    }
    // The table is replaced whole, so a partition missing from the map disappears.
    mMirror->mPtTable = std::move(table);
}

void ClusterView::Withdraw()
{
    Ref<MirrorClient> current = KivClient::Instance().GetMirrorClient();
    // Clearing only our own mirror leaves alone one installed by another view; repeated calls do
    // nothing.
    if (current == mMirror) {
        KivClient::Instance().SetMirrorClient(Ref<MirrorClient>());
    }
}

void ClusterView::CountWrite(uint16_t partition, uint64_t length)
{
    // No range check: partition must be below the partition count and Publish must have built the
    // flows.
    FlowInstance* flow = mFlows[partition].Get();
    flow->index.fetch_add(1, std::memory_order_relaxed);
    flow->offset.fetch_add(length, std::memory_order_relaxed);
}

int ClusterView::ShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount) const
{
    if (cluster == nullptr || nodes == nullptr || nodeCount == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    // With one node the cluster totals are just this node's counts.
    CacheHitStat stat = mHits.Snapshot();
    stat.nodeId = mLocalNode.load(std::memory_order_relaxed);
    auto* array = static_cast<CacheHitStat*>(std::malloc(sizeof(CacheHitStat)));
    if (array == nullptr) {
        return KIV_ERR_NO_MEMORY;
    }
    *array = stat;
    *cluster = stat;
    *nodes = array;
    *nodeCount = 1;
    return KIV_OK;
}

int ClusterView::ShowCacheResource(const LocalResourcesFn& local, CacheResourceInfo** nodes, uint64_t* nodeCount) const
{
    if (nodes == nullptr || nodeCount == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    // calloc zeroes any field the local callback leaves unset.
    auto* info = static_cast<CacheResourceInfo*>(std::calloc(1, sizeof(CacheResourceInfo)));
    if (info == nullptr) {
        return KIV_ERR_NO_MEMORY;
    }
    info->nodeId = mLocalNode.load(std::memory_order_relaxed);
    local(*info);
    *nodes = info;
    *nodeCount = 1;
    return KIV_OK;
}

}  // namespace tarn::kiv::engine
