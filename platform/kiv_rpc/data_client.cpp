/*
 * Offers blocking calls to a DataService peer over Cap'n Proto, with all RPC run on a private KJ
 * event-loop thread. Each public method wraps its request building in a Send; Impl::Call posts it
 * through the LoopInbox to that thread and waits on a condition variable until Loop::Start reports
 * a status. Loop keeps one connection, made on first use and shared by all calls. It races each
 * call against the timeout and the client's close, and retires a connection by generation once it
 * reports a disconnect, so the next call reconnects. Destruction refuses new calls, closes the
 * loop, waits for calls in flight, then stops the thread.
 */
#include "data_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/function.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "data_protocol.capnp.h"
#include "loop_inbox.h"
#include "stream_transport.h"

namespace tarn::kiv::rpc {
namespace {

using Service = wire::DataService::Client;
// Builds one request on the event loop, sends it and resolves to its result.
using Send = kj::Function<kj::Promise<int32_t>(Service&)>;

// Views the string's bytes without copying, so the string must outlive the request being built.
kj::ArrayPtr<const kj::byte> Bytes(std::string_view text)
{
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(text.data()), text.size());
}

// The view points into the reply message; callers copy it before the reply goes away.
std::string_view Text(capnp::Data::Reader bytes)
{
    return {reinterpret_cast<const char*>(bytes.begin()), bytes.size()};
}

capnp::MessageSize RequestSize(size_t bytes, size_t items = 0)
{
    // Words for the byte payload, four per list item, plus 16 spare. Example: 100 bytes and 3
    // items give 12 + 12 + 16 = 40 words. This is only a first segment size.
    return {bytes / sizeof(capnp::word) + 4 * items + 16, 0};
}

void Fill(wire::Key::Builder builder, const KeyRef& key)
{
    builder.setPartition(key.partition);
    builder.setKey(Bytes(key.key));
}

void Fill(wire::GetRange::Builder builder, const GetRange& range)
{
    Fill(builder.initKey(), range.key);
    builder.setOffset(range.offset);
    builder.setLength(range.length);
}

// A peer that vanished without closing (its machine lost, the network cut)
// would hold the connection open for many minutes, every call on it timing
// out. The kernel probes the idle connection and gives up on unacknowledged
// data after the call deadline, so the drop reaches the calls and the next
// call connects again.
void WatchForLostPeer(kj::AsyncIoStream& stream, std::chrono::milliseconds timeout)
{
    const int on = 1;
    // Idle time is the timeout in whole seconds, at least 1: 2500 ms gives 2 s and 300 ms gives 1
    // s. TCP_USER_TIMEOUT takes milliseconds directly.
    const int idleSeconds = static_cast<int>(std::max<int64_t>(timeout.count() / 1000, 1));
    const int probeSeconds = 1;
    const int probes = 3;
    const unsigned userTimeout = static_cast<unsigned>(timeout.count());
    stream.setsockopt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    stream.setsockopt(IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds));
    stream.setsockopt(IPPROTO_TCP, TCP_KEEPINTVL, &probeSeconds, sizeof(probeSeconds));
    stream.setsockopt(IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    stream.setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

// One connection to the peer; `generation` tells it from the ones before.
struct Connection {
    // The order is required: client reads the stream built before it, and service asks client for
    // the peer's bootstrap capability.
    Connection(kj::Own<kj::AsyncIoStream> connected, uint64_t generation)
        : stream(kj::mv(connected)), client(*stream), service(client.bootstrap().castAs<wire::DataService>()),
          generation(generation)
    {
    }

    // Declared in the order they are built; destroyed the other way round.
    kj::Own<kj::AsyncIoStream> stream;
    capnp::TwoPartyClient client;
    Service service;
    uint64_t generation;
};

// Retired connections may fail as they close; calls never fail (Start
// turns every failure into a result).
class IgnoreFailures final : public kj::TaskSet::ErrorHandler {
public:
    void taskFailed(kj::Exception&&) override {}
};

// Everything that lives on the event-loop thread.
class Loop {
public:
    Loop(kj::AsyncIoContext& io, const DataClientOptions& options)
        : Loop(io, options, kj::newPromiseAndFulfiller<void>())
    {
    }

    // Resolves to the call's result, to KIV_ERR_IO at the deadline or on a
    // failure, or to KIV_ERR_NOT_STARTED once the client closes.
    kj::Promise<int32_t> Run(Send& send)
    {
        // A failed connect is caught by the outer catch_ and becomes KIV_ERR_IO. Only a
        // DISCONNECTED failure of the call retires its connection; other failures leave it in
        // place.
        auto call = Connect()
                        .then([this, &send](Connection* connection) {
                            return send(connection->service)
                                .catch_([this, generation = connection->generation](kj::Exception&& exception) {
                                    if (exception.getType() == kj::Exception::Type::DISCONNECTED) {
                                        Retire(generation);
                                    }
                                    return static_cast<int32_t>(KIV_ERR_IO);
                                });
                        })
                        .catch_([](kj::Exception&&) { return static_cast<int32_t>(KIV_ERR_IO); });
        auto deadline = mIo.provider->getTimer().afterDelay(mOptions.timeout.count() * kj::MILLISECONDS).then([] {
            return static_cast<int32_t>(KIV_ERR_IO);
        });
        auto closed = mClosing.addBranch().then([] { return static_cast<int32_t>(KIV_ERR_NOT_STARTED); });
        // The first of the three promises to resolve decides the result, and the other two are
        // cancelled.
        return call.exclusiveJoin(kj::mv(deadline)).exclusiveJoin(kj::mv(closed));
    }

    // Runs one call; done(result) runs on this loop once it ended, always.
    void Start(Send& send, std::function<void(int32_t)> done)
    {
        // evalNow turns an exception thrown while starting Run, including one from send building
        // its request, into a rejection. The catch_ turns that into KIV_ERR_IO, so done always
        // runs.
        mCalls.add(kj::evalNow([this, &send] {
                       return Run(send);
                   }).catch_([](kj::Exception&&) {
                         return static_cast<int32_t>(KIV_ERR_IO);
                     }).then([done = std::move(done)](int32_t result) { done(result); }));
    }

    // Resolves mClosing, so every pending Run resolves to KIV_ERR_NOT_STARTED.
    void Close() { mClose->fulfill(); }

private:
    // mClosing is forked so each Run can take its own branch.
    Loop(kj::AsyncIoContext& io, const DataClientOptions& options, kj::PromiseFulfillerPair<void> closing)
        : mIo(io), mOptions(options), mClose(kj::mv(closing.fulfiller)), mClosing(closing.promise.fork()),
          mRetired(mErrors), mCalls(mErrors)
    {
    }

    // The current connection, or the attempt under way, shared by every
    // call waiting for it; a new attempt starts once the last one ended
    // without a connection.
    kj::Promise<Connection*> Connect()
    {
        // A new attempt starts only when there is no connection and either none was tried or the
        // last attempt ended. That covers both a failed attempt and a connection retired since,
        // while an attempt still pending is shared.
        if (mConnection == nullptr && (mConnecting == nullptr || mAttemptEnded)) {
            mAttemptEnded = false;
            mConnecting = mIo.provider->getNetwork()
                              .parseAddress(mOptions.host, mOptions.port)
                              .then([](kj::Own<kj::NetworkAddress> address) {
                                  // attach keeps the address alive until the connect completes.
                                  return address->connect().attach(kj::mv(address));
                              })
                              .then([this](kj::Own<kj::AsyncIoStream> stream) {
                                  WatchForLostPeer(*stream, mOptions.timeout);
                                  return WrapStream(kj::mv(stream), StreamSide::kClient);
                              })
                              .then(
                                  [this](kj::Own<kj::AsyncIoStream> stream) {
                                      mConnection = kj::heap<Connection>(kj::mv(stream), ++mGenerations);
                                      mAttemptEnded = true;
                                  },
                                  [this](kj::Exception&& exception) {
                                      mAttemptEnded = true;
                                      // Rethrown so every waiting branch rejects; Run maps that
                                      // rejection to KIV_ERR_IO.
                                      kj::throwFatalException(kj::mv(exception));
                                  })
                              .fork();
        }
        KJ_IF_MAYBE (connection, mConnection) {
            return connection->get();
        }
        KJ_IF_MAYBE (connecting, mConnecting) {
            // By the time this branch runs, another call may already have retired the new
            // connection, so it is looked up again.
            return connecting->addBranch().then([this]() -> Connection* {
                KJ_IF_MAYBE (connection, mConnection) {
                    return connection->get();
                }
                KJ_FAIL_REQUIRE("the connection dropped as it was made");
            });
        }
        KJ_UNREACHABLE;
    }

    // Drops the connection of that generation, if still current, so that
    // the next call connects again. The connection is destroyed on a later
    // turn of the loop, not inside a continuation of one of its own calls.
    void Retire(uint64_t generation)
    {
        KJ_IF_MAYBE (connection, mConnection) {
            if ((*connection)->generation == generation) {
                // Ownership moves into a task that drops it on a later turn, and the connection is
                // cleared right away so the next Connect starts a fresh attempt.
                mRetired.add(kj::evalLater([retired = kj::mv(*connection)]() mutable { retired = nullptr; }));
                mConnection = nullptr;
            }
        }
    }

    kj::AsyncIoContext& mIo;
    // A reference into Impl's options, which outlive the loop thread.
    const DataClientOptions& mOptions;
    kj::Own<kj::PromiseFulfiller<void>> mClose;
    kj::ForkedPromise<void> mClosing;
    kj::Maybe<kj::Own<Connection>> mConnection;
    kj::Maybe<kj::ForkedPromise<void>> mConnecting;
    bool mAttemptEnded = false;
    // Incremented before each new connection, so generations start at 1 and a stale generation
    // never matches.
    uint64_t mGenerations = 0;
    // Declared before both task sets so it is built before them and destroyed after them.
    IgnoreFailures mErrors;
    kj::TaskSet mRetired;
    kj::TaskSet mCalls;
};

}  // namespace

struct DataClient::Impl {
    // Blocks until the loop thread either reports the loop ready or fails to build it. A failure
    // is rethrown after the thread is joined.
    explicit Impl(const DataClientOptions& options) : options(options)
    {
        std::promise<void> started;
        auto ready = started.get_future();
        thread = std::thread([this, &started] { Serve(started); });
        try {
            ready.get();
        } catch (...) {
            thread.join();
            throw;
        }
    }

