/*
 * Serves the data protocol: each worker thread runs a kj event loop that accepts connections on
 * one shared listening socket and serves each with a Cap'n Proto RPC system whose bootstrap is a
 * DataServiceImpl. A request is checked against the limits, its key and value are copied out of
 * the message, and the handler call goes to the RequestExecutor. The executor thread fills a
 * shared reply and posts the fulfilment back through the loop's LoopInbox, where the reply is
 * written. Impl starts the loops one at a time, each confirming through a std::promise that it
 * accepts, and Stop stops the executor before the loops so queued and running requests can still
 * be answered.
 */
#include "data_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "data_protocol.capnp.h"
#include "loop_inbox.h"
#include "request_executor.h"
#include "stream_transport.h"

namespace tarn::kiv::rpc {
namespace {

// A request's key, copied off the connection's message: the executor
// thread must not read a message that the event loop may free once the
// call is cancelled or the connection drops.
struct OwnedKey {
    uint32_t partition = 0;
    std::string key;

    // The view points into `key`, so it is taken only once the OwnedKey sits in its final place
    // inside the work lambda: moving a short string can move its bytes.
    KeyRef View() const { return {partition, key}; }
};

struct OwnedRange {
    OwnedKey key;
    uint64_t offset = 0;
    uint32_t length = 0;

    GetRange View() const { return {key.View(), offset, length}; }
};

// Only the key's length is checked; the partition is passed on as it came.
bool Fits(wire::Key::Reader key)
{
    return key.getKey().size() <= kMaxKeyBytes;
}

OwnedKey Copy(wire::Key::Reader key)
{
    const auto bytes = key.getKey();
    return {key.getPartition(), std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size())};
}

OwnedRange Copy(wire::GetRange::Reader range)
{
    return {Copy(range.getKey()), range.getOffset(), range.getLength()};
}

// Views the string's bytes without copying; the capnp setters it is passed to copy them into the
// message.
kj::ArrayPtr<const kj::byte> Bytes(std::string_view text)
{
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(text.data()), text.size());
}

// Room for a reply carrying `bytes` of data in its first segment, so the
// data is copied once.
capnp::MessageSize ReplySize(size_t bytes, size_t items = 0)
{
    // In words: the data, three per list item and 16 spare. A 1000-byte get asks for 1000 / 8 + 16
    // = 141 words; a batch get of 10 items holding 4096 bytes asks for 512 + 30 + 16 = 558.
    return {bytes / sizeof(capnp::word) + 3 * items + 16, 0};
}

// What an executor thread hands back to the event loop for one request.
struct StatusReply {
    int32_t result = KIV_OK;
};
struct ValueReply {
    int32_t result = KIV_OK;
    std::string value;
};
struct StatReply {
    int32_t result = KIV_OK;
    ObjectStat stat;
};
struct ExistReply {
    int32_t result = KIV_OK;
    std::vector<uint8_t> exists;
};
struct BatchGetReply {
    int32_t result = KIV_OK;
    std::vector<GetResult> results;
};

// A reply is shared by the event loop that sends it and the executor
// thread that fills it; the fill happens before the fulfilment that wakes
// the loop.
template <typename Reply>
using SharedReply = std::shared_ptr<Reply>;

