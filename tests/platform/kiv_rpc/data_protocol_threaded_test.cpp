// The data protocol over real loopback sockets: a DataServer in front of an
// in-memory handler, reached through DataClient.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data_client.h"
#include "data_server.h"

namespace tarn::kiv::rpc {
namespace {

using namespace std::chrono_literals;

// Long enough for any reply on a loaded machine, short enough that a hang
// fails the test rather than the run.
constexpr auto kPatience = 10s;

// Objects in memory, per tenant and partition. With a gate closed, every
// call waits in the handler until the gate opens.
class MemoryHandler final : public DataHandler {
public:
    // Put copies the value under the tenant, partition and key triple and replaces any earlier
    // value. Every object gets the same put time, kPutTime, so Stat's answer can be checked
    // against a constant. Enter takes mutex_ itself, so it must run before the lock_guard;
    // std::mutex is not recursive.
    int32_t Put(uint64_t tenant, const KeyRef& key, std::string_view value) override
    {
        Enter();
        std::lock_guard lock(mutex_);
        objects_[IdOf(tenant, key)] = {std::string(value), kPutTime};
        return KIV_OK;
    }

    // A range running past the end is clipped by substr: "0123456789" at offset 8 with length 100
    // gives "89". An offset equal to the size gives an empty value. An offset beyond it, such as
    // 11, answers KIV_ERR_INVALID_ARG. On any failure value is left as the caller passed it.
    int32_t Get(uint64_t tenant, const GetRange& range, std::string& value) override
    {
        Enter();
        std::lock_guard lock(mutex_);
        const auto found = objects_.find(IdOf(tenant, range.key));
        if (found == objects_.end()) {
            return KIV_ERR_NOT_FOUND;
        }
        const std::string& bytes = found->second.first;
        if (range.offset > bytes.size()) {
            return KIV_ERR_INVALID_ARG;
        }
        value = bytes.substr(range.offset, range.length);
        return KIV_OK;
    }

    // The throw comes after Enter, so it counts as a call, and before the lock, so mutex_ stays
    // free for later calls. erase returns 1 or 0, which tells a removed object from a missing one;
    // a second Delete of the same key answers KIV_ERR_NOT_FOUND.
    int32_t Delete(uint64_t tenant, const KeyRef& key) override
    {
        Enter();
        if (key.key == kThrowingKey) {
            throw std::runtime_error("handler failure");
        }
        std::lock_guard lock(mutex_);
        return objects_.erase(IdOf(tenant, key)) == 1 ? KIV_OK : KIV_ERR_NOT_FOUND;
    }

    int32_t Stat(uint64_t tenant, const KeyRef& key, ObjectStat& stat) override
    {
        Enter();
        std::lock_guard lock(mutex_);
        const auto found = objects_.find(IdOf(tenant, key));
        if (found == objects_.end()) {
            return KIV_ERR_NOT_FOUND;
        }
        stat = {found->second.first.size(), found->second.second};
        return KIV_OK;
    }

    // exists is written by index, never resized, so the caller must have sized it to at least
    // keys.size(). count on a map is 0 or 1, which fits a uint8_t flag.
    int32_t BatchExist(uint64_t tenant, std::span<const KeyRef> keys, std::vector<uint8_t>& exists) override
    {
        Enter();
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < keys.size(); ++i) {
            exists[i] = objects_.count(IdOf(tenant, keys[i]));
        }
        return KIV_OK;
    }

    // There is no Enter here; each range passes through Get instead. A batch of n ranges therefore
    // counts n calls, and with the gate closed it blocks on the first range. An empty batch counts
    // none. The batch itself answers KIV_OK; each range's outcome goes to results[i], which must
    // already hold ranges.size() entries.
    int32_t BatchGet(uint64_t tenant, std::span<const GetRange> ranges, std::vector<GetResult>& results) override
    {
        for (size_t i = 0; i < ranges.size(); ++i) {
            results[i].result = Get(tenant, ranges[i], results[i].value);
        }
        return KIV_OK;
    }

    // No notify is needed here, since only an opening gate has anyone to wake. Calls already past
    // Enter finish normally.
    void Close()
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

    // The notify comes after the lock is released. It wakes every call held in Enter and any
    // WaitForCalls waiter, which just re-checks its count.
    void Open()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

