// The service on Cap'n Proto. An event loop is single-threaded, so a server
// with N workers is N threads, each with its own loop, all accepting on one
// listening socket: a connection belongs to the loop that accepted it. A
// client owns a loop of its own on the thread that created it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/compat/tls.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kv_service.capnp.h"
#include "rpc_backend.h"

namespace tarn::kiv::bench::rpc {
namespace {

using tarn::kiv::rpc::KvService;

const kj::byte* PayloadSource()
{
    static const std::vector<kj::byte> bytes(kMaxPayload, 'c');
    return bytes.data();
}

class KvServiceImpl final : public KvService::Server {
protected:
    kj::Promise<void> echo(EchoContext) override { return kj::READY_NOW; }

    kj::Promise<void> get(GetContext context) override
    {
        const uint32_t length = context.getParams().getLength();
        if (length > kMaxPayload) {
            context.getResults().setResult(kInvalidArgument);
            return kj::READY_NOW;
        }
        // Sized up front so that the payload is copied once, into the first segment.
        auto results = context.getResults(capnp::MessageSize{length / sizeof(capnp::word) + 8, 0});
        results.setResult(kOk);
        results.setPayload(kj::arrayPtr(PayloadSource(), length));
        return kj::READY_NOW;
    }

    kj::Promise<void> put(PutContext context) override
    {
        context.getResults().setResult(kOk);
        return kj::READY_NOW;
    }
};

// The TLS context of one side: the CA both sides trust and this side's key
// pair; a server also requires the client's certificate.
class TlsSide {
public:
    TlsSide(const TlsFiles& files, bool server)
        : ca_(kj::heapString(ReadPemFile(files.caCert))), key_(kj::heapString(ReadPemFile(files.key))),
          cert_(kj::heapString(ReadPemFile(files.cert))), keypair_{kj::TlsPrivateKey(key_), kj::TlsCertificate(cert_)},
          trusted_(kj::TlsCertificate(ca_))
    {
        kj::TlsContext::Options options;
        options.useSystemTrustStore = false;
        options.trustedCertificates = kj::arrayPtr(&trusted_, 1);
        options.defaultKeypair = keypair_;
        options.verifyClients = server;
        context_ = kj::heap<kj::TlsContext>(kj::mv(options));
    }

    kj::TlsContext& Context() { return *context_; }

private:
    kj::String ca_;
    kj::String key_;
    kj::String cert_;
    kj::TlsKeypair keypair_;
    kj::TlsCertificate trusted_;
    kj::Own<kj::TlsContext> context_;
};

std::runtime_error Failure(const char* what, const kj::Exception& exception)
{
    return std::runtime_error(std::string(what) + ": " + exception.getDescription().cStr());
}

class CapnpServer final : public RpcServer {
public:
    CapnpServer(unsigned workers, const std::optional<TlsFiles>& tls)
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listenFd_, SOMAXCONN) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const std::string error = std::strerror(errno);
            if (listenFd_ >= 0) {
                ::close(listenFd_);
            }
            throw std::runtime_error("Cap'n Proto server could not listen on 127.0.0.1: " + error);
        }
        port_ = ntohs(address.sin_port);
        loops_.resize(workers);
        try {
            for (auto& loop : loops_) {
                std::promise<void> started;
                auto ready = started.get_future();
                threads_.emplace_back([this, &loop, &tls, &started] { Serve(loop, tls, started); });
                ready.get();
            }
        } catch (...) {
            Stop();
            throw;
        }
    }

    ~CapnpServer() override { Stop(); }

    uint16_t Port() const override { return port_; }

