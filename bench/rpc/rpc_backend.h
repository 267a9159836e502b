#ifndef KIV_RPC_BACKEND_H
#define KIV_RPC_BACKEND_H

// The small interface every RPC library of the comparison implements, as the
// data protocol between nodes will use it: a request carries a key (and, for a
// put, a payload); a reply carries a result code (and, for a get, a payload).
// One backend file per library fills in an RpcBackend; the driver runs the
// same workloads through each.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::kiv::bench::rpc {

// Result codes of a reply. kBusy is the answer of a server whose request queue
// is full; the benchmark server never queues, so it never sends it.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kBusy = 1;
inline constexpr int32_t kInvalidArgument = 2;

// The largest payload a get may ask for; the server answers from one buffer of
// this size, filled once, so that a get measures the transport and not a store.
inline constexpr uint32_t kMaxPayload = 1u << 20;

// PEM files for mutual TLS: the CA that signed both sides, and this side's
// certificate and key. Both sides verify the peer against the CA.
struct TlsFiles {
    std::string caCert;
    std::string cert;
    std::string key;
};

// A server listening on 127.0.0.1. Its destructor stops it and joins its
// threads; replies under way are abandoned.
class RpcServer {
public:
    virtual ~RpcServer() = default;
    virtual uint16_t Port() const = 0;
};

// One connection to a server. A client is used by one thread only: the thread
// that created it. Every call blocks until its reply and returns the reply's
// result code; a transport failure throws std::runtime_error. A get for more
// than kMaxPayload bytes is answered kInvalidArgument.
class RpcClient {
public:
    virtual ~RpcClient() = default;
    // An empty request answered by an empty reply: the library's own round trip.
    virtual int32_t Echo() = 0;
    // Asks for `length` bytes (at most kMaxPayload) under `key`; the reply's
    // payload lands in `payload`.
    virtual int32_t Get(std::string_view key, uint32_t length, std::string& payload) = 0;
    virtual int32_t Put(std::string_view key, std::string_view payload) = 0;
};

struct RpcBackend {
    const char* name;
    // Starts a server on 127.0.0.1 at a port the kernel picks, served by
    // `workers` threads; with `tls`, it accepts only clients whose certificate
    // the CA signed. Throws std::runtime_error when it cannot start.
    std::unique_ptr<RpcServer> (*startServer)(unsigned workers, const std::optional<TlsFiles>& tls);
    // Connects to 127.0.0.1:port; with `tls`, verifies the server's
    // certificate (issued to 127.0.0.1) against the CA and presents its own.
    std::unique_ptr<RpcClient> (*connect)(uint16_t port, const std::optional<TlsFiles>& tls);
};

// The backend of a library whose server and client classes are built from
// the arguments of startServer and connect.
template <typename Server, typename Client>
RpcBackend BackendOf(const char* name)
{
    return {
        name,
        [](unsigned workers, const std::optional<TlsFiles>& tls) -> std::unique_ptr<RpcServer> {
            return std::make_unique<Server>(workers, tls);
        },
        [](uint16_t port, const std::optional<TlsFiles>& tls) -> std::unique_ptr<RpcClient> {
            return std::make_unique<Client>(port, tls);
        },
    };
}

extern const RpcBackend kGrpcBackend;
extern const RpcBackend kCapnpBackend;
// DataServer and DataClient of the data protocol; no TLS yet.
extern const RpcBackend kDataProtocolBackend;

// The bytes of a PEM file; throws std::runtime_error naming the file when it cannot be read.
std::string ReadPemFile(const std::string& path);

}  // namespace tarn::kiv::bench::rpc

#endif
