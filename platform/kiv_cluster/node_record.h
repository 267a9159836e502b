#ifndef KIV_NODE_RECORD_H
#define KIV_NODE_RECORD_H

// The text forms of a node's records, as kept in ZooKeeper and in the data
// directory. They are read from the network and from disk, so the parsers
// are strict: any deviation from the form is a failure, never a guess.
//
// A node's name, in entry names and records: "GROUP.NODE" in decimal
// ("1.5"), no sign, no leading zeros, node never 0.
//
// A node record (CmNodeInfo), one field a line, each line ending in "\n",
// in this order, disks last, at most kMaxDisks of them with distinct ids:
//
//   node 1.5
//   address 10.0.0.7          (1 to 255 of [0-9A-Za-z.:_%-])
//   port 7201                 (1 to 65535)
//   status 0                  (0 to 65535; 0 up)
//   disk 0 0                  (disk id 0 to 65535, state 0 to 2147483647; 0 in service)
//
// The node id file of the data directory: the single line "node 1.5\n".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv_client.h"

namespace tarn::kiv::cluster {

constexpr size_t kMaxDisks = 1024;

// A decimal number of at most max: digits only, no sign,
// no leading zero.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value);

std::string NodeName(const CmNodeId& id);
bool ParseNodeName(std::string_view text, CmNodeId& id);

std::string EncodeNodeInfo(const CmNodeInfo& info);
// On false, info is left in an unspecified state.
bool DecodeNodeInfo(std::string_view text, CmNodeInfo& info);

std::string EncodeNodeIdFile(const CmNodeId& id);
bool DecodeNodeIdFile(std::string_view text, CmNodeId& id);

}  // namespace tarn::kiv::cluster

#endif
