#ifndef KIV_CLUSTER_VIEW_H
#define KIV_CLUSTER_VIEW_H

// The engine's view of the cluster: the node and partition tables of the
// mirror client that the SDK client publishes (KivClient), the write flow of
// each partition, and the hit counts, with the two reports built on them
// (KivShowCacheHitRatio, KivShowCacheResource). A node alone is a cluster of
// one: node kLocalNodeId masters every partition and holds its only copy. A
// node of a cluster shows what its membership and the partition map say
// (ShowMembers, ShowPartitions). What the view needs of the engine (its
// disks, its figures) it is given as arguments; it knows nothing else of it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hit_counters.h"
#include "kiv_client.h"
#include "kiv_sdk_api.h"
#include "partition_map.h"

namespace tarn::kiv::engine {

class ClusterView {
public:
    static constexpr uint16_t kLocalNodeId = 1;

    // partitions: the engine's partition count; nodeIp and nodePort: this
    // node's address in the node table; clustered: the tables come from the
    // cluster (ShowMembers, ShowPartitions), not from this node alone.
    ClusterView(uint32_t partitions, std::string nodeIp, uint16_t nodePort, bool clustered = false);
    // Withdraw.
    ~ClusterView();
    ClusterView(const ClusterView&) = delete;
    ClusterView& operator=(const ClusterView&) = delete;

    // Builds a flow per partition and, for a node alone, the tables (the
    // copy of partition p on disk p % diskCount, disk 0 without disks), and
    // installs the mirror in the SDK client. Once, before any write is
    // counted; without memory for the mirror nothing is built or installed.
    void Publish(size_t diskCount);
    // A node alone: its disks in the node table, after one was added. (A
    // node of a cluster registers its disks; they come back through
    // ShowMembers.)
    void RefreshNodeDisks(size_t diskCount);

    // A node of a cluster, after Publish: the live nodes and this node's id
    // (the id the reports carry from then on).
    void ShowMembers(const CmNodeId& local, const MirrorClient::NodeTable& live);
    // A node of a cluster, after Publish: the partition table as map has it.
    void ShowPartitions(const cluster::PartitionMap& map);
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
    const bool mClustered;
    // The node id the reports carry: kLocalNodeId alone, the cluster's id
    // once ShowMembers gave it.
    std::atomic<uint16_t> mLocalNode{kLocalNodeId};
    HitCounters mHits;
    // By partition; filled by Publish before writes are counted, read only
    // after.
    std::vector<Ref<FlowInstance>> mFlows;
    Ref<MirrorClient> mMirror;  // set by Publish; its tables under its mLock
};

}  // namespace tarn::kiv::engine

#endif
