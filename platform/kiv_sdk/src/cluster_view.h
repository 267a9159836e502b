#ifndef KIV_CLUSTER_VIEW_H
#define KIV_CLUSTER_VIEW_H

// The engine's view of the cluster: the node and partition tables of the
// mirror client that the SDK client publishes (KivClient), the write flow of
// each partition, and the hit counts, with the two reports built on them
// (KivShowCacheHitRatio, KivShowCacheResource). Today the cluster is this
// node alone: node kLocalNodeId masters every partition and holds its only
// copy. What the view needs of the engine (its disks, its figures) it is
// given as arguments; it knows nothing else of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hit_counters.h"
#include "kiv_client.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

class ClusterView {
public:
    static constexpr uint16_t kLocalNodeId = 1;

    // partitions: the engine's partition count; nodeIp and nodePort: this
    // node's address in the node table.
    ClusterView(uint32_t partitions, std::string nodeIp, uint16_t nodePort);
    // Withdraw.
    ~ClusterView();
    ClusterView(const ClusterView&) = delete;
    ClusterView& operator=(const ClusterView&) = delete;

    // Builds the tables (the copy of partition p on disk p % diskCount, disk
    // 0 without disks) and a flow per partition, and installs the mirror in
    // the SDK client. Once, before any write is counted; without memory for
    // the mirror nothing is built or installed.
    void Publish(size_t diskCount);
    // This node's disks in the node table, after one was added.
    void RefreshNodeDisks(size_t diskCount);
    // Takes the mirror out of the SDK client unless another one replaced it
    // meanwhile. Idempotent.
    void Withdraw();

    // A read served from the tier kind names. Thread-safe.
    void CountHit(HitKind kind) { mHits.Count(kind); }
    // A write (or write-back) of length bytes in partition, which is below
    // the partition count. After Publish; thread-safe.
    void CountWrite(uint16_t partition, uint64_t length);

    // KivShowCacheHitRatio: the cluster's counts, and one entry per node in
    // an array the caller frees.
    int ShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount) const;
    // Fills this node's capacities and usage (all but nodeId).
    using LocalResourcesFn = std::function<void(CacheResourceInfo&)>;
    // KivShowCacheResource: one entry per node in an array the caller frees;
    // this node's figures come from local.
    int ShowCacheResource(const LocalResourcesFn& local, CacheResourceInfo** nodes, uint64_t* nodeCount) const;

private:
    const uint32_t mPartitions;
    const std::string mNodeIp;
    const uint16_t mNodePort;
    HitCounters mHits;
    // By partition; filled by Publish before writes are counted, read only
    // after.
    std::vector<Ref<FlowInstance>> mFlows;
    Ref<MirrorClient> mMirror;  // set by Publish; its tables under its mLock
};

}  // namespace tarn::kiv::engine

#endif