    // Waits until `count` calls entered the handler in all.
    bool WaitForCalls(int count)
    {
        // Enter notifies each time it counts a call. If kPatience passes first this returns false,
        // so a call that never arrives fails an assertion instead of hanging the run.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return calls_ >= count; });
    }

    int Calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    static constexpr time_t kPutTime = 1700000000;
    static constexpr std::string_view kThrowingKey = "throws";

private:
    using ObjectId = std::tuple<uint64_t, uint32_t, std::string>;

    // Tenant, partition and key together are the identity, so the same key under another tenant or
    // partition is another object. The "other tenant" and "other partition" cases rely on this.
    static ObjectId IdOf(uint64_t tenant, const KeyRef& key) { return {tenant, key.partition, std::string(key.key)}; }

    // The call is counted and announced before the wait, so WaitForCalls sees it even while the
    // gate holds it. The predicate form re-checks open_ after any wakeup, including spurious ones.
    void Enter()
    {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Starts open, so a fresh handler serves at once.
    bool open_ = true;
    // Counts every call that reached Enter, including ones that later fail or throw.
    int calls_ = 0;
    std::map<ObjectId, std::pair<std::string, time_t>> objects_;
};

// Member order matters. The handler is built before the server that holds a reference to it, and
// the server before the client that reads server.Port(). Destruction runs in reverse: client, then
// server, then handler.
struct Node {
    explicit Node(DataServerOptions options = {}, std::chrono::milliseconds timeout = 5000ms)
        : server(options, handler), client(DataClientOptions{"127.0.0.1", server.Port(), timeout})
    {
    }

    MemoryHandler handler;
    DataServer server;
    DataClient client;
};

std::string RandomBytes(size_t size)
{
    // Seeding with the size makes each size give the same bytes on every run and in every thread.
    // Each 32-bit draw is truncated to one char.
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    return bytes;
}

// Waits for a call run by std::async, bounded so that a hang fails the test.
template <typename T>
bool Returned(std::future<T>& call, std::chrono::milliseconds within = kPatience)
{
    // With a zero duration this only polls whether the call has finished.
    return call.wait_for(within) == std::future_status::ready;
}

TEST(DataProtocol, ValuesRoundTripByteForByte)
{
    Node node;
    const uint64_t tenant = 7;
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{64} << 10}) {
        SCOPED_TRACE(size);
        const std::string value = RandomBytes(size);
        const std::string key = "object-" + std::to_string(size);
        const KeyRef ref{3, key};
        ASSERT_EQ(node.client.Put(tenant, ref, value), KIV_OK);

        // Starting non-empty shows that Get replaces the value. For size 0 the read must come back
        // empty, not "stale".
        std::string read = "stale";
        ASSERT_EQ(node.client.Get(tenant, {ref, 0, static_cast<uint32_t>(size)}, read), KIV_OK);
        EXPECT_EQ(read, value);

        ObjectStat stat;
        ASSERT_EQ(node.client.Stat(tenant, ref, stat), KIV_OK);
        EXPECT_EQ(stat.size, size);
        EXPECT_EQ(stat.putTime, MemoryHandler::kPutTime);

        // Passed in empty, so the client must size the results itself.
        std::vector<GetResult> results;
        const GetRange whole{ref, 0, static_cast<uint32_t>(size)};
        ASSERT_EQ(node.client.BatchGet(tenant, std::span(&whole, 1), results), KIV_OK);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].result, KIV_OK);
        EXPECT_EQ(results[0].value, value);
    }
}