    ~Impl()
    {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        // Closing the loop ends each pending call with KIV_ERR_NOT_STARTED. Waiting for calls to
        // reach zero ensures no Call still posts to the loop before the stop.
        inbox.Post([this] { loop->Close(); });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return calls == 0; });
        }
        inbox.Post([this] { stop->fulfill(); });
        thread.join();
    }

    void Serve(std::promise<void>& started)
    {
        // setupAsyncIo can throw; the failure reaches the constructor through started.
        std::optional<kj::AsyncIoContext> io;
        try {
            io.emplace(kj::setupAsyncIo());
        } catch (const kj::Exception& exception) {
            started.set_exception(std::make_exception_ptr(
                std::runtime_error(std::string("data client: no event loop: ") + exception.getDescription().cStr())));
            return;
        }
        Loop state(*io, options);
        auto finish = kj::newPromiseAndFulfiller<void>();
        loop = &state;
        stop = kj::mv(finish.fulfiller);
        started.set_value();
        // Runs posted closures until stop is fulfilled, then closes the inbox.
        finish.promise.exclusiveJoin(inbox.Serve(*io->lowLevelProvider)).wait(io->waitScope);
        inbox.Close();
    }

    int32_t Call(Send send)
    {
        {
            // Counting the call under the mutex before posting makes the destructor wait for it,
            // and closing refuses calls once destruction has begun.
            std::lock_guard lock(mutex);
            if (closing) {
                return KIV_ERR_NOT_STARTED;
            }
            ++calls;
        }
        int32_t result = KIV_ERR_IO;
        bool done = false;
        // The closure captures locals by reference. Call blocks until done is set, which happens
        // after the last write to them.
        inbox.Post([this, &send, &result, &done] {
            loop->Start(send, [this, &result, &done](int32_t outcome) {
                std::lock_guard lock(mutex);
                result = outcome;
                done = true;
                changed.notify_all();
            });
        });
        // The loop ends every call by its deadline or the client's close.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&done] { return done; });
        // Waking waiters lets the destructor see calls drop to zero.
        --calls;
        changed.notify_all();
        return result;
    }

    const DataClientOptions options;
    LoopInbox inbox;
    std::thread thread;
    // Set on the loop's thread before the constructor returns; used there only.
    Loop* loop = nullptr;
    kj::Own<kj::PromiseFulfiller<void>> stop;

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    size_t calls = 0;
};

