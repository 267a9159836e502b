// Concurrent puts, gets and batch gets while the evictor moves data to disk.
#include <atomic>
#include <thread>

#include "engine_fixture.h"

namespace tarn::kiv::test {
namespace {

using ThreadedTest = EngineTest;

// Four threads put, get and batch-get at the same time against a 2 MiB memory tier with eviction
// at level 50. Every error or torn value adds to one shared failure counter, which must end at
// zero.
TEST_F(ThreadedTest, ConcurrentPutsGetsAndBatchGetsSeeWholeObjects)
{
    EngineSetup setup;
    setup.memCap = 2ull << 20;
    setup.memEvictLevel = 50;
    Start(setup);
    constexpr int kThreads = 4;
    constexpr int kKeys = 24;
    constexpr int kRounds = 30;
    // Every value of a key is the key's pattern at one of two sizes, so any
    // read must return one of them whole.
    auto key = [](int thread, int i) { return "t" + std::to_string(thread % 2) + "k" + std::to_string(i); };
    // Threads t and t + 2 share key names through thread % 2, so two writers race on every key. A
    // read counts as valid only if it equals one of the two whole values.
    auto valid = [](const std::string& k, const std::string& got) {
        return got == Value(k, 16 << 10) || got == Value(k, 24 << 10);
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kKeys; ++i) {
                    const std::string k = key(t, i);
                    // The size alternates with round + t: an odd sum writes 16 KiB and an even sum
                    // 24 KiB. NO_SPACE_RETRY is tolerated because the write cache may be full
                    // while the evictor works.
                    int result = Put(k, Value(k, (round + t) % 2 ? 16 << 10 : 24 << 10));
                    if (result != KIV_OK && result != KIV_ERR_NO_SPACE_RETRY) {
                        ++failures;
                    }
                    // The 32 KiB read is larger than both value sizes, so a successful get must
                    // return a whole value. A failed get is not counted.
                    std::string got = Get(k, result, Pt(1), 32 << 10);
                    if (result == KIV_OK && !valid(k, got)) {
                        ++failures;
                    }
                }
                std::vector<std::string> keys;
                std::vector<const char*> pointers;
                for (int i = 0; i < 8; ++i) {
                    // The batch reads the other thread pair's keys, key(t + 1, i), so they are
                    // read while other threads are writing them.
                    keys.push_back(key(t + 1, i));
                }
                for (const auto& k : keys) {
                    pointers.push_back(k.c_str());
                }
                std::vector<uint64_t> offsets(8, 0);
                std::vector<uint64_t> lengths(8, 32 << 10);
                std::vector<ObjLocation> locations(8, Pt(1));
                // Null buffers ask the engine to supply them. They are checked and then handed
                // back through KivBatchGetFree.
                std::vector<void*> buffers(8, nullptr);
                std::vector<uint64_t> readLengths(8);
                std::vector<int32_t> results(8);
                if (KivBatchGet(kTenant, pointers.data(), 8, offsets.data(), lengths.data(), locations.data(),
                                buffers.data(), readLengths.data(), results.data()) != KIV_OK) {
                    ++failures;
                    // A failed batch call leaves no buffers to release, so skipping
                    // KivBatchGetFree is correct here.
                    continue;
                }
                for (int i = 0; i < 8; ++i) {
                    if (results[i] == KIV_OK &&
                        !valid(keys[i], std::string(static_cast<char*>(buffers[i]), readLengths[i]))) {
                        ++failures;
                    }
                }
                KivBatchGetFree(kTenant, buffers.data(), 8);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Joining all threads first means every increment is counted before the check.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tarn::kiv::test
