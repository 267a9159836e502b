/*
 * Helpers for tests that use the ZooKeeper server started for the test run. ZkHost reads the
 * server's address from the file named by KIV_TEST_ZK_HOST_FILE, and OpenTestSession uses it to
 * open sessions with a 10-second connect time-out. TestRoot gives each test its own top-level
 * entry name, built from the process id and the running test's names. ExpireFromOutside joins a
 * session with its credentials and closes that copy, then waits with WaitFor, which polls every 10
 * ms, until the original reports expiry.
 */
#include "zk_test_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "kiv_temp_dir.h"

namespace tarn::kiv::cluster::test {

std::string ZkHost()
{
    const char* file = std::getenv("KIV_TEST_ZK_HOST_FILE");
    if (file == nullptr) {
        ADD_FAILURE() << "KIV_TEST_ZK_HOST_FILE is not set; run the test through ctest";
        return "";
    }
    std::string host = kiv::test::TempDir::ReadFile(file);
    // Trailing newlines and spaces are trimmed, so "host:port\n" becomes "host:port".
    while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) {
        host.pop_back();
    }
    EXPECT_FALSE(host.empty()) << "no server address in " << file;
    return host;
}

std::string TestRoot()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string root = "/t" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name();
    for (char& c : root) {
        // Every '/' after the leading one becomes '_', because gtest names of parameterised tests
        // contain '/' and the result must stay one entry; for example "Suite/0" turns into
        // "Suite_0".
        if (c == '/' && &c != &root[0]) {
            c = '_';
        }
    }
    return root;
}

std::unique_ptr<ZkSession> OpenTestSession(std::chrono::milliseconds sessionTimeout)
{
    ZkSessionOptions options;
    options.hosts = ZkHost();
    options.sessionTimeout = sessionTimeout;
    options.connectTimeout = std::chrono::seconds(10);
    std::unique_ptr<ZkSession> session;
    const ZkResult result = ZkSession::Open(options, session);
    EXPECT_EQ(result, ZkResult::kOk) << ZkResultText(result);
    return session;
}

void ExpireFromOutside(const ZkSession& session)
{
    ZkSessionOptions options;
    options.hosts = ZkHost();
    options.sessionTimeout = session.NegotiatedTimeout();
    options.resume = session.Credentials();
    // The session's own client may win its connection back before the
    // second handle closes it; then the close does not happen and the
    // second handle tries again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::unique_ptr<ZkSession> twin;
        const ZkResult result = ZkSession::Open(options, twin);
        // Joining reports kSessionExpired when the session is already gone on the server, so the
        // loop stops and the final wait checks that the original noticed.
        if (result == ZkResult::kSessionExpired) {
            break;
        }
        ASSERT_EQ(result, ZkResult::kOk) << ZkResultText(result);
        twin.reset();
        // Each attempt waits two seconds, and up to five attempts are made before the final wait.
        if (WaitFor([&] { return session.State() == ZkSessionState::kExpired; }, std::chrono::seconds(2))) {
            return;
        }
    }
    EXPECT_TRUE(WaitFor([&] { return session.State() == ZkSessionState::kExpired; }));
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The round cap is only a backstop. With 10 ms sleeps it allows at least 1000 s, so the
    // deadline normally ends the wait first; the default 10 s is about 1000 rounds.
    for (int round = 0; round < 100000; ++round) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace tarn::kiv::cluster::test
