#ifndef KIV_ZK_TEST_SERVER_H
#define KIV_ZK_TEST_SERVER_H

// The test run's ZooKeeper server (started by the ctest fixture, its address
// in the file KIV_TEST_ZK_HOST_FILE names) and helpers around it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "zk_session.h"

namespace tarn::kiv::cluster::test {

// "127.0.0.1:PORT" of the server; empty (with a test failure) when the
// fixture did not run.
std::string ZkHost();

// A root entry of its own for the running test: "/t<pid>-<suite>-<test>".
std::string TestRoot();

// A session with the server, sessionTimeout asked; null (and a test
// failure) when it cannot be opened.
std::unique_ptr<ZkSession> OpenTestSession(std::chrono::milliseconds sessionTimeout = std::chrono::milliseconds(4000));

// Ends session's session from outside, as the server does when it expires
// it: a second handle joins it with its credentials and closes it. Returns
// once session has seen its expiry (a test failure when it does not).
void ExpireFromOutside(const ZkSession& session);

// Waits up to timeout for done() to hold, checking every 10 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tarn::kiv::cluster::test

#endif