class DataServiceImpl final : public wire::DataService::Server {
public:
    DataServiceImpl(RequestExecutor& executor, LoopInbox& inbox, DataHandler& handler)
        : mExecutor(executor), mInbox(inbox), mHandler(handler)
    {
    }

protected:
    // Answered on the loop without the executor, so a ping still succeeds while the queue is full.
    kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }

    kj::Promise<void> put(PutContext context) override
    {
        auto params = context.getParams();
        // Refused before anything is copied; the handler never sees the request.
        if (!Fits(params.getKey())) {
            return Refuse(context);
        }
        const auto bytes = params.getValue();
        // The handler is captured by reference; the server's header requires it to outlive the
        // server.
        auto work = [&handler = mHandler, tenant = params.getTenant(), key = Copy(params.getKey()),
                     value = std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size())](auto& reply) {
            reply.result = handler.Put(tenant, key.View(), value);
        };
        auto reply = std::make_shared<StatusReply>();
        // If the peer cancels, this continuation is dropped while the job may still write to
        // `reply`, which stays alive through the job's own copy of the pointer.
        return Offload(reply, std::move(work)).then([context, reply]() mutable {
            context.getResults().setResult(reply->result);
        });
    }

    kj::Promise<void> get(GetContext context) override
    {
        auto params = context.getParams();
        // A single get may ask for at most 16 MiB: a length of 16777217 is refused.
        if (!Fits(params.getRange().getKey()) || params.getRange().getLength() > kMaxReadBytes) {
            return Refuse(context);
        }
        auto work = [&handler = mHandler, tenant = params.getTenant(), range = Copy(params.getRange())](auto& reply) {
            reply.result = handler.Get(tenant, range.View(), reply.value);
        };
        auto reply = std::make_shared<ValueReply>();
        return Offload(reply, std::move(work)).then([context, reply]() mutable {
            auto results = context.getResults(ReplySize(reply->value.size()));
            results.setResult(reply->result);
            // The value goes out only with KIV_OK, matching the handler contract that outputs are
            // filled only then.
            if (reply->result == KIV_OK) {
                results.setValue(Bytes(reply->value));
            }
        });
    }

    kj::Promise<void> delete_(DeleteContext context) override
    {
        auto params = context.getParams();
        if (!Fits(params.getKey())) {
            return Refuse(context);
        }
        auto work = [&handler = mHandler, tenant = params.getTenant(), key = Copy(params.getKey())](auto& reply) {
            reply.result = handler.Delete(tenant, key.View());
        };
        auto reply = std::make_shared<StatusReply>();
        return Offload(reply, std::move(work)).then([context, reply]() mutable {
            context.getResults().setResult(reply->result);
        });
    }

    kj::Promise<void> stat(StatContext context) override
    {
        auto params = context.getParams();
        if (!Fits(params.getKey())) {
            return Refuse(context);
        }
        auto work = [&handler = mHandler, tenant = params.getTenant(), key = Copy(params.getKey())](auto& reply) {
            reply.result = handler.Stat(tenant, key.View(), reply.stat);
        };
        auto reply = std::make_shared<StatReply>();
        return Offload(reply, std::move(work)).then([context, reply]() mutable {
            auto results = context.getResults();
            results.setResult(reply->result);
            if (reply->result == KIV_OK) {
                results.setSize(reply->stat.size);
                results.setPutTime(static_cast<int64_t>(reply->stat.putTime));
            }
        });
    }

    kj::Promise<void> batchExist(BatchExistContext context) override
    {
        auto params = context.getParams();
        auto keys = params.getKeys();
        std::vector<OwnedKey> owned;
        // The count is checked before any key is copied.
        if (keys.size() > kMaxBatchItems) {
            return Refuse(context);
        }
        owned.reserve(keys.size());
        for (auto key : keys) {
            // One oversized key refuses the whole batch; the keys copied so far are discarded.
            if (!Fits(key)) {
                return Refuse(context);
            }
            owned.push_back(Copy(key));
        }
        auto work = [&handler = mHandler, tenant = params.getTenant(), owned = std::move(owned)](auto& reply) {
            std::vector<KeyRef> views;
            views.reserve(owned.size());
            for (const auto& key : owned) {
                views.push_back(key.View());
            }
            // The handler contract expects `exists` to arrive holding one zero per key.
            reply.exists.assign(views.size(), 0);
            reply.result = handler.BatchExist(tenant, views, reply.exists);
        };
        auto reply = std::make_shared<ExistReply>();
        return Offload(reply, std::move(work)).then([context, reply]() mutable {
            auto results = context.getResults(ReplySize(reply->exists.size()));
            results.setResult(reply->result);
            if (reply->result == KIV_OK) {
                // The list is initialised with one entry per handler result.
                auto exists = results.initExists(static_cast<unsigned>(reply->exists.size()));
                for (unsigned i = 0; i < exists.size(); ++i) {
                    exists.set(i, reply->exists[i] != 0);
                }
            }
        });
    }

    kj::Promise<void> batchGet(BatchGetContext context) override
    {
        auto params = context.getParams();
        auto ranges = params.getRanges();
        if (ranges.size() > kMaxBatchItems) {
            return Refuse(context);
        }
        std::vector<OwnedRange> owned;
        owned.reserve(ranges.size());
        uint64_t total = 0;
        for (auto range : ranges) {
            // The sum is checked as it grows. Two ranges of 10 MiB each reach 20 MiB at the second
            // and refuse the batch. Each length fits in 32 bits and the loop stops once 16 MiB is
            // passed, so `total` cannot overflow.
            total += range.getLength();
            if (!Fits(range.getKey()) || total > kMaxReadBytes) {
                return Refuse(context);
            }
            owned.push_back(Copy(range));
        }
        auto work = [&handler = mHandler, tenant = params.getTenant(), owned = std::move(owned)](auto& reply) {
            std::vector<GetRange> views;
            views.reserve(owned.size());
            for (const auto& range : owned) {
                views.push_back(range.View());
            }
            // Entries start with KIV_OK and an empty value, the shape the handler contract
            // promises.
            reply.results.resize(views.size());
            reply.result = handler.BatchGet(tenant, views, reply.results);
        };
        auto reply = std::make_shared<BatchGetReply>();
        return Offload(reply, std::move(work)).then([context, reply]() mutable {
            // The value bytes are summed so the reply's first segment can hold all of them.
            size_t bytes = 0;
            for (const auto& item : reply->results) {
                bytes += item.value.size();
            }
            auto results = context.getResults(ReplySize(bytes, reply->results.size()));
            results.setResult(reply->result);
            if (reply->result == KIV_OK) {
                auto replies = results.initReplies(static_cast<unsigned>(reply->results.size()));
                for (unsigned i = 0; i < replies.size(); ++i) {
                    replies[i].setResult(reply->results[i].result);
                    // Each item's value is written whatever its own result; it is empty unless the
                    // handler filled it.
                    replies[i].setValue(Bytes(reply->results[i].value));
                }
            }
        });
    }

