#include "partition_map.h"

#include <gtest/gtest.h>

#include <map>

namespace tarn::kiv::cluster {
namespace {

std::vector<uint16_t> Masters(const PartitionMap& map)
{
    std::vector<uint16_t> masters;
    for (const PartitionEntry& entry : map.Partitions()) {
        masters.push_back(entry.master);
    }
    return masters;
}

std::map<uint16_t, size_t> Loads(const PartitionMap& map)
{
    std::map<uint16_t, size_t> loads;
    for (const PartitionEntry& entry : map.Partitions()) {
        ++loads[entry.master];
    }
    return loads;
}

TEST(PartitionMapAssign, MastersTakeTurnsInIdOrderOnTheirOwnDisks)
{
    // Listed out of order, one node not registered, one without disks.
    std::vector<MapNode> nodes = {{9, 2, true}, {2, 3, true}, {4, 1, false}, {5, 0, true}};
    std::optional<PartitionMap> map = PartitionMap::Assign(7, nodes);
    ASSERT_TRUE(map);
    EXPECT_EQ(Masters(*map), (std::vector<uint16_t>{2, 5, 9, 2, 5, 9, 2}));
    EXPECT_EQ(map->Version(), 1u);
    for (size_t p = 0; p < map->Partitions().size(); ++p) {
        const PartitionEntry& entry = map->Partitions()[p];
        SCOPED_TRACE(p);
        ASSERT_EQ(entry.copies.size(), 1u);
        uint16_t disks = entry.master == 2 ? 3 : entry.master == 9 ? 2 : 0;
        EXPECT_EQ(entry.copies[0], (PartitionCopy{entry.master, static_cast<uint16_t>(disks ? p % disks : 0), 0}));
        EXPECT_EQ(entry.state, kPartitionNormal);
        EXPECT_EQ(entry.version, 1u);
    }
}

TEST(PartitionMapAssign, RefusesWhatCannotBeAMap)
{
    struct Case {
        const char* name;
        uint32_t partitions;
        std::vector<MapNode> nodes;
    };
    const Case cases[] = {
        {"no node", 4, {}},
        {"no live node", 4, {{1, 1, false}}},
        {"no partition", 0, {{1, 1, true}}},
        {"too many partitions", PartitionMap::kMaxPartitions + 1, {{1, 1, true}}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(PartitionMap::Assign(c.partitions, c.nodes)) << c.name;
    }
    EXPECT_TRUE(PartitionMap::Assign(PartitionMap::kMaxPartitions, {{1, 1, true}}));
}

TEST(PartitionMapUpdate, WithSharedDataALostMastersPartitionsGoToTheLeastLoaded)
{
    PartitionMap map = *PartitionMap::Assign(16, {{1, 1, true}, {2, 1, true}, {3, 1, true}});
    const PartitionMap before = map;

    // Node 2 is lost and node 4 arrives: 2's partitions go to 4 until it has
    // as many as the others, then in turn.
    ASSERT_TRUE(map.Update({{1, 1, true}, {2, 1, false}, {3, 1, true}, {4, 2, true}}, true));
    EXPECT_TRUE(map.MasteredBy(2).empty());
    EXPECT_EQ(Loads(map), (std::map<uint16_t, size_t>{{1, 6}, {3, 5}, {4, 5}}));
    EXPECT_GT(map.Version(), before.Version());
    for (size_t p = 0; p < map.Partitions().size(); ++p) {
        const PartitionEntry& was = before.Partitions()[p];
        const PartitionEntry& now = map.Partitions()[p];
        SCOPED_TRACE(p);
        if (was.master == 2) {
            // A new master comes with a new version: the former one is fenced.
            EXPECT_GT(now.version, was.version);
            const uint16_t disk = now.master == 4 ? p % 2 : 0;  // node 4 has two disks
            EXPECT_EQ(now.copies, (std::vector<PartitionCopy>{{now.master, disk, 0}}));
            EXPECT_EQ(now.state, kPartitionNormal);
        } else {
            // A partition whose master lives never moves.
            EXPECT_EQ(now, was);
        }
    }

    // Node 2's return moves nothing back, and the same input changes nothing.
    const PartitionMap settled = map;
    EXPECT_FALSE(map.Update({{1, 1, true}, {2, 1, true}, {3, 1, true}, {4, 2, true}}, true));
    EXPECT_EQ(map, settled);
}

TEST(PartitionMapUpdate, WithoutSharedDataAPartitionWaitsForItsMaster)
{
    PartitionMap map = *PartitionMap::Assign(4, {{1, 1, true}, {2, 1, true}});
    const std::vector<uint16_t> masters = Masters(map);

    ASSERT_TRUE(map.Update({{1, 1, true}, {2, 1, false}}, false));
    EXPECT_EQ(Masters(map), masters);
    for (uint16_t p : map.MasteredBy(2)) {
        EXPECT_EQ(map.Partitions()[p].state, kPartitionUnavailable);
        EXPECT_EQ(map.Partitions()[p].copies[0].state, kPartitionUnavailable);
        EXPECT_EQ(map.Partitions()[p].version, 2u);
    }
    for (uint16_t p : map.MasteredBy(1)) {
        EXPECT_EQ(map.Partitions()[p].state, kPartitionNormal);
        EXPECT_EQ(map.Partitions()[p].version, 1u);
    }
    EXPECT_FALSE(map.Update({{1, 1, true}, {2, 1, false}}, false));

    ASSERT_TRUE(map.Update({{1, 1, true}, {2, 1, true}}, false));
    for (uint16_t p : map.MasteredBy(2)) {
        EXPECT_EQ(map.Partitions()[p].state, kPartitionNormal);
        EXPECT_EQ(map.Partitions()[p].version, 3u);
    }

    // A master dropped for good took its data with it: its partitions go,
    // empty, to the live nodes, even without shared data.
    ASSERT_TRUE(map.Update({{1, 1, true}, {3, 1, true}}, false));
    EXPECT_EQ(Loads(map), (std::map<uint16_t, size_t>{{1, 2}, {3, 2}}));
    for (uint16_t p : map.MasteredBy(3)) {
        EXPECT_EQ(map.Partitions()[p].state, kPartitionNormal);
        EXPECT_EQ(map.Partitions()[p].version, 4u);
    }

    // With shared data but no live node at all there is nowhere to go.
    ASSERT_TRUE(map.Update({}, true));
    for (const PartitionEntry& entry : map.Partitions()) {
        EXPECT_EQ(entry.state, kPartitionUnavailable);
    }
}

TEST(PartitionMapText, RoundTripsWhatUpdatesMake)
{
    PartitionMap map = *PartitionMap::Assign(5, {{1, 2, true}, {7, 3, true}});
    map.Update({{1, 2, true}, {7, 3, false}}, false);
    std::string text = map.Encode();
    EXPECT_EQ(text, "ptmap 1 2 5\n"
                    "1 0 1 1 1 0 0\n"
                    "2 1 7 1 7 1 1\n"
                    "1 0 1 1 1 0 0\n"
                    "2 1 7 1 7 0 1\n"
                    "1 0 1 1 1 0 0\n");
    std::optional<PartitionMap> back = PartitionMap::Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, map);
}

TEST(PartitionMapText, DecodeTakesOnlyWhatEncodeWrites)
{
    const std::string good = "ptmap 1 3 2\n1 0 1 1 1 0 0\n2 0 2 1 2 0 0\n";
    ASSERT_TRUE(PartitionMap::Decode(good));
    const char* bad[] = {
        "",
        "ptmap 1 3 2\n1 0 1 1 1 0 0\n",                         // a partition short
        "ptmap 1 3 2\n1 0 1 1 1 0 0\n2 0 2 1 2 0 0\nx",         // trailing bytes
        "ptmap 1 3 2\n1 0 1 1 1 0 0\n2 0 2 1 2 0 0",            // no last newline
        "ptmap 2 3 2\n1 0 1 1 1 0 0\n2 0 2 1 2 0 0\n",          // another format
        "ptmap 1 3 0\n",                                        // no partition
        "ptmap 1 3 65537\n",                                    // too many
        "ptmap 1 03 2\n1 0 1 1 1 0 0\n2 0 2 1 2 0 0\n",         // leading zero
        "ptmap 1 -3 2\n1 0 1 1 1 0 0\n2 0 2 1 2 0 0\n",         // sign
        "ptmap 1 3 2 \n1 0 1 1 1 0 0\n2 0 2 1 2 0 0\n",         // trailing blank
        "ptmap 1 3 2\n1 0 1 0\n2 0 2 1 2 0 0\n",                // no copy
        "ptmap 1 3 2\n1 0 1 1 2 0 0\n2 0 2 1 2 0 0\n",          // master is not its first copy
        "ptmap 1 3 2\n1 2 1 1 1 0 0\n2 0 2 1 2 0 0\n",          // unknown state
        "ptmap 1 3 2\n1 0 1 1 1 0 0 9\n2 0 2 1 2 0 0\n",        // a word too many
        "ptmap 1 3 2\n1 0 1 2 1 0 0\n2 0 2 1 2 0 0\n",          // a copy short
        "ptmap 1 3 2\n1 0 65536 1 65536 0 0\n2 0 2 1 2 0 0\n",  // node id out of range
        "ptmap 1 3 2\n1 0 1 17 1 0 0\n2 0 2 1 2 0 0\n",         // too many copies
        "ptmap 1 18446744073709551616 1\n1 0 1 1 1 0 0\n",      // version out of range
    };
    for (const char* text : bad) {
        EXPECT_FALSE(PartitionMap::Decode(text)) << text;
    }
}

}  // namespace
}  // namespace tarn::kiv::cluster
