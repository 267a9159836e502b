#include "cluster_view.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tarn::kiv::engine {

ClusterView::ClusterView(uint32_t partitions, std::string nodeIp, uint16_t nodePort)
    : mPartitions(partitions), mNodeIp(std::move(nodeIp)), mNodePort(nodePort)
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
    mMirror->mLocalNodeId = local;
    for (uint32_t pt = 0; pt < mPartitions; ++pt) {
        CmPtInfo info;
        info.version = 1;
        info.updateTime = now;
        info.ptId = static_cast<uint16_t>(pt);
        info.master = kLocalNodeId;
        info.copies.push_back(CmPtCopy{kLocalNodeId, static_cast<uint16_t>(diskCount == 0 ? 0 : pt % diskCount), 0});
        mMirror->mPtTable.emplace(info.ptId, std::move(info));
        mFlows.push_back(MakeRef<FlowInstance>(pt));
        mMirror->mFlowTable.emplace(static_cast<uint16_t>(pt), mFlows.back());
    }
    guard.unlock();
    RefreshNodeDisks(diskCount);
    KivClient::Instance().SetMirrorClient(mMirror);
}

void ClusterView::RefreshNodeDisks(size_t diskCount)
{
    if (!mMirror) {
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
    mMirror->mNodeTable[node.id] = std::move(node);
}

void ClusterView::Withdraw()
{
    Ref<MirrorClient> current = KivClient::Instance().GetMirrorClient();
    if (current == mMirror) {
        KivClient::Instance().SetMirrorClient(Ref<MirrorClient>());
    }
}

void ClusterView::CountWrite(uint16_t partition, uint64_t length)
{
    FlowInstance* flow = mFlows[partition].Get();
    flow->index.fetch_add(1, std::memory_order_relaxed);
    flow->offset.fetch_add(length, std::memory_order_relaxed);
}

int ClusterView::ShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount) const
{
    if (cluster == nullptr || nodes == nullptr || nodeCount == nullptr) {
        return KIV_ERR_INVALID_ARG;
    }
    CacheHitStat stat = mHits.Snapshot();
    stat.nodeId = kLocalNodeId;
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
    auto* info = static_cast<CacheResourceInfo*>(std::calloc(1, sizeof(CacheResourceInfo)));
    if (info == nullptr) {
        return KIV_ERR_NO_MEMORY;
    }
    info->nodeId = kLocalNodeId;
    local(*info);
    *nodes = info;
    *nodeCount = 1;
    return KIV_OK;
}

}  // namespace tarn::kiv::engine
