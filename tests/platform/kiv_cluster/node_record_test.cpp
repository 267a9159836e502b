// The strict text forms of node records, node names and the id file.
#include "node_record.h"

#include <gtest/gtest.h>

namespace tarn::kiv::cluster {
namespace {

// A record at the edges: an IPv6 address with a zone, and a last disk with id 65535 and status
// 2147483647, one below the status the decode refuses.
CmNodeInfo SampleNode()
{
    CmNodeInfo info;
    info.id = CmNodeId(1, 7);
    info.ip = "fe80::1%eth0";
    info.port = 7201;
    info.status = 0;
    info.disks = {{0, 0}, {3, 1}, {65535, 2147483647}};
    return info;
}

TEST(NodeRecord, RoundTrips)
{
    const CmNodeInfo info = SampleNode();
    const std::string text = EncodeNodeInfo(info);
    // One "key value" line per field, in a fixed order, then a line for each disk, with every line
    // ending in a newline.
    EXPECT_EQ(text, "node 1.7\naddress fe80::1%eth0\nport 7201\nstatus 0\ndisk 0 0\ndisk 3 1\ndisk 65535 2147483647\n");
    CmNodeInfo back;
    ASSERT_TRUE(DecodeNodeInfo(text, back));
    EXPECT_TRUE(back.id == info.id);
    EXPECT_EQ(back.ip, info.ip);
    EXPECT_EQ(back.port, info.port);
    ASSERT_EQ(back.disks.size(), 3u);
    EXPECT_EQ(back.disks[2].diskId, 65535);
    EXPECT_EQ(back.disks[2].status, 2147483647);

    CmNodeInfo bare = info;
    bare.disks.clear();
    // A record with no disk lines decodes to an empty disk list.
    ASSERT_TRUE(DecodeNodeInfo(EncodeNodeInfo(bare), back));
    EXPECT_TRUE(back.disks.empty());
}

TEST(NodeRecord, RefusesEveryDeviation)
{
    const std::string head = "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0\n";
    // Each case differs from a valid record in one detail: a missing newline or field, a wrong
    // order, a number out of range, a leading zero or sign, a doubled blank, a carriage return, a
    // repeated disk, a blank line or an unknown key.
    const char* const cases[] = {
        "",
        "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0",    // no final newline
        "node 1.7\naddress 10.0.0.1\nport 7201\n",            // field missing
        "address 10.0.0.1\nnode 1.7\nport 7201\nstatus 0\n",  // out of order
        "node 1.0\naddress 10.0.0.1\nport 7201\nstatus 0\n",  // node 0
        "node 1.65536\naddress 10.0.0.1\nport 7201\nstatus 0\n",
        "node 01.7\naddress 10.0.0.1\nport 7201\nstatus 0\n",
        "node -1.7\naddress 10.0.0.1\nport 7201\nstatus 0\n",
        "node 1.7\naddress \nport 7201\nstatus 0\n",
        "node 1.7\naddress 10.0.0.1 x\nport 7201\nstatus 0\n",
        "node 1.7\naddress 10.0.0.1\nport 0\nstatus 0\n",
        "node 1.7\naddress 10.0.0.1\nport 65536\nstatus 0\n",
        "node 1.7\naddress 10.0.0.1\nport +7201\nstatus 0\n",
        "node 1.7\naddress 10.0.0.1\nport  7201\nstatus 0\n",
        "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0\r\n",
        "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0\ndisk 1\n",
        "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0\ndisk 1 0\ndisk 1 1\n",  // same disk twice
        "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0\ndisk 1 2147483648\n",
        "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0\ndisk 1 0\n\n",
        "node 1.7\naddress 10.0.0.1\nport 7201\nstatus 0\nextra 1\n",
    };
    for (const char* text : cases) {
        CmNodeInfo info;
        EXPECT_FALSE(DecodeNodeInfo(text, info)) << text;
    }
    std::string many = head;
    // Disks 0 through kMaxDisks inclusive make kMaxDisks + 1 distinct disks, one more than
    // allowed.
    for (size_t disk = 0; disk <= kMaxDisks; ++disk) {
        many += "disk " + std::to_string(disk) + " 0\n";
    }
    CmNodeInfo info;
    EXPECT_FALSE(DecodeNodeInfo(many, info)) << "more than " << kMaxDisks << " disks";
    // The length of 10 keeps the embedded NUL, which a plain C string would end at.
    EXPECT_FALSE(DecodeNodeInfo(head + std::string("disk 1 0\0\n", 10), info)) << "a NUL byte";
}

TEST(NodeIdFile, ParsesOnlyItsOneLine)
{
    CmNodeId id;
    // 65535, the largest node number, round-trips.
    ASSERT_TRUE(DecodeNodeIdFile(EncodeNodeIdFile(CmNodeId(1, 65535)), id));
    EXPECT_TRUE(id == CmNodeId(1, 65535));
    // Refused: no newline, an extra line, no dot, a trailing blank, capitals, an empty part on
    // either side of the dot, and non-text bytes.
    for (const char* text : {"", "node 1.5", "node 1.5\n\n", "node 1.5\nnode 1.6\n", "node 15\n", "node 1.5 \n",
                             "NODE 1.5\n", "node 1.\n", "node .5\n",
                             "\x7f"
                             "ELF"}) {
        EXPECT_FALSE(DecodeNodeIdFile(text, id)) << text;
    }
}

}  // namespace
}  // namespace tarn::kiv::cluster
