// The node-to-node data protocol itself (DataServer and DataClient) as one
// more backend: its get goes through the request executor and back, which
// the plain Cap'n Proto service of rpc_capnp.cpp does not.
#include <stdexcept>
#include <vector>

#include "data_client.h"
#include "data_server.h"
#include "rpc_backend.h"

namespace tarn::kiv::bench::rpc {
namespace {

namespace data = tarn::kiv::rpc;

// Answers gets from one buffer filled once, so a get measures the protocol
// and not a store.
class BufferHandler final : public data::DataHandler {
public:
    int32_t Put(uint64_t, const data::KeyRef&, std::string_view) override { return KIV_OK; }

    int32_t Get(uint64_t, const data::GetRange& range, std::string& value) override
    {
        if (range.length > kMaxPayload) {
            return KIV_ERR_INVALID_ARG;
        }
        value.assign(bytes_.data(), range.length);
        return KIV_OK;
    }

    int32_t Delete(uint64_t, const data::KeyRef&) override { return KIV_OK; }
    int32_t Stat(uint64_t, const data::KeyRef&, data::ObjectStat&) override { return KIV_OK; }
    int32_t BatchExist(uint64_t, std::span<const data::KeyRef>, std::vector<uint8_t>&) override { return KIV_OK; }
    int32_t BatchGet(uint64_t, std::span<const data::GetRange>, std::vector<data::GetResult>&) override
    {
        return KIV_OK;
    }

private:
    const std::vector<char> bytes_ = std::vector<char>(kMaxPayload, 'd');
};

// The executor as the settings have it by default: 8 threads, 1024 requests.
data::DataServerOptions ServerOptions(unsigned workers)
{
    data::DataServerOptions options;
    options.workers = workers;
    options.executorThreads = 8;
    options.executorQueueSize = 1024;
    return options;
}

class DataProtocolServer final : public RpcServer {
public:
    DataProtocolServer(unsigned workers, const std::optional<TlsFiles>& tls) : server_(Checked(workers, tls), handler_)
    {
    }

    uint16_t Port() const override { return server_.Port(); }

private:
    static data::DataServerOptions Checked(unsigned workers, const std::optional<TlsFiles>& tls)
    {
        if (tls) {
            throw std::runtime_error("the data protocol does not speak TLS yet");
        }
        return ServerOptions(workers);
    }

    BufferHandler handler_;
    data::DataServer server_;
};

class DataProtocolClient final : public RpcClient {
public:
    DataProtocolClient(uint16_t port, const std::optional<TlsFiles>&) : client_({"127.0.0.1", port}) {}

    int32_t Echo() override { return Checked(client_.Ping()); }

    int32_t Get(std::string_view key, uint32_t length, std::string& payload) override
    {
        return Checked(client_.Get(1, {{0, key}, 0, length}, payload));
    }

    int32_t Put(std::string_view key, std::string_view payload) override
    {
        return Checked(client_.Put(1, {0, key}, payload));
    }

private:
    // A transport failure throws, as the interface has it.
    static int32_t Checked(int32_t result)
    {
        if (result == KIV_ERR_IO) {
            throw std::runtime_error("data protocol call failed or timed out");
        }
        return result;
    }

    data::DataClient client_;
};

}  // namespace

const RpcBackend kDataProtocolBackend = BackendOf<DataProtocolServer, DataProtocolClient>("data protocol");

}  // namespace tarn::kiv::bench::rpc
