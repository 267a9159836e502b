/*
 * Hands the stream back unchanged for either side, already resolved.
 */
#include "stream_transport.h"

namespace tarn::kiv::rpc {

kj::Promise<kj::Own<kj::AsyncIoStream>> WrapStream(kj::Own<kj::AsyncIoStream> stream, StreamSide)
{
    return kj::mv(stream);
}

}  // namespace tarn::kiv::rpc
