#ifndef KIV_RPC_DATA_CLIENT_H
#define KIV_RPC_DATA_CLIENT_H

// A connection to one peer's DataServer, for calls from any number of
// threads at once. An event-loop thread of its own does the I/O; a calling
// thread blocks until its reply, its deadline or the client's end.
//
// Results that do not come from the peer:
//   KIV_ERR_IO            no reply within `timeout` (connecting included), the
//                         peer could not be reached, or the connection dropped
//   KIV_ERR_NOT_STARTED   the client is being destroyed
// The first call connects; after a connection fails or drops, the next call
// connects again. A call that timed out leaves the connection as it is; a
// connection whose peer stops acknowledging for longer than `timeout` (a
// machine lost, the network cut) is dropped by the kernel's keep-alive and
// user time-out.
// Outputs are written only when the call returns KIV_OK.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_handler.h"

namespace tarn::kiv::rpc {

struct DataClientOptions {
    std::string host = "127.0.0.1";  // IPv4, dotted
    uint16_t port = 0;
    // Each call's deadline, connecting included: veyra.work.net.timeout.
    std::chrono::milliseconds timeout{3000};
};

class DataClient {
public:
    // Starts the event-loop thread; connects on the first call.
    explicit DataClient(const DataClientOptions& options);
    // Completes every waiting call with KIV_ERR_NOT_STARTED, waits until
    // they returned, then closes the connection and joins the thread.
    ~DataClient();

    DataClient(const DataClient&) = delete;
    DataClient& operator=(const DataClient&) = delete;

    // A round trip answered by the peer's event loop, not its handler.
    int32_t Ping();
    int32_t Put(uint64_t tenant, const KeyRef& key, std::string_view value);
    int32_t Get(uint64_t tenant, const GetRange& range, std::string& value);
    int32_t Delete(uint64_t tenant, const KeyRef& key);
    int32_t Stat(uint64_t tenant, const KeyRef& key, ObjectStat& stat);
    // exists[i] is 1 when keys[i] exists, 0 otherwise.
    int32_t BatchExist(uint64_t tenant, std::span<const KeyRef> keys, std::vector<uint8_t>& exists);
    // results[i] answers ranges[i].
    int32_t BatchGet(uint64_t tenant, std::span<const GetRange> ranges, std::vector<GetResult>& results);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace tarn::kiv::rpc

#endif
