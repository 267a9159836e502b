/*
 * Builds, updates and serializes the partition map. Assign deals partitions round-robin over the
 * live nodes in ascending id order. Update sorts each partition by whether its master is live,
 * hands orphans to the least-loaded live nodes through Move, and marks the others through
 * SetState. It then bumps the map version only when some entry differs from a snapshot taken at
 * the start. Assign starts every entry at version 1; after that, Move and SetState are the only
 * places that raise an entry's version. Encode writes a header line plus one line per partition,
 * and Decode uses LineReader and DecodeEntry to accept only that exact shape.
 */
#include "partition_map.h"

#include "node_record.h"

#include <algorithm>
#include <map>
#include <set>

namespace tarn::kiv::cluster {

namespace {

constexpr std::string_view kMagic = "ptmap 1";
// More copies than any setting allows: a line claiming more is not ours.
constexpr uint64_t kMaxCopies = 16;

PartitionCopy CopyOn(const MapNode& node, uint32_t partition)
{
    // Spreads a master's partitions over its disks: partition 7 on a node with 3 disks lies on
    // disk 7 % 3 = 1. A memory-only node (diskCount 0) gets disk 0, which also avoids a modulo by
    // zero.
    const uint16_t disk = node.diskCount == 0 ? 0 : static_cast<uint16_t>(partition % node.diskCount);
    return PartitionCopy{node.node, disk, kPartitionNormal};
}

// Live nodes by id, so that every rule walks them in one order.
std::map<uint16_t, MapNode> LiveNodes(const std::vector<MapNode>& nodes)
{
    std::map<uint16_t, MapNode> live;
    for (const MapNode& node : nodes) {
        if (node.live) {
            // emplace keeps the first record when an id appears twice in nodes.
            live.emplace(node.node, node);
        }
    }
    return live;
}

// The node with the fewest partitions, the lowest id among equals.
uint16_t LeastLoaded(const std::map<uint16_t, uint32_t>& loads)
{
    // min_element returns the first of equal minima, and the map iterates in ascending id, which
    // gives the lowest-id tie-break. loads must not be empty: Update only calls this when there is
    // a live node.
    auto it = std::min_element(loads.begin(), loads.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
    return it->first;
}

// Reads words of a line as unsigned decimals without signs, blanks or
// leading zeros, so that only what Encode writes is taken.
class LineReader {
public:
    explicit LineReader(std::string_view line) : mRest(line) {}

    // Takes the word up to the next blank and parses it, failing if it exceeds max. A doubled
    // blank yields an empty word for ParseDecimal.
    bool Next(uint64_t max, uint64_t& value)
    {
        size_t end = mRest.find(' ');
        std::string_view word = mRest.substr(0, end);
        mRest = end == std::string_view::npos ? std::string_view{} : mRest.substr(end + 1);
        // Set only when the word just read was the last one. A trailing blank leaves mRest empty
        // but this false, so Done rejects "1 2 ".
        mEndSeen = end == std::string_view::npos;
        return ParseDecimal(word, max, value);
    }
    // Whether every word was read.
    bool Done() const { return mEndSeen && mRest.empty(); }

private:
    std::string_view mRest;
    bool mEndSeen = false;
};

// A line is version, state, master, copy count, then count triples of node, disk and state. For
// example, "3 0 2 1 2 0 0" is version 3, normal, master 2, and one copy on node 2, disk 0.
std::optional<PartitionEntry> DecodeEntry(std::string_view line)
{
    LineReader reader(line);
    PartitionEntry entry;
    uint64_t state = 0;
    uint64_t master = 0;
    uint64_t count = 0;
    // Each field is range-checked before it is narrowed below, so the casts cannot truncate.
    if (!reader.Next(UINT64_MAX, entry.version) || !reader.Next(kPartitionUnavailable, state) ||
        !reader.Next(UINT16_MAX, master) || !reader.Next(kMaxCopies, count) || count == 0) {
        return std::nullopt;
    }
    entry.state = static_cast<uint16_t>(state);
    entry.master = static_cast<uint16_t>(master);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t node = 0;
        uint64_t disk = 0;
        uint64_t copyState = 0;
        if (!reader.Next(UINT16_MAX, node) || !reader.Next(UINT16_MAX, disk) ||
            !reader.Next(kPartitionUnavailable, copyState)) {
            return std::nullopt;
        }
        entry.copies.push_back(
            PartitionCopy{static_cast<uint16_t>(node), static_cast<uint16_t>(disk), static_cast<uint16_t>(copyState)});
    }
    // Rejects extra words after the last triple and enforces the header's rule that copies[0] is
    // the master's copy.
    if (!reader.Done() || entry.copies[0].node != entry.master) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace

std::optional<PartitionMap> PartitionMap::Assign(uint32_t partitionCount, const std::vector<MapNode>& nodes)
{
    std::map<uint16_t, MapNode> live = LiveNodes(nodes);
    // Partition ids are narrowed to uint16_t in Update and Move, so kMaxPartitions (65536) keeps
    // every id within 0..65535.
    if (live.empty() || partitionCount == 0 || partitionCount > kMaxPartitions) {
        return std::nullopt;
    }
    // The pointers refer into live, which outlives the loop below.
    std::vector<const MapNode*> order;
    for (const auto& [id, node] : live) {
        order.push_back(&node);
    }
    PartitionMap map;
    map.mVersion = 1;
    map.mPartitions.resize(partitionCount);
    for (uint32_t p = 0; p < partitionCount; ++p) {
        // Round-robin over ascending ids. With 5 partitions and nodes 4 and 9, the masters are 4,
        // 9, 4, 9, 4, so counts differ by at most one.
        const MapNode& node = *order[p % order.size()];
        map.mPartitions[p] = PartitionEntry{1, kPartitionNormal, node.node, {CopyOn(node, p)}};
    }
    return map;
}

bool PartitionMap::Update(const std::vector<MapNode>& nodes, bool dataElsewhere)
{
    // Snapshot used only to tell whether anything changed, so the map version rises once per
    // effective update.
    const std::vector<PartitionEntry> before = mPartitions;
    std::map<uint16_t, MapNode> live = LiveNodes(nodes);
    std::set<uint16_t> known;
    for (const MapNode& node : nodes) {
        known.insert(node.node);
    }
    std::map<uint16_t, uint32_t> loads;
    for (const auto& [id, node] : live) {
        // Every live node starts at zero, so a node that masters nothing yet is the first to
        // receive orphans.
        loads[id] = 0;
    }
    std::vector<uint16_t> orphans;
    for (size_t p = 0; p < mPartitions.size(); ++p) {
        const auto partition = static_cast<uint16_t>(p);
        PartitionEntry& entry = mPartitions[p];
        if (live.count(entry.master) != 0) {
            ++loads[entry.master];
            // A returning master's unavailable partitions become normal again; this is a no-op for
            // partitions already normal.
            SetState(partition, kPartitionNormal);
        } else if ((dataElsewhere || known.count(entry.master) == 0) && !live.empty()) {
            orphans.push_back(partition);
        } else {
            SetState(partition, kPartitionUnavailable);
        }
    }
    // Loads already count every kept partition. With loads {1:3, 2:3, 5:0} and two orphans, both
    // go to node 5 (0, then 1).
    for (uint16_t partition : orphans) {
        const uint16_t to = LeastLoaded(loads);
        Move(partition, live.at(to));
        ++loads[to];
    }
    if (mPartitions == before) {
        return false;
    }
    ++mVersion;
    return true;
}

void PartitionMap::Move(uint16_t partition, const MapNode& to)
{
    PartitionEntry& entry = mPartitions[partition];
    entry.master = to.node;
    // The new master holds the only copy; any copies of the former master are dropped.
    entry.copies = {CopyOn(to, partition)};
    entry.state = kPartitionNormal;
    // The higher version is what fences the former master.
    ++entry.version;
}

void PartitionMap::SetState(uint16_t partition, uint16_t state)
{
    PartitionEntry& entry = mPartitions[partition];
    // Returns early so that setting an unchanged state does not bump the version.
    if (entry.state == state) {
        return;
    }
    entry.state = state;
    for (PartitionCopy& copy : entry.copies) {
        copy.state = state;
    }
    ++entry.version;
}

std::vector<uint16_t> PartitionMap::MasteredBy(uint16_t node) const
{
    std::vector<uint16_t> ids;
    for (size_t p = 0; p < mPartitions.size(); ++p) {
        if (mPartitions[p].master == node) {
            ids.push_back(static_cast<uint16_t>(p));
        }
    }
    return ids;
}

std::string PartitionMap::Encode() const
{
    // The header is the magic, the map version and the partition count, followed by one line per
    // partition in the layout DecodeEntry reads.
    std::string text = std::string(kMagic) + " " + std::to_string(mVersion) + " " + std::to_string(mPartitions.size()) +
                       "\n";
    for (const PartitionEntry& entry : mPartitions) {
        text += std::to_string(entry.version) + " " + std::to_string(entry.state) + " " + std::to_string(entry.master) +
                " " + std::to_string(entry.copies.size());
        for (const PartitionCopy& copy : entry.copies) {
            text += " " + std::to_string(copy.node) + " " + std::to_string(copy.disk) + " " +
                    std::to_string(copy.state);
        }
        text += "\n";
    }
    return text;
}

std::optional<PartitionMap> PartitionMap::Decode(std::string_view text)
{
    // Only newline-terminated lines count: a final line without '\n' fails, as Encode always ends
    // lines with one.
    auto nextLine = [&text](std::string_view& line) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return false;
        }
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    std::string_view line;
    // The magic must be followed by a blank, so a header such as "ptmap 12 ..." fails here.
    if (!nextLine(line) || line.substr(0, kMagic.size()) != kMagic || line.size() == kMagic.size() ||
        line[kMagic.size()] != ' ') {
        return std::nullopt;
    }
    LineReader header(line.substr(kMagic.size() + 1));
    PartitionMap map;
    uint64_t count = 0;
    // count must lie in 1..kMaxPartitions, like Assign's partitionCount.
    if (!header.Next(UINT64_MAX, map.mVersion) || !header.Next(kMaxPartitions, count) || count == 0 || !header.Done()) {
        return std::nullopt;
    }
    for (uint64_t p = 0; p < count; ++p) {
        std::optional<PartitionEntry> entry;
        if (!nextLine(line) || !(entry = DecodeEntry(line))) {
            return std::nullopt;
        }
        map.mPartitions.push_back(std::move(*entry));
    }
    // Text after the last announced partition line makes the whole map invalid.
    if (!text.empty()) {
        return std::nullopt;
    }
    return map;
}

}  // namespace tarn::kiv::cluster
