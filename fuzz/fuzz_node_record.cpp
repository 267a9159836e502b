// Runs the parsers of node records and of the node id file over the input:
// they must never crash, and what they accept must be the canonical form,
// given back unchanged by the encoders.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node_record.h"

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
    return 0;
}