private:
    template <typename Context>
    static kj::Promise<void> Refuse(Context& context)
    {
        // The reply goes out at once with KIV_INVALID_ARG, before any work is offloaded.
        context.getResults().setResult(KIV_ERR_INVALID_ARG);
        return kj::READY_NOW;
    }

    // Runs work(*reply) on an executor thread and resolves on this event
    // loop once it ran; at once, with the refusal in reply->result, when the
    // queue is full or the executor stopped.
    template <typename Reply, typename Work>
    kj::Promise<void> Offload(SharedReply<Reply> reply, Work work)
    {
        auto paf = kj::newPromiseAndFulfiller<void>();
        // The fulfiller belongs to this loop: the job hands it back through
        // the inbox, so it is used and destroyed here only. The executor
        // stops before the inbox closes, so that post always lands.
        auto fulfiller = std::make_shared<kj::Own<kj::PromiseFulfiller<void>>>(kj::mv(paf.fulfiller));
        auto job = [&inbox = mInbox, fulfiller, reply, work = std::move(work)](bool serve) mutable {
            // `serve` is false when the executor refuses an already queued job as it stops; the
            // reply still goes out, carrying KIV_ERR_NOT_STARTED.
            if (!serve) {
                reply->result = KIV_ERR_NOT_STARTED;
            } else {
                // Any exception from the handler becomes KIV_ERR_INTERNAL, so the request is still
                // answered.
                try {
                    work(*reply);
                } catch (...) {
                    reply->result = KIV_ERR_INTERNAL;
                }
            }
            inbox.Post([fulfiller = std::move(fulfiller)] { (*fulfiller)->fulfill(); });
        };
        switch (mExecutor.TrySubmit(std::move(job))) {
            case RequestExecutor::Admission::kQueued:
                return kj::mv(paf.promise);
            case RequestExecutor::Admission::kFull:
                // With the queue full, the request is answered KIV_ERR_BUSY at once and the
                // handler is not called.
                reply->result = KIV_ERR_BUSY;
                return kj::READY_NOW;
            case RequestExecutor::Admission::kStopped:
                break;
        }
        // Reached only on kStopped.
        reply->result = KIV_ERR_NOT_STARTED;
        return kj::READY_NOW;
    }

    RequestExecutor& mExecutor;
    LoopInbox& mInbox;
    DataHandler& mHandler;
};