TEST(DataProtocol, EveryOperationReachesTheHandlerWithItsTenantPartitionAndRange)
{
    Node node;
    ASSERT_EQ(node.client.Put(1, {5, "k"}, "0123456789"), KIV_OK);
    ASSERT_EQ(node.client.Put(1, {6, "other"}, "x"), KIV_OK);
    ASSERT_EQ(node.client.Ping(), KIV_OK);

    struct Case {
        const char* name;
        uint64_t tenant;
        GetRange range;
        int32_t result;
        std::string value;
    };
    const Case cases[] = {
        {"middle range", 1, {{5, "k"}, 2, 3}, KIV_OK, "234"},
        {"range past the end", 1, {{5, "k"}, 8, 100}, KIV_OK, "89"},
        {"other tenant", 2, {{5, "k"}, 0, 10}, KIV_ERR_NOT_FOUND, ""},
        {"other partition", 1, {{6, "k"}, 0, 10}, KIV_ERR_NOT_FOUND, ""},
        {"handler's refusal", 1, {{5, "k"}, 11, 1}, KIV_ERR_INVALID_ARG, ""},
    };
    // Collects the tenant-1 cases in order, to be replayed as one BatchGet that must give each
    // range the same answer its single Get gave.
    std::vector<GetRange> ranges;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value;
        EXPECT_EQ(node.client.Get(c.tenant, c.range, value), c.result);
        EXPECT_EQ(value, c.value);
        if (c.tenant == 1) {
            ranges.push_back(c.range);
        }
    }

    std::vector<GetResult> results;
    ASSERT_EQ(node.client.BatchGet(1, ranges, results), KIV_OK);
    ASSERT_EQ(results.size(), ranges.size());
    // i walks every case while r advances only on tenant-1 cases, matching the order in which
    // ranges were pushed.
    for (size_t i = 0, r = 0; i < std::size(cases); ++i) {
        if (cases[i].tenant == 1) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(results[r].result, cases[i].result);
            EXPECT_EQ(results[r].value, cases[i].value);
            ++r;
        }
    }

    // "other" exists only in partition 6, and the empty key was never stored, hence {1, 0, 1, 0}.
    const KeyRef keys[] = {{5, "k"}, {5, "other"}, {6, "other"}, {5, ""}};
    std::vector<uint8_t> exists;
    ASSERT_EQ(node.client.BatchExist(1, keys, exists), KIV_OK);
    EXPECT_EQ(exists, (std::vector<uint8_t>{1, 0, 1, 0}));

    EXPECT_EQ(node.client.Delete(1, {5, "k"}), KIV_OK);
    EXPECT_EQ(node.client.Delete(1, {5, "k"}), KIV_ERR_NOT_FOUND);
    ObjectStat stat;
    EXPECT_EQ(node.client.Stat(1, {5, "k"}, stat), KIV_ERR_NOT_FOUND);
}

TEST(DataProtocol, RequestsBeyondTheLimitsAreRefusedWithoutTheHandler)
{
    Node node;
    // One byte over the key limit, next to a key exactly at it.
    const std::string longKey(kMaxKeyBytes + 1, 'k');
    const std::string longestKey(kMaxKeyBytes, 'k');
    std::vector<KeyRef> tooManyKeys(kMaxBatchItems + 1, KeyRef{0, "k"});
    std::vector<GetRange> tooManyRanges(kMaxBatchItems + 1, GetRange{{0, "k"}, 0, 1});
    const uint32_t half = static_cast<uint32_t>(kMaxReadBytes / 2);
    // No single range here passes kMaxReadBytes; the test expects their summed lengths to be
    // refused.
    const GetRange tooLong[] = {{{0, "a"}, 0, half}, {{0, "b"}, 0, half}, {{0, "c"}, 0, 1}};
    // One oversized key among valid ones must refuse the whole batch.
    const KeyRef oneLongKey[] = {{0, "k"}, {0, longKey}};

    std::string value;
    ObjectStat stat;
    std::vector<uint8_t> exists;
    std::vector<GetResult> results;
    const std::pair<const char*, std::function<int32_t()>> cases[] = {
        {"put", [&] { return node.client.Put(1, {0, longKey}, "v"); }},
        {"get", [&] { return node.client.Get(1, {{0, longKey}, 0, 1}, value); }},
        {"get longer than a read", [&] {
             return node.client.Get(1, {{0, "k"}, 0, static_cast<uint32_t>(kMaxReadBytes + 1)}, value);
         }},
        {"delete", [&] { return node.client.Delete(1, {0, longKey}); }},
        {"stat", [&] { return node.client.Stat(1, {0, longKey}, stat); }},
        {"batch exist, too many keys", [&] { return node.client.BatchExist(1, tooManyKeys, exists); }},
        {"batch exist, one long key", [&] { return node.client.BatchExist(1, oneLongKey, exists); }},
        {"batch get, too many ranges", [&] { return node.client.BatchGet(1, tooManyRanges, results); }},
        {"batch get, too many bytes", [&] { return node.client.BatchGet(1, tooLong, results); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), KIV_ERR_INVALID_ARG);
    }
    // The handler counts every entry, so zero shows that each refusal came before any handler
    // call.
    EXPECT_EQ(node.handler.Calls(), 0);

    // The limits themselves are served.
    tooManyKeys.pop_back();
    EXPECT_EQ(node.client.Put(1, {0, longestKey}, "v"), KIV_OK);
    // tooManyKeys now holds exactly kMaxBatchItems.
    EXPECT_EQ(node.client.BatchExist(1, tooManyKeys, exists), KIV_OK);
}