DataClient::DataClient(const DataClientOptions& options) : mImpl(std::make_unique<Impl>(options))
{
}

DataClient::~DataClient() = default;

int32_t DataClient::Ping()
{
    return mImpl->Call([](Service& service) {
        // Any reply counts as KIV_OK; the reply's content is not read.
        return service.pingRequest(capnp::MessageSize{4, 0}).send().then([](auto) {
            return static_cast<int32_t>(KIV_OK);
        });
    });
}

int32_t DataClient::Put(uint64_t tenant, const KeyRef& key, std::string_view value)
{
    // Captures the arguments by reference, which Call's blocking keeps alive while the loop builds
    // the request.
    return mImpl->Call([&](Service& service) {
        auto request = service.putRequest(RequestSize(key.key.size() + value.size()));
        request.setTenant(tenant);
        Fill(request.initKey(), key);
        request.setValue(Bytes(value));
        return request.send().then([](auto reply) { return reply.getResult(); });
    });
}

int32_t DataClient::Get(uint64_t tenant, const GetRange& range, std::string& value)
{
    return mImpl->Call([&](Service& service) {
        auto request = service.getRequest(RequestSize(range.key.key.size()));
        request.setTenant(tenant);
        Fill(request.initRange(), range);
        return request.send().then([&value](auto reply) {
            // value is written only on KIV_OK and is otherwise left as it was.
            if (reply.getResult() == KIV_OK) {
                value.assign(Text(reply.getValue()));
            }
            return reply.getResult();
        });
    });
}

