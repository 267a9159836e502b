// The exposer's threads: a page is served at once, refreshed on its own
// thread while clients scrape, and Stop ends everything promptly, even right
// after Start; health and readiness follow their checks; slow, idle and
// crowding clients never keep a scrape waiting.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics_exposer.h"

namespace tarn::kiv {
namespace {

// A TCP connection to the exposer from a loopback address of its own
// (127.0.0.0/8 is all loopback), as a client of another host would be.
class RawClient {
public:
    RawClient(const char* from, int port) : mFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        mConnected = mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0 &&
                     connect(mFd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
    }
    ~RawClient()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return mConnected; }
    void Send(const std::string& text) const { (void)send(mFd, text.data(), text.size(), MSG_NOSIGNAL); }
    // True when the server closed the connection within the wait.
    bool ClosedWithin(std::chrono::milliseconds wait) const
    {
        pollfd fd{mFd, POLLIN, 0};
        char byte = 0;
        return poll(&fd, 1, static_cast<int>(wait.count())) == 1 && recv(mFd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int mFd;
    bool mConnected = false;
};

// Starts exposer on a free loopback port with no readiness checks.
void StartOnLoopback(MetricsExposer& exposer, const ExposerLimits& limits)
{
    std::string reason;
    ASSERT_TRUE(exposer.Start("127.0.0.1:0", 1, {}, reason, limits)) << reason;
}

// A GET from 127.0.0.1 with generous time-outs: it fails only when the
// server does not answer at all.
httplib::Result Scrape(int port, const char* path = "/metrics")
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    return client.Get(path);
}

TEST(MetricsExposer, ServesThePageWhileRefreshingAndStopsCleanly)
{
    MetricsExposer exposer;
    std::string reason;
    ASSERT_TRUE(exposer.Start("127.0.0.1:0", 1, {}, reason)) << reason;
    ASSERT_GT(exposer.Port(), 0);

    // No engine runs in this process: the page says so and still serves.
    std::vector<std::thread> scrapers;
    std::vector<int> served(4, 0);
    for (size_t i = 0; i < served.size(); ++i) {
        scrapers.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", exposer.Port());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            while (std::chrono::steady_clock::now() < deadline) {
                const auto response = client.Get("/metrics");
                if (response && response->status == 200 &&
                    response->body.find("kiv_up{source=\"cachehit\"} 0\n") != std::string::npos) {
                    ++served[i];
                }
            }
        });
    }
    for (std::thread& scraper : scrapers) {
        scraper.join();
    }
    for (int count : served) {
        EXPECT_GT(count, 0);
    }
    httplib::Client client("127.0.0.1", exposer.Port());
    const auto missing = client.Get("/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    const auto start = std::chrono::steady_clock::now();
    exposer.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(client.Get("/metrics"));
}

TEST(MetricsExposer, StopRightAfterStartAndRefusedAddresses)
{
    for (int i = 0; i < 20; ++i) {
        MetricsExposer exposer;
        std::string reason;
        ASSERT_TRUE(exposer.Start("127.0.0.1:0", 2, {}, reason)) << reason;
        exposer.Stop();
    }
    MetricsExposer taken;
    std::string reason;
    ASSERT_TRUE(taken.Start("127.0.0.1:0", 2, {}, reason)) << reason;
    const struct {
        std::string address;
        std::string reason;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(taken.Port()), "(address in use or not local)"},
        {"127.0.0.1", "is not IPv4:port"},
        {"127.0.0.1:99999", "is not IPv4:port"},
        {"192.0.2.1:7204", "(address in use or not local)"},
    };
    for (const auto& c : cases) {
        MetricsExposer exposer;
        EXPECT_FALSE(exposer.Start(c.address, 2, {}, reason)) << c.address;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.address << ": " << reason;
    }
}

TEST(MetricsExposer, HealthAndReadinessFollowTheChecks)
{
    std::atomic<bool> disksWritable{false};
    MetricsExposer exposer;
    std::string reason;
    ASSERT_TRUE(exposer.Start(
        "127.0.0.1:0", 1,
        {{"engine", [] { return ""; }},
         {"disks", [&] { return disksWritable ? std::string() : std::string("every cache disk failed a write"); }}},
        reason))
        << reason;

    const auto health = Scrape(exposer.Port(), "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "alive\n");
    auto ready = Scrape(exposer.Port(), "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "disks: every cache disk failed a write\n");

    // The next evaluation, within a refresh interval, sees the change.
    disksWritable = true;
    for (int i = 0; i < 50 && ready && ready->status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready = Scrape(exposer.Port(), "/readyz");
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ready\n");

    httplib::Client client("127.0.0.1", exposer.Port());
    const auto head = client.Head("/metrics");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    const auto post = client.Post("/readyz", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// Twelve slow clients (a request begun, never finished) from four
// addresses, more than the former server had workers, leave scrapes served;
// a fourth connection from one address is refused while its three stay.
TEST(MetricsExposer, SlowAndCrowdingClientsLeaveScrapesServed)
{
    ExposerLimits limits;
    limits.connectionsPerAddress = 3;
    MetricsExposer exposer;
    ASSERT_NO_FATAL_FAILURE(StartOnLoopback(exposer, limits));

    std::vector<std::unique_ptr<RawClient>> slow;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 3; ++i) {
            slow.push_back(std::make_unique<RawClient>(from, exposer.Port()));
            ASSERT_TRUE(slow.back()->Connected());
            slow.back()->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
    }
    RawClient crowding("127.0.0.2", exposer.Port());
    EXPECT_TRUE(crowding.ClosedWithin(std::chrono::seconds(5))) << "a fourth connection from one address";
    for (int i = 0; i < 5; ++i) {
        const auto response = Scrape(exposer.Port());
        ASSERT_TRUE(response) << "scrape " << i << " while slow clients hold their connections";
        EXPECT_EQ(response->status, 200);
    }
    for (const auto& client : slow) {
        EXPECT_FALSE(client->ClosedWithin(std::chrono::milliseconds(0))) << "a slow client within the limits stays";
    }
}

TEST(MetricsExposer, IdleConnectionsAreClosedAfterTheIdleTimeOut)
{
    ExposerLimits limits;
    limits.idleTimeoutSeconds = 1;
    MetricsExposer exposer;
    ASSERT_NO_FATAL_FAILURE(StartOnLoopback(exposer, limits));
    RawClient idle("127.0.0.2", exposer.Port());
    RawClient started("127.0.0.2", exposer.Port());
    ASSERT_TRUE(idle.Connected() && started.Connected());
    started.Send("GET /metr");
    EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(10)));
    EXPECT_TRUE(started.ClosedWithin(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarn::kiv
