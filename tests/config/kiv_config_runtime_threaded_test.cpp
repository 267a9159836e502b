// The process-wide holder and its water levels used from several threads at
// once: one holder for everyone, and readers that always see a whole level.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv_config.h"
#include "kiv_service_log_capture.h"

namespace tarn::kiv {
namespace {

TEST(KivConfigThreadedTest, ConcurrentFirstUseYieldsOneHolder)
{
    constexpr int kThreads = 8;
    std::vector<KivConfig*> seen(kThreads, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = KivConfig::Instance().Get();
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (KivConfig* holder : seen) {
        EXPECT_EQ(holder, seen[0]);
    }
}

// Readers poll both levels while writers change them; every value read must
// be one that was written, and every change hands back a level that was set.
TEST(KivConfigThreadedTest, ReadersSeeWholeLevelsWhileTheyChange)
{
    const Ref<KivConfig> holder = KivConfig::Instance();
    ASSERT_TRUE(holder);
    // Levels whose halves differ, so a torn read would show.
    constexpr uint64_t kLow = 0x0000000100000050ULL;
    constexpr uint64_t kHigh = 0xFFFFFFFF00000064ULL;
    const uint64_t memBefore = holder->ModifyConfigEvictWaterLevel(0, kLow);
    const uint64_t diskBefore = holder->ModifyConfigEvictWaterLevel(1, kLow);

    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                for (uint64_t level : {holder->WcacheMemEvictLevel(), holder->WcacheDiskEvictLevel()}) {
                    if (level != kLow && level != kHigh) {
                        badReads.fetch_add(1);
                    }
                }
            }
        });
    }
    std::atomic<int> badPrevious{0};
    std::vector<std::thread> writers;
    for (uint8_t tier : {0, 1}) {
        writers.emplace_back([&, tier] {
            for (int round = 0; round < 20000; ++round) {
                const uint64_t previous = holder->ModifyConfigEvictWaterLevel(tier, round % 2 == 0 ? kHigh : kLow);
                if (previous != kLow && previous != kHigh) {
                    badPrevious.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(badPrevious.load(), 0);

    holder->ModifyConfigEvictWaterLevel(0, memBefore);
    holder->ModifyConfigEvictWaterLevel(1, diskBefore);
}

// The dump copies the store under its lock while other threads read it
// through the getters.
TEST(KivConfigThreadedTest, DumpRunsBesideStoreReaders)
{
    test::ServiceLogCapture log;
    ASSERT_TRUE(log.Valid());
    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    ASSERT_TRUE(store);
    std::atomic<bool> stop{false};
    std::atomic<int> wrongValues{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (store->GetInt("veyra.cm.pts_count") != 16 || store->GetStr("veyra.log.level", "") != "info") {
                    wrongValues.fetch_add(1);
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        KivConfig::Instance()->DumpToLog();
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrongValues.load(), 0);
    const std::vector<std::string> messages = log.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Configuration Dump:");
}

}  // namespace
}  // namespace tarn::kiv
