#ifndef KIV_PARTITION_MAP_H
#define KIV_PARTITION_MAP_H

// The partition map: which node masters each partition, on which of its
// disks the partition lies, and whether it can be served. The elected leader
// computes it (Assign once enough nodes registered, Update whenever the live
// nodes change), publishes it with Encode, and every node mirrors what Decode
// gives back. Nothing here talks to the network: the rules are pure, so that
// every node that applies them to the same input gets the same map.
//
// Versions. A partition's version grows whenever its entry changes; a new
// master always comes with a new version, so the version is the epoch that
// fences a former master: a write-back carrying an older version is refused.
// The map's version grows with every change of any entry, so a published map
// is replaced only by a newer one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::kiv::cluster {

enum PartitionState : uint16_t {
    kPartitionNormal = 0,
    // Its master is gone and nothing else holds its data: requests for it
    // answer unavailable until that node returns.
    kPartitionUnavailable = 1,
};

struct PartitionCopy {
    uint16_t node = 0;
    uint16_t disk = 0;
    uint16_t state = kPartitionNormal;
    bool operator==(const PartitionCopy&) const = default;
};

struct PartitionEntry {
    uint64_t version = 0;
    uint16_t state = kPartitionNormal;
    uint16_t master = 0;
    std::vector<PartitionCopy> copies;  // copies[0] is the master's
    bool operator==(const PartitionEntry&) const = default;
};

// A node as the map's rules see it: its id (unique across groups), how many
// disks it has (0: memory only) and whether it is registered now (a node
// the cluster knows but that is absent is not).
struct MapNode {
    uint16_t node = 0;
    uint16_t diskCount = 0;
    bool live = true;
};

class PartitionMap {
public:
    static constexpr uint32_t kMaxPartitions = 65536;

    PartitionMap() = default;

    // The first map: partitionCount partitions (1 to kMaxPartitions) over the
    // live nodes, masters balanced (they differ by at most one partition),
    // ascending node ids taking partitions in turn, each on disk
    // partition % diskCount of its master. Empty without a live node.
    static std::optional<PartitionMap> Assign(uint32_t partitionCount, const std::vector<MapNode>& nodes);

    // What the map's rules do when the nodes change. nodes lists the live
    // nodes and the absent ones the cluster still knows (live false); a
    // node not listed was dropped for good. dataElsewhere says whether a
    // partition's data can be read without its master (a shared store
    // behind the cache): then each partition of an absent master goes to
    // the live node with the fewest (the lowest id among equals), a new node
    // included. Without it a partition stays with its absent master and is
    // unavailable until that node returns, unless the master was dropped
    // for good: its data is gone with it, and the partition goes to a live
    // node as above, empty. A partition whose master lives never moves: its
    // master may hold what the shared store has not got yet. Returns whether
    // anything changed.
    bool Update(const std::vector<MapNode>& nodes, bool dataElsewhere);

    uint64_t Version() const { return mVersion; }
    const std::vector<PartitionEntry>& Partitions() const { return mPartitions; }
    // Ascending ids of the partitions node masters.
    std::vector<uint16_t> MasteredBy(uint16_t node) const;

    // The map as text, and back. Decode takes only what Encode can write
    // (it reads input from the network): anything else gives nothing.
    std::string Encode() const;
    static std::optional<PartitionMap> Decode(std::string_view text);

    bool operator==(const PartitionMap&) const = default;

private:
    void Move(uint16_t partition, const MapNode& to);
    void SetState(uint16_t partition, uint16_t state);

    uint64_t mVersion = 0;
    std::vector<PartitionEntry> mPartitions;  // by partition id
};

}  // namespace tarn::kiv::cluster

#endif
