#ifndef KIV_CLIENT_H
#define KIV_CLIENT_H

// The SDK client's view of the cluster: the process-wide client, its mirror of
// the cluster tables (nodes, partitions, flows) and the records in them. The
// engine fills the mirror client when it starts; a test may build one by hand
// and install it with KivClient::SetMirrorClient.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv_ref.h"

namespace tarn::kiv {

struct CmNodeId {
    CmNodeId(uint16_t group = 0, uint16_t node = 0) : groupId(group), nodeId(node) {}

    // groupId and nodeId read together as one 32-bit value in memory order.
    union {
        struct {
            uint16_t groupId;
            uint16_t nodeId;
        };
        uint32_t whole;
    };

    // "groupId G, nodeId N, whole W"
    std::string ToString() const;
    bool operator==(const CmNodeId& other) const { return whole == other.whole; }
};
static_assert(sizeof(CmNodeId) == 4);

// Orders nodes by group, then by node within the group.
struct CmNodeIdCmp {
    bool operator()(const CmNodeId& a, const CmNodeId& b) const
    {
        return a.groupId != b.groupId ? a.groupId < b.groupId : a.nodeId < b.nodeId;
    }
};

struct CmDiskInfo {
    uint16_t diskId = 0;
    int32_t status = 0;  // 0 in service, 1 failed
};

struct CmNodeInfo {
    CmNodeId id;
    std::string ip;
    uint16_t port = 0;
    uint16_t status = 0;  // 0 up
    std::vector<CmDiskInfo> disks;
};

struct CmPtCopy {
    uint16_t nodeId = 0;
    uint16_t diskId = 0;
    uint16_t state = 0;  // 0 normal
};

struct CmPtInfo {
    uint64_t version = 0;
    uint64_t updateTime = 0;  // seconds since the epoch of the last change
    uint16_t ptId = 0;
    uint16_t state = 0;   // 0 normal
    uint16_t master = 0;  // node id of the master copy
    std::vector<CmPtCopy> copies;
};

// The write flow of one partition. index counts writes, offset the bytes
// appended; the engine advances both while views read them.
class FlowInstance : public RefCounted {
public:
    explicit FlowInstance(uint64_t flowId) : id(flowId) {}

    const uint64_t id;
    std::atomic<uint8_t> status{1};  // non-zero while the flow is open
    std::atomic<uint64_t> index{0};
    std::atomic<uint64_t> offset{0};
};

// The client's mirror of the cluster tables. Readers hold mLock shared while
// they copy a table or look up a flow; writers hold it exclusively.
class MirrorClient : public RefCounted {
public:
    using NodeTable = std::map<CmNodeId, CmNodeInfo, CmNodeIdCmp>;
    using PtTable = std::map<uint16_t, CmPtInfo>;
    using FlowTable = std::unordered_map<uint16_t, Ref<FlowInstance>>;

    MirrorClient() = default;

    // Ids of the partitions whose master copy is on the local node, ascending.
    // Takes mLock shared.
    std::vector<uint16_t> ListLocalAffinityPt();

    std::shared_mutex mLock;
    NodeTable mNodeTable;
    PtTable mPtTable;
    FlowTable mFlowTable;
    CmNodeId mLocalNodeId;
};

// The process-wide SDK client.
class KivClient {
public:
    static KivClient& Instance();

    // A reference to the mirror client (given back when the Ref goes); null
    // while the engine is not running and no test installed one.
    Ref<MirrorClient> GetMirrorClient();

    // Replaces the mirror client; null removes it.
    void SetMirrorClient(Ref<MirrorClient> mirror);

    KivClient(const KivClient&) = delete;
    KivClient& operator=(const KivClient&) = delete;

private:
    KivClient() = default;
    ~KivClient() = default;

    std::mutex mMirrorLock;
    Ref<MirrorClient> mMirrorClient;
};

}  // namespace tarn::kiv

#endif
