#ifndef KIV_RPC_DATA_HANDLER_H
#define KIV_RPC_DATA_HANDLER_H

// What a node does with the data protocol's requests, and the plain types
// both sides of the protocol speak in. The protocol carries keys and values
// as bytes and never interprets them; partitions are the caller's.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_sdk_api.h"

namespace tarn::kiv::rpc {

// What one request may hold. A request beyond them is answered
// KIV_ERR_INVALID_ARG without reaching the handler: the peer is another
// process on the network.
inline constexpr size_t kMaxKeyBytes = KIV_MAX_KEY_LEN;
// Keys of one batch exist or ranges of one batch get.
inline constexpr size_t kMaxBatchItems = KIV_MAX_BATCH_EXIST;
// Bytes one get asks for, and all the ranges of one batch get together.
inline constexpr uint64_t kMaxReadBytes = 16u << 20;

struct KeyRef {
    uint32_t partition = 0;
    std::string_view key;
};

struct GetRange {
    KeyRef key;
    uint64_t offset = 0;
    uint32_t length = 0;
};

struct GetResult {
    int32_t result = KIV_OK;
    std::string value;
};

struct ObjectStat {
    uint64_t size = 0;
    time_t putTime = 0;  // seconds since the epoch
};

// One virtual per operation. Each returns a KivResult number and fills its
// outputs only when it returns KIV_OK (a get's value may be shorter than the
// range asked for, at the object's end). Calls come from the server's
// executor threads, several at once: implementations are thread-safe. The
// views passed in stay valid only during the call.
class DataHandler {
public:
    virtual ~DataHandler() = default;

    virtual int32_t Put(uint64_t tenant, const KeyRef& key, std::string_view value) = 0;
    virtual int32_t Get(uint64_t tenant, const GetRange& range, std::string& value) = 0;
    virtual int32_t Delete(uint64_t tenant, const KeyRef& key) = 0;
    virtual int32_t Stat(uint64_t tenant, const KeyRef& key, ObjectStat& stat) = 0;
    // `exists` arrives with keys.size() zeros; set exists[i] to 1 for a key that exists.
    virtual int32_t BatchExist(uint64_t tenant, std::span<const KeyRef> keys, std::vector<uint8_t>& exists) = 0;
    // `results` arrives with ranges.size() entries; results[i] answers ranges[i].
    virtual int32_t BatchGet(uint64_t tenant, std::span<const GetRange> ranges, std::vector<GetResult>& results) = 0;
};

}  // namespace tarn::kiv::rpc

#endif
