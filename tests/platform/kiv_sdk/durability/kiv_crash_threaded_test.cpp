// Kills the engine's host process (kill -9) at random instants of each
// workload, or stops it cleanly, and checks the state the engine recovers
// against every operation it acknowledged.
//
// KIV_CRASH_SEEDS sets how many kill instants each workload gets (default 3,
// 1 in sanitizer and debug builds).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crash_expectation.h"
#include "crash_workloads.h"
#include "kiv_run_command.h"
#include "kiv_temp_dir.h"
#include "test_scale.h"

namespace tarn::kiv::test::crash {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(120);

int SeedCount()
{
    if (const char* text = std::getenv("KIV_CRASH_SEEDS")) {
        return std::max(1, std::atoi(text));
    }
    return kReducedScale ? 1 : 3;
}

// One run of the driver and the verification of what it left.
struct Trial {
    std::string dir;  // data directory and disk file live here
    pid_t pid = -1;
    std::string log;
    int status = 0;
    int stoppedAfterMs = 0;
    LogCounts counts;
    int verifyStatus = -1;
    std::string verifyOutput;
};

// Starts the driver with its event log on descriptor 3 and its output in
// `output`.
pid_t SpawnDriver(const std::vector<std::string>& args, int logFd, const std::string& output)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0 || dup2(logFd, 3) < 0) {
            _exit(126);
        }
        execv(KIV_CRASH_DRIVER, argv.data());
        _exit(127);
    }
    return pid;
}

// Reads the event log until the driver is gone; sends `stop` to it `delay`
// after its "ready" line. A driver that does not start, or does not end
// once stopped, is killed.
void Drive(Trial& trial, int readFd, int stop, std::chrono::milliseconds delay)
{
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::optional<Clock::time_point> readyAt;
    std::optional<Clock::time_point> sentAt;
    char buffer[1 << 16];
    while (true) {
        const auto now = Clock::now();
        if (!readyAt && trial.log.find("\nready\n") != std::string::npos) {
            readyAt = now;
        }
        if (!sentAt && ((readyAt && now >= *readyAt + delay) || (!readyAt && now >= started + kReadyLimit))) {
            kill(trial.pid, readyAt ? stop : SIGKILL);
            using std::chrono::duration_cast;
            using std::chrono::milliseconds;
            trial.stoppedAfterMs = readyAt ? static_cast<int>(duration_cast<milliseconds>(now - *readyAt).count()) : -1;
            sentAt = now;
        } else if (sentAt && now >= *sentAt + kStopLimit) {
            kill(trial.pid, SIGKILL);
        }
        // Short waits, so that the stop comes on time even while the driver
        // writes nothing (a clean restart, a long put).
        pollfd poll{readFd, POLLIN, 0};
        if (::poll(&poll, 1, 2) <= 0) {
            continue;
        }
        const ssize_t n = read(readFd, buffer, sizeof(buffer));
        if (n == 0) {
            break;
        }
        if (n > 0) {
            trial.log.append(buffer, static_cast<size_t>(n));
        }
    }
    waitpid(trial.pid, &trial.status, 0);
}