private:
    struct Loop {
        const kj::Executor* executor = nullptr;
        kj::Own<kj::PromiseFulfiller<void>> stop;
    };

    // Ends every loop that started, joins every thread and closes the socket.
    void Stop()
    {
        for (auto& loop : loops_) {
            try {
                if (loop.executor != nullptr) {
                    loop.executor->executeSync([&loop] { loop.stop->fulfill(); });
                }
            } catch (const kj::Exception&) {
                // That loop has already ended on an error of its own, said when it ended.
            }
        }
        for (auto& thread : threads_) {
            thread.join();
        }
        ::close(listenFd_);
    }

    // Runs one worker's loop until its stop promise is fulfilled. `started`
    // is set once the loop accepts (or with the error that kept it from it);
    // an error after that ends this loop only and is printed.
    void Serve(Loop& loop, const std::optional<TlsFiles>& tls, std::promise<void>& started)
    {
        bool accepting = false;
        try {
            auto io = kj::setupAsyncIo();
            std::optional<TlsSide> tlsSide;
            kj::Own<kj::ConnectionReceiver> receiver = io.lowLevelProvider->wrapListenSocketFd(
                listenFd_, kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
            if (tls) {
                receiver = tlsSide.emplace(*tls, true).Context().wrapPort(kj::mv(receiver));
            }
            capnp::TwoPartyServer server(kj::heap<KvServiceImpl>());
            auto stop = kj::newPromiseAndFulfiller<void>();
            loop.stop = kj::mv(stop.fulfiller);
            loop.executor = &kj::getCurrentThreadExecutor();
            auto serving = server.listen(*receiver).exclusiveJoin(kj::mv(stop.promise));
            started.set_value();
            accepting = true;
            serving.wait(io.waitScope);
        } catch (const kj::Exception& exception) {
            const auto failure = Failure("Cap'n Proto server failed", exception);
            if (accepting) {
                std::fprintf(stderr, "%s\n", failure.what());
            } else {
                started.set_exception(std::make_exception_ptr(failure));
            }
        }
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::vector<Loop> loops_;
    std::vector<std::thread> threads_;
};

class CapnpClient final : public RpcClient {
public:
    CapnpClient(uint16_t port, const std::optional<TlsFiles>& tls) : io_(kj::setupAsyncIo())
    {
        try {
            auto address = io_.provider->getNetwork().parseAddress("127.0.0.1", port).wait(io_.waitScope);
            stream_ = address->connect().wait(io_.waitScope);
            if (tls) {
                stream_ =
                    tls_.emplace(*tls, false).Context().wrapClient(kj::mv(stream_), "localhost").wait(io_.waitScope);
            }
            client_ = kj::heap<capnp::TwoPartyClient>(*stream_);
            service_ = client_->bootstrap().castAs<KvService>();
        } catch (const kj::Exception& exception) {
            throw Failure("Cap'n Proto client could not connect", exception);
        }
    }

    // The library's members may throw from their destructors; a client that
    // cannot close cleanly ends the program.
    ~CapnpClient() noexcept override {}

    int32_t Echo() override
    {
        try {
            service_.echoRequest(capnp::MessageSize{4, 0}).send().wait(io_.waitScope);
            return kOk;
        } catch (const kj::Exception& exception) {
            throw Failure("Cap'n Proto echo failed", exception);
        }
    }

    int32_t Get(std::string_view key, uint32_t length, std::string& payload) override
    {
        try {
            auto request = service_.getRequest(capnp::MessageSize{key.size() / sizeof(capnp::word) + 8, 0});
            request.setKey(AsBytes(key));
            request.setLength(length);
            auto reply = request.send().wait(io_.waitScope);
            auto bytes = reply.getPayload();
            payload.assign(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
            return reply.getResult();
        } catch (const kj::Exception& exception) {
            throw Failure("Cap'n Proto get failed", exception);
        }
    }

    int32_t Put(std::string_view key, std::string_view payload) override
    {
        try {
            auto request = service_.putRequest(
                capnp::MessageSize{(key.size() + payload.size()) / sizeof(capnp::word) + 8, 0});
            request.setKey(AsBytes(key));
            request.setPayload(AsBytes(payload));
            return request.send().wait(io_.waitScope).getResult();
        } catch (const kj::Exception& exception) {
            throw Failure("Cap'n Proto put failed", exception);
        }
    }

private:
    static kj::ArrayPtr<const kj::byte> AsBytes(std::string_view text)
    {
        return kj::arrayPtr(reinterpret_cast<const kj::byte*>(text.data()), text.size());
    }

    // Declared in the order they are built; destroyed the other way round.
    kj::AsyncIoContext io_;
    std::optional<TlsSide> tls_;
    kj::Own<kj::AsyncIoStream> stream_;
    kj::Own<capnp::TwoPartyClient> client_;
    KvService::Client service_{nullptr};
};

}  // namespace

const RpcBackend kCapnpBackend = BackendOf<CapnpServer, CapnpClient>("capnp");

}  // namespace tarn::kiv::bench::rpc