// One accepted peer: its stream and the RPC system that serves it.
struct Connection {
    // The members are built in declaration order: `network` wraps *stream and `rpc` wraps
    // `network`, so reordering them would hand each a reference to an unbuilt member. Destruction
    // runs in reverse, tearing down the RPC system before its stream.
    Connection(kj::Own<kj::AsyncIoStream> accepted, capnp::Capability::Client bootstrap, size_t flowLimitBytes)
        : stream(kj::mv(accepted)), network(*stream, capnp::rpc::twoparty::Side::SERVER),
          rpc(capnp::makeRpcServer(network, kj::mv(bootstrap)))
    {
        // The limit is given in words: the 64 MiB default becomes 8388608.
        rpc.setFlowLimit(flowLimitBytes / sizeof(capnp::word));
    }

    kj::Own<kj::AsyncIoStream> stream;
    capnp::TwoPartyVatNetwork network;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

// A connection that fails ends alone; its peer sees it dropped.
class DropFailedConnections final : public kj::TaskSet::ErrorHandler {
public:
    // The failed task leaves the TaskSet, which destroys its Connection; the loop and its other
    // connections go on.
    void taskFailed(kj::Exception&&) override {}
};

// Returns the listening descriptor and writes the bound port to `port`; throws, leaving no
// descriptor open, when any step fails.
int Listen(const DataServerOptions& options, uint16_t& port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    // Only a dotted IPv4 address parses; a host name is refused here.
    if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("data server: not an IPv4 address: " + options.address);
    }
    // Non-blocking, since every loop wraps the descriptor as ALREADY_NONBLOCK.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    socklen_t length = sizeof(address);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first, since close can overwrite it.
        const std::string error = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("data server cannot listen on " + options.address + ":" +
                                 std::to_string(options.port) + ": " + error);
    }
    // Read back through getsockname, so a requested port of 0 yields the port the kernel picked.
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

struct DataServer::Impl {
    struct Loop {
        LoopInbox inbox;
        // Set on the loop's thread before it starts accepting; used there only.
        kj::Own<kj::PromiseFulfiller<void>> stop;
    };

    Impl(const DataServerOptions& options, DataHandler& handler)
        : options(options), handler(handler), executor(options.executorThreads, options.executorQueueSize)
    {
        // The socket is bound before any thread starts, so every loop wraps the same descriptor.
        listenFd = Listen(options, port);
        try {
            // A workers count of 0 still starts one loop.
            for (size_t i = 0; i < std::max<size_t>(options.workers, 1); ++i) {
                // Each Loop is held through a unique_ptr, so the reference its thread takes stays
                // valid as the vector grows.
                auto& loop = *loops.emplace_back(std::make_unique<Loop>());
                std::promise<void> started;
                auto ready = started.get_future();
                // `started` lives only in this iteration; ready.get() waits until Serve set it,
                // after which Serve never touches it again.
                threads.emplace_back([this, &loop, &started] { Serve(loop, started); });
                ready.get();
            }
        } catch (...) {
            // Stop joins the loops already started and closes the socket before the error is
            // rethrown.
            Stop();
            throw;
        }
    }

