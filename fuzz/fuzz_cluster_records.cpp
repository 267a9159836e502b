// Runs the parsers of the cluster's records over the input (node records,
// the node id file, the partition map): they must never crash, and what they
// accept must be the canonical form, given back unchanged by the encoders.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "node_record.h"
#include "partition_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarn::kiv;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CmNodeInfo info;
    if (cluster::DecodeNodeInfo(text, info) && cluster::EncodeNodeInfo(info) != text) {
        abort();
    }
    CmNodeId id;
    if (cluster::DecodeNodeIdFile(text, id) && cluster::EncodeNodeIdFile(id) != text) {
        abort();
    }
    std::optional<cluster::PartitionMap> map = cluster::PartitionMap::Decode(text);
    if (map && map->Encode() != text) {
        abort();
    }
    return 0;
}