int32_t DataClient::Delete(uint64_t tenant, const KeyRef& key)
{
    return mImpl->Call([&](Service& service) {
        auto request = service.deleteRequest(RequestSize(key.key.size()));
        request.setTenant(tenant);
        Fill(request.initKey(), key);
        return request.send().then([](auto reply) { return reply.getResult(); });
    });
}

int32_t DataClient::Stat(uint64_t tenant, const KeyRef& key, ObjectStat& stat)
{
    return mImpl->Call([&](Service& service) {
        auto request = service.statRequest(RequestSize(key.key.size()));
        request.setTenant(tenant);
        Fill(request.initKey(), key);
        return request.send().then([&stat](auto reply) {
            if (reply.getResult() == KIV_OK) {
                stat.size = reply.getSize();
                // putTime is converted from the wire integer straight to time_t.
                stat.putTime = static_cast<time_t>(reply.getPutTime());
            }
            return reply.getResult();
        });
    });
}

int32_t DataClient::BatchExist(uint64_t tenant, std::span<const KeyRef> keys, std::vector<uint8_t>& exists)
{
    return mImpl->Call([&](Service& service) {
        size_t bytes = 0;
        for (const auto& key : keys) {
            bytes += key.key.size();
        }
        auto request = service.batchExistRequest(RequestSize(bytes, keys.size()));
        request.setTenant(tenant);
        // The list has one entry per key, in the same order.
        auto list = request.initKeys(static_cast<unsigned>(keys.size()));
        for (unsigned i = 0; i < list.size(); ++i) {
            Fill(list[i], keys[i]);
        }
        return request.send().then([&exists](auto reply) {
            if (reply.getResult() == KIV_OK) {
                // exists is replaced only on KIV_OK, with one byte per reply flag (1 or 0) in
                // reply order.
                exists.clear();
                for (bool flag : reply.getExists()) {
                    exists.push_back(flag ? 1 : 0);
                }
            }
            return reply.getResult();
        });
    });
}

int32_t DataClient::BatchGet(uint64_t tenant, std::span<const GetRange> ranges, std::vector<GetResult>& results)
{
    return mImpl->Call([&](Service& service) {
        size_t bytes = 0;
        for (const auto& range : ranges) {
            bytes += range.key.key.size();
        }
        auto request = service.batchGetRequest(RequestSize(bytes, ranges.size()));
        request.setTenant(tenant);
        auto list = request.initRanges(static_cast<unsigned>(ranges.size()));
        for (unsigned i = 0; i < list.size(); ++i) {
            Fill(list[i], ranges[i]);
        }
        return request.send().then([&results](auto reply) {
            if (reply.getResult() == KIV_OK) {
                results.clear();
                for (auto item : reply.getReplies()) {
                    // Each item has its own result, and its value is copied whatever that result
                    // is.
                    results.push_back({item.getResult(), std::string(Text(item.getValue()))});
                }
            }
            return reply.getResult();
        });
    });
}

}  // namespace tarn::kiv::rpc
