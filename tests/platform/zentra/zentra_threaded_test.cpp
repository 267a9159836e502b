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
    ClearTraceInfo();
    ZentraSetEnable(true);
    constexpr int kThreads = 4;
    constexpr int kCalls = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([op, t] {
            for (int i = 0; i < kCalls; ++i) {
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
        words >> name;
        if (name == "ThreadedOp") {
            words >> count >> errors;
        }
    }
    EXPECT_EQ(count, static_cast<uint64_t>(kThreads) * kCalls);
    EXPECT_EQ(errors, static_cast<uint64_t>(kThreads) * kCalls / 10);
}

}  // namespace
}  // namespace tarn::zentra