std::string Tail(const std::string& path, size_t bytes = 3000)
{
    const std::string text = TempDir::ReadFile(path);
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Runs workload w with seed, stops it with `stop` after a seeded delay, and
// verifies the recovered state.
void RunTrial(const Workload& w, uint64_t seed, int stop, Trial& trial)
{
    TempDir dir("kiv_crash");
    ASSERT_TRUE(dir.Valid()) << dir.Error();
    trial.dir = dir.Path();
    const std::string data = dir.File("data");
    const std::string disk = dir.File("disk0");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    trial.log = "\n";  // so that every line, the first too, follows a newline
    trial.pid = SpawnDriver({KIV_CRASH_DRIVER, "run", w.name, std::to_string(seed), data, disk, "3"}, fds[1],
                            dir.File("run.out"));
    close(fds[1]);
    ASSERT_GT(trial.pid, 0);
    std::mt19937_64 random(seed * 7919 + std::hash<std::string>{}(w.name));
    const auto delay = std::chrono::milliseconds(
        w.killAfterMinMs + static_cast<int>(random() % static_cast<uint64_t>(w.killAfterMaxMs - w.killAfterMinMs)));
    Drive(trial, fds[0], stop, delay);
    close(fds[0]);
    const bool stoppedAsSent = stop == SIGKILL ? WIFSIGNALED(trial.status) && WTERMSIG(trial.status) == SIGKILL
                                               : WIFEXITED(trial.status) && WEXITSTATUS(trial.status) == 0;
    ASSERT_TRUE(stoppedAsSent) << "the driver did not end as signal " << stop << " asks (status " << trial.status
                               << ", " << trial.stoppedAfterMs << " ms after ready):\n"
                               << Tail(dir.File("run.out"));
    const Expectation expectation = ExpectationFromLog(std::string_view(trial.log).substr(1), trial.counts);
    ASSERT_TRUE(trial.counts.ready);
    ASSERT_TRUE(trial.counts.errors.empty()) << trial.counts.errors.front();
    ASSERT_TRUE(dir.WriteFile("expected", ExpectationText(expectation)));
    trial.verifyStatus = RunCommand({KIV_CRASH_DRIVER, "verify", w.name, data, disk, dir.File("expected")}, "",
                                    &trial.verifyOutput);
}

// The lines of the verifier's output that start with prefix.
std::string LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        if (text.compare(start, prefix.size(), prefix) == 0) {
            lines += text.substr(start, end - start + 1);
        }
        start = end + 1;
    }
    return lines;
}

void Report(const Workload& w, uint64_t seed, const char* how, const Trial& trial)
{
    const LogCounts& c = trial.counts;
    std::printf("%s seed %llu: %s %d ms after ready, after %llu clean restarts; acknowledged %llu puts, "
                "%llu deletes, %llu destroys; %llu refused (%llu with the retry code), %llu in flight\n  %s",
                w.name.c_str(), static_cast<unsigned long long>(seed), how, trial.stoppedAfterMs,
                static_cast<unsigned long long>(c.cleanRestarts), static_cast<unsigned long long>(c.ackedPuts),
                static_cast<unsigned long long>(c.ackedDeletes), static_cast<unsigned long long>(c.ackedDestroys),
                static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.retryCodes),
                static_cast<unsigned long long>(c.inFlight), LinesStartingWith(trial.verifyOutput, "verify:").c_str());
    std::fflush(stdout);
}

// The verifier's mismatch lines, or its whole output when it failed otherwise.
std::string VerifyFaults(const Trial& trial)
{
    const std::string faults = LinesStartingWith(trial.verifyOutput, "mismatch:");
    return faults.empty() ? trial.verifyOutput : faults;
}

class CrashTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CrashTest, KillAtRandomInstantKeepsEveryAcknowledgedOperation)
{
    const Workload& w = *FindWorkload(GetParam());
    std::printf("%s: %s\n", w.name.c_str(), w.what.c_str());
    for (int seed = 1; seed <= SeedCount(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Trial trial;
        RunTrial(w, static_cast<uint64_t>(seed), SIGKILL, trial);
        if (HasFatalFailure()) {
            return;
        }
        Report(w, static_cast<uint64_t>(seed), "killed", trial);
        EXPECT_EQ(trial.verifyStatus, 0) << VerifyFaults(trial);
    }
}

TEST_P(CrashTest, CleanStopKeepsExactlyWhatWasAcknowledged)
{
    const Workload& w = *FindWorkload(GetParam());
    Trial trial;
    RunTrial(w, 1, SIGTERM, trial);
    if (HasFatalFailure()) {
        return;
    }
    Report(w, 1, "stopped", trial);
    EXPECT_EQ(trial.counts.inFlight, 0u) << "a clean stop waits for every operation";
    EXPECT_EQ(trial.verifyStatus, 0) << VerifyFaults(trial);
}

std::vector<std::string> WorkloadNames()
{
    std::vector<std::string> names;
    for (const Workload& w : Workloads()) {
        names.push_back(w.name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Workloads, CrashTest, ::testing::ValuesIn(WorkloadNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tarn::kiv::test::crash
