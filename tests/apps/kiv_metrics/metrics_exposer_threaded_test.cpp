// The exposer's threads: a page is served at once, refreshed on its own
// thread while clients scrape, and Stop ends everything promptly, even right
// after Start.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics_exposer.h"

namespace tarn::kiv {
namespace {

TEST(MetricsExposer, ServesThePageWhileRefreshingAndStopsCleanly)
{
    MetricsExposer exposer;
    std::string reason;
    ASSERT_TRUE(exposer.Start("127.0.0.1:0", 1, reason)) << reason;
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
        ASSERT_TRUE(exposer.Start("127.0.0.1:0", 2, reason)) << reason;
        exposer.Stop();
    }
    MetricsExposer taken;
    std::string reason;
    ASSERT_TRUE(taken.Start("127.0.0.1:0", 2, reason)) << reason;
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
        EXPECT_FALSE(exposer.Start(c.address, 2, reason)) << c.address;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.address << ": " << reason;
    }
}

}  // namespace
}  // namespace tarn::kiv