    // Runs one worker's loop until its stop is fulfilled; `started` is set
    // once it accepts, or with the error that kept it from accepting.
    void Serve(Loop& loop, std::promise<void>& started)
    {
        bool accepting = false;
        try {
            auto io = kj::setupAsyncIo();
            // Tasks still in the inbox hold this loop's fulfillers: dropped before the loop goes.
            KJ_DEFER(loop.inbox.Close());
            // Wrapped without TAKE_OWNERSHIP, so kj leaves the descriptor open; Stop closes it
            // once every loop has ended.
            auto receiver = io.lowLevelProvider->wrapListenSocketFd(listenFd,
                                                                    kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
            // One service object per loop, shared by every connection this loop accepts.
            capnp::Capability::Client bootstrap = kj::heap<DataServiceImpl>(executor, loop.inbox, handler);
            DropFailedConnections errors;
            kj::TaskSet connections(errors);
            auto stop = kj::newPromiseAndFulfiller<void>();
            loop.stop = kj::mv(stop.fulfiller);
            // The first of the three to finish cancels the others. The accept chain ends only by
            // throwing, the inbox's Serve does not finish on its own, and the stop promise
            // finishes when Stop fulfils it.
            auto serving = Accept(*receiver, connections, bootstrap)
                               .exclusiveJoin(loop.inbox.Serve(*io.lowLevelProvider))
                               .exclusiveJoin(kj::mv(stop.promise));
            // Set before waiting, so the constructor can go on to start the next loop.
            started.set_value();
            accepting = true;
            // When the wait returns, the locals are destroyed in reverse: the TaskSet closes every
            // connection, then the inbox is closed, then the event loop goes.
            serving.wait(io.waitScope);
        } catch (const kj::Exception& exception) {
            // Only a failing accept ends a loop that started (`started` is
            // gone by then); the other loops keep serving.
            if (!accepting) {
                started.set_exception(std::make_exception_ptr(
                    std::runtime_error(std::string("data server loop failed: ") + exception.getDescription().cStr())));
            }
        }
    }

    kj::Promise<void> Accept(kj::ConnectionReceiver& receiver, kj::TaskSet& connections,
                             capnp::Capability::Client& bootstrap)
    {
        // Each accepted stream becomes a task and the function re-arms itself, so the loop keeps
        // accepting while earlier connections are being set up.
        return receiver.accept().then([this, &receiver, &connections, &bootstrap](kj::Own<kj::AsyncIoStream> stream) {
            connections.add(WrapStream(kj::mv(stream), StreamSide::kServer)
                                .then([this, bootstrap](kj::Own<kj::AsyncIoStream> wrapped) mutable {
                                    auto connection = kj::heap<Connection>(kj::mv(wrapped), kj::mv(bootstrap),
                                                                           options.peerFlowLimitBytes);
                                    auto done = connection->network.onDisconnect();
                                    // The Connection is kept alive by its task until the peer
                                    // disconnects, then destroyed with it.
                                    return done.attach(kj::mv(connection));
                                }));
            return Accept(receiver, connections, bootstrap);
        });
    }

    // The executor first: the queued requests are refused and the running
    // ones finish while the loops can still send their replies.
    void Stop()
    {
        executor.Stop();
        for (auto& loop : loops) {
            // False when that loop already ended on a failing accept.
            loop->inbox.Post([&loop] { loop->stop->fulfill(); });
        }
        // Each join waits for that loop's teardown, including closing its connections.
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        // Closed only after the joins, since the loops used this descriptor without owning it;
        // setting -1 keeps a second Stop from closing it again.
        if (listenFd >= 0) {
            ::close(listenFd);
            listenFd = -1;
        }
    }

    const DataServerOptions options;
    DataHandler& handler;
    RequestExecutor executor;
    int listenFd = -1;
    uint16_t port = 0;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::thread> threads;
};

DataServer::DataServer(const DataServerOptions& options, DataHandler& handler)
    : mImpl(std::make_unique<Impl>(options, handler))
{
}

DataServer::~DataServer()
{
    // Stops the server if Stop was not already called.
    Stop();
}

uint16_t DataServer::Port() const
{
    // Fixed in the constructor before any thread starts.
    return mImpl->port;
}

void DataServer::Stop()
{
    mImpl->Stop();
}

}  // namespace tarn::kiv::rpc