TEST(DataProtocol, AHandlerThatThrowsIsAnsweredAsAnInternalErrorAndTheServerServesOn)
{
    DataServerOptions options;
    // With a single executor thread, the Put after the throw runs on the thread that saw the
    // exception, which shows that thread carries on.
    options.executorThreads = 1;
    Node node(options);
    EXPECT_EQ(node.client.Delete(1, {0, std::string(MemoryHandler::kThrowingKey)}), KIV_ERR_INTERNAL);
    EXPECT_EQ(node.client.Put(1, {0, "k"}, "v"), KIV_OK);
}

TEST(DataProtocol, AFullQueueAnswersBusyAtOnceAndServesAgainWhenItDrains)
{
    DataServerOptions options;
    options.executorThreads = 1;
    options.executorQueueSize = 1;
    Node node(options);
    // The gate is closed so the first Delete holds the only executor thread.
    node.handler.Close();
    auto running = std::async(std::launch::async, [&] { return node.client.Delete(1, {0, "a"}); });
    // Waiting until "a" is inside the handler makes it the running call, not the queued one,
    // before the next two are sent.
    ASSERT_TRUE(node.handler.WaitForCalls(1));

    // One of the next two waits in the queue; the other finds it full.
    auto second = std::async(std::launch::async, [&] { return node.client.Delete(1, {0, "b"}); });
    auto third = std::async(std::launch::async, [&] { return node.client.Delete(1, {0, "c"}); });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Which of the two reaches the full queue first is not fixed, so both are polled until either
    // returns or the deadline passes.
    while (!Returned(second, 1ms) && !Returned(third, 1ms) && std::chrono::steady_clock::now() < deadline) {
    }
    // A ready future stays ready, so both selections see the same answer and pick different
    // futures.
    auto& refused = Returned(second, 0ms) ? second : third;
    auto& queued = Returned(second, 0ms) ? third : second;
    ASSERT_TRUE(Returned(refused, 0ms));
    EXPECT_EQ(refused.get(), KIV_ERR_BUSY);
    // The queued call is still waiting, because the running one holds the only thread.
    EXPECT_FALSE(Returned(queued, 0ms));
    EXPECT_FALSE(Returned(running, 0ms));

    node.handler.Open();
    ASSERT_TRUE(Returned(running) && Returned(queued));
    // Nothing was stored under "a", "b" or "c", so each released Delete answers not found.
    EXPECT_EQ(running.get(), KIV_ERR_NOT_FOUND);
    EXPECT_EQ(queued.get(), KIV_ERR_NOT_FOUND);
    EXPECT_EQ(node.client.Put(1, {0, "d"}, "v"), KIV_OK);
}

TEST(DataProtocol, AStalledHandlerEndsTheCallAtTheDeadlineAndTheConnectionServesOn)
{
    // The client deadline of 200 ms is far below kPatience.
    Node node({}, 200ms);
    node.handler.Close();
    std::string value;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(node.client.Get(1, {{0, "k"}, 0, 1}, value), KIV_ERR_IO);
    // It waited for the deadline rather than failing early; the event loop
    // reads its clock as it wakes, a little before the call starts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 180ms);
    EXPECT_TRUE(value.empty());

    // This releases the stalled Get on the server. The Put and Get that follow on the same client
    // must still get their own answers.
    node.handler.Open();
    EXPECT_EQ(node.client.Put(1, {0, "k"}, "v"), KIV_OK);
    EXPECT_EQ(node.client.Get(1, {{0, "k"}, 0, 1}, value), KIV_OK);
    EXPECT_EQ(value, "v");
}

