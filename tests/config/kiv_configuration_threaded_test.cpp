// First use of the store from many threads at once: one instance, defaults
// loaded once and complete for every caller. Runs under ThreadSanitizer too.
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv_conf_test_util.h"
#include "kiv_configuration.h"

namespace tarn::kiv {
namespace {

// The test reads the last of these keys, so a caller handed a store before every default was added
// would read 0 instead of 199.
constexpr int KEY_COUNT = 200;
constexpr int THREAD_COUNT = 8;

class ThreadedConfiguration : public Configuration {
public:
    static inline std::atomic<int> gDefaultLoads{0};

    void LoadDefaultConf() override
    {
        gDefaultLoads.fetch_add(1);
        for (int i = 0; i < KEY_COUNT; ++i) {
            // Null validators are enough here, since only the stored values are read.
            AddIntConf({"veyra.key." + std::to_string(i), i}, Ref<Validator>());
        }
    }
};

TEST(ConfigurationThreadedTest, ConcurrentFirstUseCreatesOneCompleteStore)
{
    // The first-use race runs twenty times, each round with a reset store and a zeroed counter.
    for (int round = 0; round < 20; ++round) {
        test::ResetStore<ThreadedConfiguration>();
        ThreadedConfiguration::gDefaultLoads = 0;

        // The latch releases all threads together, so their GetInstance calls overlap as closely
        // as possible.
        std::latch start(THREAD_COUNT);
        std::vector<Configuration*> seen(THREAD_COUNT, nullptr);
        // A value of -1 marks a thread that got a null store and never read a key.
        std::vector<int32_t> lastKey(THREAD_COUNT, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREAD_COUNT; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                Ref<Configuration> store = Configuration::GetInstance<ThreadedConfiguration>();
                seen[t] = store.Get();
                if (store) {
                    lastKey[t] = store->GetInt("veyra.key." + std::to_string(KEY_COUNT - 1));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ASSERT_NE(seen[0], nullptr);
        for (int t = 0; t < THREAD_COUNT; ++t) {
            EXPECT_EQ(seen[t], seen[0]) << "round " << round << " thread " << t;
            EXPECT_EQ(lastKey[t], KEY_COUNT - 1) << "round " << round << " thread " << t;
        }
        // Exactly one default load per round, however many threads raced to create the store.
        EXPECT_EQ(ThreadedConfiguration::gDefaultLoads.load(), 1) << "round " << round;
    }
    test::ResetStore<ThreadedConfiguration>();
}

TEST(ConfigurationThreadedTest, ReferencesMayBeTakenAndDroppedOnAnyThread)
{
    Ref<Configuration> store = Configuration::GetInstance<ThreadedConfiguration>();
    ASSERT_TRUE(store);
    // Each loop pass takes two references and drops both at scope end, so any lost or doubled
    // count update shows as a difference from this value.
    const int32_t before = store->GetRefCount();
    std::latch start(THREAD_COUNT);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREAD_COUNT; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 10000; ++i) {
                Ref<Configuration> copy(store);
                Ref<Configuration> again = Configuration::GetInstance<ThreadedConfiguration>();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(store->GetRefCount(), before);
}

}  // namespace
}  // namespace tarn::kiv
