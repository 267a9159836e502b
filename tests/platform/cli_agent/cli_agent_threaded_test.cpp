#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli_agent.h"
#include "cli_agent_host.h"

namespace tarn::kiv {
namespace {

std::atomic<int> gInside{0};
std::atomic<int> gMostInside{0};

// Prints its argument from its own thread and from a worker thread it waits
// for, as the benchmarks do, and notes how many lines run at once.
int TagProcess(int argc, char** argv)
{
    const int inside = ++gInside;
    int most = gMostInside.load();
    while (inside > most && !gMostInside.compare_exchange_weak(most, inside)) {
    }
    const std::string tag = argc > 1 ? argv[1] : "";
    cli_print_buffer("%s;", tag.c_str());
    std::thread worker([&tag] { cli_print_buffer("%s;", tag.c_str()); });
    worker.join();
    --gInside;
    return 0;
}

std::atomic<bool> gEntered{false};
std::atomic<bool> gRelease{false};
std::atomic<bool> gFinished{false};

int BlockingProcess(int, char**)
{
    gEntered = true;
    while (!gRelease) {
        std::this_thread::yield();
    }
    gFinished = true;
    return 0;
}

void Register(const char* name, cli_process_func process)
{
    cli_command_info info{};
    std::strncpy(info.name, name, sizeof(info.name) - 1);
    info.process_func = process;
    ASSERT_EQ(cli_register_command(&info), 0);
}

TEST(CliAgentThreadedTest, SessionsGetOnlyTheirOwnOutputAndLinesRunOneAtATime)
{
    Register("tag", TagProcess);
    constexpr int kSessions = 4;
    constexpr int kLines = 50;
    std::vector<std::string> outputs(kSessions);
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) {
        sessions.emplace_back([s, &outputs] {
            const std::string line = "tag s" + std::to_string(s);
            for (int i = 0; i < kLines; ++i) {
                CliAgentRunLine(line, [&outputs, s](std::string_view text) { outputs[s].append(text); });
            }
        });
    }
    for (std::thread& session : sessions) {
        session.join();
    }
    for (int s = 0; s < kSessions; ++s) {
        std::string expected;
        for (int i = 0; i < 2 * kLines; ++i) {
            expected += "s" + std::to_string(s) + ";";
        }
        EXPECT_EQ(outputs[s], expected) << "session " << s;
    }
    EXPECT_EQ(gMostInside.load(), 1);
    EXPECT_EQ(cli_unregister_command("tag"), 0);
}

TEST(CliAgentThreadedTest, UnregisterWaitsForTheRunningLine)
{
    Register("block", BlockingProcess);
    std::thread line([] { CliAgentRunLine("block", nullptr); });
    while (!gEntered) {
        std::this_thread::yield();
    }
    bool finishedWhenUnregistered = false;
    std::thread unregister([&finishedWhenUnregistered] {
        EXPECT_EQ(cli_unregister_command("block"), 0);
        finishedWhenUnregistered = gFinished;
    });
    // Gives a wrong unregister the chance to return early; a correct one
    // returns only after the release below in any case.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gRelease = true;
    unregister.join();
    line.join();
    EXPECT_TRUE(finishedWhenUnregistered);
}

// Waits outside the agent until "release" ran in another session, as a put
// from a pipe waits for its writer.
std::atomic<bool> gReleased{false};

int WaitingProcess(int, char**)
{
    EXPECT_EQ(cli_line_wait_begin(), 0);
    for (int i = 0; i < 5000 && !gReleased; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(cli_line_wait_end(), 0);
    cli_print_buffer(gReleased ? "released\n" : "never released\n");
    return 0;
}

int ReleaseProcess(int, char**)
{
    gReleased = true;
    cli_print_buffer("done\n");
    return 0;
}

TEST(CliAgentThreadedTest, ALineWaitingOutsideTheAgentHoldsNoOtherSession)
{
    Register("waiting", WaitingProcess);
    Register("release", ReleaseProcess);
    CliSession waiting;
    CliSession other;
    std::string waitingOut;
    std::thread line([&] { waiting.RunLine("waiting", [&](std::string_view text) { waitingOut.append(text); }); });
    std::string otherOut;
    other.RunLine("release", [&](std::string_view text) { otherOut.append(text); });
    line.join();
    EXPECT_EQ(otherOut, "done\n");
    EXPECT_EQ(waitingOut, "released\n");
    EXPECT_EQ(cli_unregister_command("waiting"), 0);
    EXPECT_EQ(cli_unregister_command("release"), 0);
}

// Waits for "release" as WaitingProcess does, but holding the agent.
int HoldingProcess(int, char**)
{
    for (int i = 0; i < 5000 && !gReleased; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cli_print_buffer(gReleased ? "released\n" : "never released\n");
    return 0;
}

TEST(CliAgentThreadedTest, ConcurrentCommandRunsWhileAnotherSessionHoldsTheAgent)
{
    Register("waiting", HoldingProcess);
    Register("release", ReleaseProcess);
    EXPECT_EQ(cli_set_command_concurrent("nope"), CLI_AGENT_INVALID);
    ASSERT_EQ(cli_set_command_concurrent("release"), 0);
    gReleased = false;
    // "waiting" holds the agent until "release" ran: only a concurrent
    // "release" gets in, and its output still goes to its own session.
    CliSession holding;
    CliSession other;
    std::string holdingOut;
    std::thread line([&] { holding.RunLine("waiting", [&](std::string_view text) { holdingOut.append(text); }); });
    std::string otherOut;
    EXPECT_EQ(other.RunLine("release", [&](std::string_view text) { otherOut.append(text); }), 0);
    line.join();
    EXPECT_EQ(otherOut, "done\n");
    EXPECT_EQ(holdingOut, "released\n");
    EXPECT_EQ(cli_unregister_command("waiting"), 0);
    EXPECT_EQ(cli_unregister_command("release"), 0);
}

// Polls its cancel descriptor, as long commands do, and reports the outcome.
std::atomic<bool> gPolling{false};

int CancellableProcess(int, char**)
{
    pollfd cancel{cli_line_cancel_fd(), POLLIN, 0};
    gPolling = true;
    const int ready = poll(&cancel, 1, 10000);
    cli_print_buffer(ready == 1 && cli_line_cancelled() != 0 ? "cancelled\n" : "not cancelled\n");
    return 0;
}

// Runs "cancellable" in session and cancels it once it waits.
std::string RunAndCancel(CliSession& session, void (*cancel)(CliSession& session))
{
    gPolling = false;
    session.ClearCancel();
    std::string out;
    std::thread line([&] { session.RunLine("cancellable", [&](std::string_view text) { out.append(text); }); });
    while (!gPolling) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel(session);
    line.join();
    return out;
}

TEST(CliAgentThreadedTest, CancelStopsTheSessionsRunningLine)
{
    Register("cancellable", CancellableProcess);
    CliSession session;
    EXPECT_EQ(RunAndCancel(session, [](CliSession& s) { s.Cancel(); }), "cancelled\n");
    // The next line starts uncancelled; all sessions can be cancelled at once.
    EXPECT_EQ(RunAndCancel(session, [](CliSession&) { CliAgentCancelAll(); }), "cancelled\n");
    // A cancellation that comes before its line has started is kept for it;
    // ClearCancel forgets one that came too late for the line before.
    session.ClearCancel();
    session.Cancel();
    std::string out;
    session.RunLine("cancellable", [&](std::string_view text) { out.append(text); });
    EXPECT_EQ(out, "The line was cancelled before it ran.\n");
    session.ClearCancel();
    EXPECT_EQ(RunAndCancel(session, [](CliSession& s) { s.Cancel(); }), "cancelled\n");
    EXPECT_EQ(cli_unregister_command("cancellable"), 0);
}

}  // namespace
}  // namespace tarn::kiv