TEST(DataProtocol, StoppingWithCallsInFlightAnswersEveryCall)
{
    DataServerOptions options;
    options.executorThreads = 1;
    // A queue of 8 holds all three waiting calls, so none is refused as busy.
    options.executorQueueSize = 8;
    Node node(options);
    node.handler.Close();
    auto running = std::async(std::launch::async, [&] { return node.client.Delete(1, {0, "a"}); });
    ASSERT_TRUE(node.handler.WaitForCalls(1));
    std::vector<std::future<int32_t>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] { return node.client.Delete(1, {0, "b"}); }));
    }

    // Queued calls are answered while the running one still holds its thread.
    auto stopping = std::async(std::launch::async, [&] { node.server.Stop(); });
    for (auto& call : waiting) {
        ASSERT_TRUE(Returned(call));
        const int32_t result = call.get();
        // The test accepts either code for a call cut off by the stop.
        EXPECT_TRUE(result == KIV_ERR_NOT_STARTED || result == KIV_ERR_IO) << result;
    }
    // Stop is still waiting on the held call.
    EXPECT_FALSE(Returned(stopping, 0ms));
    node.handler.Open();
    ASSERT_TRUE(Returned(stopping) && Returned(running));
    const int32_t result = running.get();
    EXPECT_TRUE(result == KIV_ERR_NOT_FOUND || result == KIV_ERR_IO) << result;
    // Once stopped, the server answers nothing, so the client sees an I/O error.
    EXPECT_EQ(node.client.Ping(), KIV_ERR_IO);
}

TEST(DataProtocol, AClientReconnectsAfterItsPeerRestarts)
{
    MemoryHandler handler;
    // Held by unique_ptr so the server can be destroyed and rebuilt on the same port while the
    // handler and its objects live on.
    auto server = std::make_unique<DataServer>(DataServerOptions{}, handler);
    const uint16_t port = server->Port();
    DataClient client({"127.0.0.1", port, 5000ms});
    ASSERT_EQ(client.Put(1, {0, "k"}, "v"), KIV_OK);

    server.reset();
    EXPECT_EQ(client.Ping(), KIV_ERR_IO);
    // A second failure shows that repeated calls to a dead peer keep answering KIV_ERR_IO.
    EXPECT_EQ(client.Ping(), KIV_ERR_IO);

    DataServerOptions again;
    again.port = port;
    server = std::make_unique<DataServer>(again, handler);
    std::string value;
    // The new server shares the old handler, so "k" is still there. Success shows the same client
    // connected again on its own.
    EXPECT_EQ(client.Get(1, {{0, "k"}, 0, 1}, value), KIV_OK);
    EXPECT_EQ(value, "v");
}

TEST(DataProtocol, DestroyingAClientEndsItsWaitingCalls)
{
    DataServerOptions options;
    // Four executor threads let all four Deletes be inside the handler at once.
    options.executorThreads = 4;
    Node node(options);
    auto client = std::make_unique<DataClient>(DataClientOptions{"127.0.0.1", node.server.Port(), 60000ms});
    node.handler.Close();
    std::vector<std::future<int32_t>> calls;
    for (int i = 0; i < 4; ++i) {
        // The lambdas read client through the unique_ptr. WaitForCalls(4) ensures every call is
        // under way before the reset.
        calls.push_back(std::async(std::launch::async, [&client] { return client->Delete(1, {0, "k"}); }));
    }
    ASSERT_TRUE(node.handler.WaitForCalls(4));
    // Well before the calls' own deadline of a minute.
    client.reset();
    for (auto& call : calls) {
        ASSERT_TRUE(Returned(call));
        EXPECT_EQ(call.get(), KIV_ERR_NOT_STARTED);
    }
    // Opening the gate lets the four handler calls finish, so the server can stop when node is
    // destroyed.
    node.handler.Open();
}

TEST(DataProtocol, ManyThreadsShareOneClient)
{
    DataServerOptions options;
    options.workers = 2;
    options.executorThreads = 3;
    Node node(options);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::future<int>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread uses its own partition and key prefix, so no two threads touch the same
        // object. Value sizes run from 0 to 739 bytes.
        threads.push_back(std::async(std::launch::async, [&node, t] {
            int wrong = 0;
            for (int round = 0; round < kRounds; ++round) {
                const std::string key = std::to_string(t) + "/" + std::to_string(round);
                const std::string value = RandomBytes(static_cast<size_t>(t * 100 + round));
                std::string read;
                wrong += node.client.Put(2, {static_cast<uint32_t>(t), key}, value) != KIV_OK;
                // A length of 1 MiB exceeds every value, so Get returns the whole value, clipped
                // by the handler.
                wrong += node.client.Get(2, {{static_cast<uint32_t>(t), key}, 0, 1u << 20}, read) != KIV_OK;
                wrong += read != value;
            }
            return wrong;
        }));
    }
    for (auto& thread : threads) {
        ASSERT_TRUE(Returned(thread));
        EXPECT_EQ(thread.get(), 0);
    }
}

}  // namespace
}  // namespace tarn::kiv::rpc
