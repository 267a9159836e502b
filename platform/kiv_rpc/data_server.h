#ifndef KIV_RPC_DATA_SERVER_H
#define KIV_RPC_DATA_SERVER_H

// The node's side of the data protocol. `workers` event-loop threads share
// one listening socket (a connection stays on the loop that accepted it) and
// hand each request, once checked against the limits of data_handler.h, to
// an executor of `executorThreads` threads behind a queue of
// `executorQueueSize` requests. The handler runs only on executor threads,
// never on an event loop.
//
// Answers that do not come from the handler:
//   KIV_ERR_INVALID_ARG   the request exceeds a limit (the handler is not called)
//   KIV_ERR_BUSY          the executor's queue is full: answered at once; the
//                         queue never holds more than its size
//   KIV_ERR_NOT_STARTED   the server is stopping: requests still queued, and
//                         requests arriving after Stop began
//   KIV_ERR_INTERNAL      the handler threw
// A peer's unanswered calls are bounded by `peerFlowLimitBytes`: past it
// the server stops reading that connection until replies go out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "data_handler.h"

namespace tarn::kiv::rpc {

// Filled by the engine from its settings: the address the ip mask selects,
// veyra.net.data.listen_port, veyra.net.rpc.data.workers_count and
// veyra.net.request.executor.thread.num / .queue.size. Counts of 0 are
// taken as 1.
struct DataServerOptions {
    std::string address = "127.0.0.1";  // IPv4, dotted
    uint16_t port = 0;                  // 0 picks a free port (see Port())
    size_t workers = 1;
    size_t executorThreads = 1;
    size_t executorQueueSize = 1024;
    // Request bytes of one peer's calls not answered yet, past which its
    // connection is not read until replies go out.
    size_t peerFlowLimitBytes = 64u << 20;
};

class DataServer {
public:
    // Listens and starts every thread; throws std::runtime_error when the
    // address cannot be listened on (nothing is left running then). The
    // handler outlives the server.
    DataServer(const DataServerOptions& options, DataHandler& handler);
    ~DataServer();  // Stop()

    DataServer(const DataServer&) = delete;
    DataServer& operator=(const DataServer&) = delete;

    uint16_t Port() const;

    // Answers the queued requests KIV_ERR_NOT_STARTED, waits for the
    // handler calls under way, then closes every connection and the
    // listening socket and joins every thread. A reply not yet written when
    // the connections close reaches its peer as a dropped connection.
    // Idempotent; not from a handler.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace tarn::kiv::rpc

#endif
