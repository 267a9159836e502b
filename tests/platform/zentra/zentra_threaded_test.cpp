/*
 * Checks that recording keeps every call under concurrency. In the first test several threads
 * record one operation while one thread reads the table and another registers a new name. In the
 * second, clears run alongside the recording while the totals are watched and must only grow.
 * Counts are read back from the operation's row in GetTraceInfo and from GetTraceStats.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "zentra.h"

namespace tarn::zentra {
namespace {

TEST(ZentraThreaded, ConcurrentRecordsAllCountWhileReadersRun)
{
    const TraceOpId op = ZentraRegisterOp("ThreadedOp");
    // Cleared first so that the count in the table holds only this test's calls.
    ClearTraceInfo();
    ZentraSetEnable(true);
    constexpr int kThreads = 4;
    constexpr int kCalls = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([op, t] {
            for (int i = 0; i < kCalls; ++i) {
                // With t from 0 to 3, each thread flags exactly one call in ten (i % 10 == t), so
                // the errors total 4 * 20000 / 10 = 8000.
                ZentraRecord(op, 100 + i, (i % 10) == t);
            }
        });
    }
    std::thread reader([] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_FALSE(GetTraceInfo().empty());
        }
    });
    std::thread registrar([] { ZentraRegisterOp("ThreadedOther"); });
    for (auto& thread : threads) {
        thread.join();
    }
    reader.join();
    registrar.join();
    ZentraSetEnable(false);

    std::istringstream lines(GetTraceInfo());
    std::string name;
    uint64_t count = 0;
    uint64_t errors = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        // The first word of each line is the operation name; only its row goes on to read the
        // count and errors columns.
        words >> name;
        if (name == "ThreadedOp") {
            words >> count >> errors;
        }
    }
    EXPECT_EQ(count, static_cast<uint64_t>(kThreads) * kCalls);
    EXPECT_EQ(errors, static_cast<uint64_t>(kThreads) * kCalls / 10);
}

// Clears while calls are recorded: a reader never sees a total go down, and
// every call is in the totals at the end.
TEST(ZentraThreaded, TotalsNeverGoDownWhileClearsRun)
{
    const TraceOpId op = ZentraRegisterOp("ThreadedTotals");
    ZentraSetEnable(true);
    constexpr int kThreads = 3;
    constexpr int kCalls = 20000;
    auto totalOf = [] {
        for (const TraceOpStats& stats : GetTraceStats()) {
            if (stats.name == "ThreadedTotals") {
                return stats.totalCount;
            }
        }
        return uint64_t{0};
    };
    // Totals survive clears and may already hold calls from earlier use in the process, so only
    // the growth from here is checked.
    const uint64_t before = totalOf();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([op] {
            for (int i = 0; i < kCalls; ++i) {
                ZentraRecord(op, 1000, false);
            }
        });
    }
    std::thread clearer([] {
        for (int i = 0; i < 200; ++i) {
            ClearTraceInfo();
        }
    });
    uint64_t seen = before;
    for (int i = 0; i < 200; ++i) {
        const uint64_t total = totalOf();
        // Each reading must be at least the one before, whatever the clearer thread has done in
        // between.
        EXPECT_GE(total, seen);
        seen = total;
    }
    for (auto& thread : threads) {
        thread.join();
    }
    clearer.join();
    ZentraSetEnable(false);
    EXPECT_EQ(totalOf() - before, static_cast<uint64_t>(kThreads) * kCalls);
}

}  // namespace
}  // namespace tarn::zentra
