// The service on gRPC. The server is the asynchronous one: one completion
// queue per worker thread, each thread polling its own queue, so that the
// worker count is exactly the number of threads that run handlers. The
// client is the synchronous stub over a channel of its own.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kv_service.grpc.pb.h"
#include "rpc_backend.h"

namespace tarn::kiv::bench::rpc {
namespace {

using tarn::kiv::rpc::EchoReply;
using tarn::kiv::rpc::EchoRequest;
using tarn::kiv::rpc::GetReply;
using tarn::kiv::rpc::GetRequest;
using tarn::kiv::rpc::KvService;
using tarn::kiv::rpc::PutReply;
using tarn::kiv::rpc::PutRequest;

const std::string& PayloadSource()
{
    static const std::string bytes(kMaxPayload, 'g');
    return bytes;
}

void HandleEcho(const EchoRequest&, EchoReply&)
{
}

void HandleGet(const GetRequest& request, GetReply& reply)
{
    if (request.length() > kMaxPayload) {
        reply.set_result(kInvalidArgument);
        return;
    }
    reply.set_result(kOk);
    reply.set_payload(PayloadSource().data(), request.length());
}

void HandlePut(const PutRequest&, PutReply& reply)
{
    reply.set_result(kOk);
}

// One tag on a completion queue: an event for the call it names.
class CallTag {
public:
    virtual ~CallTag() = default;
    virtual void Proceed(bool ok) = 0;
};

// One unary call of one method, from the request that waits for it to its
// reply. Once a request arrives it asks for the next of the same method on the
// same queue before it handles this one, so each queue always waits for one
// call of every method.
template <typename Request, typename Reply>
class UnaryCall final : public CallTag {
public:
    using Requester = void (KvService::AsyncService::*)(grpc::ServerContext*, Request*,
                                                        grpc::ServerAsyncResponseWriter<Reply>*, grpc::CompletionQueue*,
                                                        grpc::ServerCompletionQueue*, void*);
    using Handler = void (*)(const Request&, Reply&);

    static void Await(KvService::AsyncService& service, grpc::ServerCompletionQueue& queue, Requester requester,
                      Handler handler)
    {
        auto* call = new UnaryCall(service, queue, requester, handler);
        (service.*requester)(&call->context_, &call->request_, &call->writer_, &queue, &queue, call);
    }

    void Proceed(bool ok) override
    {
        // A failed wait means the server is shutting down; a finished reply ends the call.
        if (!ok || replied_) {
            delete this;
            return;
        }
        Await(service_, queue_, requester_, handler_);
        handler_(request_, reply_);
        replied_ = true;
        writer_.Finish(reply_, grpc::Status::OK, this);
    }

private:
    UnaryCall(KvService::AsyncService& service, grpc::ServerCompletionQueue& queue, Requester requester,
              Handler handler)
        : service_(service), queue_(queue), requester_(requester), handler_(handler), writer_(&context_)
    {
    }

    KvService::AsyncService& service_;
    grpc::ServerCompletionQueue& queue_;
    Requester requester_;
    Handler handler_;
    grpc::ServerContext context_;
    Request request_;
    Reply reply_;
    grpc::ServerAsyncResponseWriter<Reply> writer_;
    bool replied_ = false;
};

class GrpcServer final : public RpcServer {
public:
    GrpcServer(unsigned workers, const std::optional<TlsFiles>& tls)
    {
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", Credentials(tls), &port);
        builder.RegisterService(&service_);
        for (unsigned i = 0; i < workers; ++i) {
            queues_.push_back(builder.AddCompletionQueue());
        }
        server_ = builder.BuildAndStart();
        if (server_ == nullptr || port == 0) {
            throw std::runtime_error("gRPC server could not start on 127.0.0.1");
        }
        port_ = static_cast<uint16_t>(port);
        for (auto& queue : queues_) {
            UnaryCall<EchoRequest, EchoReply>::Await(service_, *queue, &KvService::AsyncService::RequestEcho,
                                                     HandleEcho);
            UnaryCall<GetRequest, GetReply>::Await(service_, *queue, &KvService::AsyncService::RequestGet, HandleGet);
            UnaryCall<PutRequest, PutReply>::Await(service_, *queue, &KvService::AsyncService::RequestPut, HandlePut);
            threads_.emplace_back([queue = queue.get()] { Serve(*queue); });
        }
    }

    ~GrpcServer() override
    {
        // The queues may be shut down only once the server's shutdown returned.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        for (auto& queue : queues_) {
            queue->Shutdown();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    uint16_t Port() const override { return port_; }

private:
    static std::shared_ptr<grpc::ServerCredentials> Credentials(const std::optional<TlsFiles>& tls)
    {
        if (!tls) {
            return grpc::InsecureServerCredentials();
        }
        grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        options.pem_root_certs = ReadPemFile(tls->caCert);
        options.pem_key_cert_pairs.push_back({ReadPemFile(tls->key), ReadPemFile(tls->cert)});
        return grpc::SslServerCredentials(options);
    }

    static void Serve(grpc::ServerCompletionQueue& queue)
    {
        void* tag = nullptr;
        bool ok = false;
        while (queue.Next(&tag, &ok)) {
            static_cast<CallTag*>(tag)->Proceed(ok);
        }
    }

    KvService::AsyncService service_;
    std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
    std::unique_ptr<grpc::Server> server_;
    std::vector<std::thread> threads_;
    uint16_t port_ = 0;
};

class GrpcClient final : public RpcClient {
public:
    GrpcClient(uint16_t port, const std::optional<TlsFiles>& tls)
    {
        grpc::ChannelArguments arguments;
        // Channels with equal arguments share one connection unless told not to;
        // every client here stands for a peer with a connection of its own.
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        arguments.SetMaxReceiveMessageSize(static_cast<int>(kMaxPayload) + 4096);
        std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
        if (tls) {
            grpc::SslCredentialsOptions options;
            options.pem_root_certs = ReadPemFile(tls->caCert);
            options.pem_private_key = ReadPemFile(tls->key);
            options.pem_cert_chain = ReadPemFile(tls->cert);
            credentials = grpc::SslCredentials(options);
        }
        auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), credentials, arguments);
        if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(2))) {
            throw std::runtime_error("gRPC client could not connect to 127.0.0.1:" + std::to_string(port));
        }
        stub_ = KvService::NewStub(channel);
    }

    int32_t Echo() override
    {
        grpc::ClientContext context;
        EchoReply reply;
        Check(stub_->Echo(&context, EchoRequest(), &reply));
        return kOk;
    }

    int32_t Get(std::string_view key, uint32_t length, std::string& payload) override
    {
        grpc::ClientContext context;
        GetRequest request;
        request.set_key(key.data(), key.size());
        request.set_length(length);
        GetReply reply;
        Check(stub_->Get(&context, request, &reply));
        payload.swap(*reply.mutable_payload());
        return reply.result();
    }

    int32_t Put(std::string_view key, std::string_view payload) override
    {
        grpc::ClientContext context;
        PutRequest request;
        request.set_key(key.data(), key.size());
        request.set_payload(payload.data(), payload.size());
        PutReply reply;
        Check(stub_->Put(&context, request, &reply));
        return reply.result();
    }

private:
    static void Check(const grpc::Status& status)
    {
        if (!status.ok()) {
            throw std::runtime_error("gRPC call failed: " + status.error_message());
        }
    }

    std::unique_ptr<KvService::Stub> stub_;
};

}  // namespace

const RpcBackend kGrpcBackend = BackendOf<GrpcServer, GrpcClient>("grpc");

}  // namespace tarn::kiv::bench::rpc
