#ifndef KIV_RPC_STREAM_TRANSPORT_H
#define KIV_RPC_STREAM_TRANSPORT_H

// The one place where a connection's byte stream is prepared before the
// data protocol runs over it, on both sides. Plain TCP today: the stream is
// used as it is. Encryption and peer verification belong here, so that the
// server and the client stay unaware of them.

#include <kj/async-io.h>

namespace tarn::kiv::rpc {

enum class StreamSide { kServer, kClient };

// Runs on the event loop that owns `stream`; resolves to the stream the
// protocol reads and writes, or fails when the peer cannot be admitted.
kj::Promise<kj::Own<kj::AsyncIoStream>> WrapStream(kj::Own<kj::AsyncIoStream> stream, StreamSide side);

}  // namespace tarn::kiv::rpc

#endif
