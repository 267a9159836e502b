// Group commit with several batches in flight: the write steps of batches
// overlap, the ordered steps keep the batch order, handed-back requests come
// round again, and Exclusive runs with no batch in flight.
#include "commit_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::kiv::engine {
namespace {

struct Item {
    int writer = 0;
    int index = 0;
    int rounds = 0;
};

using Queue = CommitQueue<Item>;

constexpr int kWriters = 8;
constexpr int kItemsPerWriter = 200;

// Runs kWriters threads submitting kItemsPerWriter items each through write.
void RunWriters(Queue& queue, const Queue::WriteFn& write)
{
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kItemsPerWriter; ++i) {
                Item item{w, i, 0};
                queue.Submit(item, write);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(CommitQueueTest, WritesOverlapAndOrderedStepsKeepTheBatchOrder)
{
    Queue queue(4, 1 << 20, 3, [](const Item&) { return uint64_t{1}; });
    std::mutex lock;
    std::condition_variable changed;
    int writing = 0;
    int mostWriting = 0;
    std::vector<int> reserved;   // batch numbers in the order of their Reserve step
    std::vector<int> installed;  // and of their Install step
    std::vector<int> lastIndex(kWriters, -1);
    bool writerOrderKept = true;
    int batches = 0;
    RunWriters(queue, [&](std::span<Item*> batch, Queue::Turns& turns) {
        int number = 0;
        turns.Reserve([&] {
            std::lock_guard<std::mutex> guard(lock);
            number = batches++;
            reserved.push_back(number);
        });
        {
            // Until two batches were seen writing at once, wait (briefly)
            // for another one: with eight writers and three batches in
            // flight one comes.
            std::unique_lock<std::mutex> guard(lock);
            mostWriting = std::max(mostWriting, ++writing);
            changed.notify_all();
            changed.wait_for(guard, std::chrono::milliseconds(20), [&] { return mostWriting > 1; });
            --writing;
        }
        turns.Install([&] {
            std::lock_guard<std::mutex> guard(lock);
            installed.push_back(number);
            for (Item* item : batch) {
                writerOrderKept = writerOrderKept && item->index == lastIndex[item->writer] + 1;
                lastIndex[item->writer] = item->index;
            }
        });
    });
    EXPECT_GE(mostWriting, 2);
    EXPECT_EQ(installed, reserved);
    for (size_t i = 0; i < reserved.size(); ++i) {
        ASSERT_EQ(reserved[i], static_cast<int>(i));
    }
    EXPECT_TRUE(writerOrderKept);
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(lastIndex[w], kItemsPerWriter - 1);
    }
}

TEST(CommitQueueTest, HandedBackRequestsComeRoundAgainAndExclusiveSeesNoBatchInFlight)
{
    Queue queue(16, 1 << 20, 3, [](const Item&) { return uint64_t{1}; });
    std::atomic<int> inFlight{0};
    std::atomic<int> exclusiveOverlaps{0};
    std::atomic<int> exclusives{0};
    std::atomic<int> done{0};
    RunWriters(queue, [&](std::span<Item*> batch, Queue::Turns& turns) {
        ++inFlight;
        turns.Reserve([] {});
        turns.Install([] {});
        --inFlight;
        std::vector<Item*> again;
        for (Item* item : batch) {
            // Every third item is refused twice before it goes through.
            if (item->index % 3 == 0 && item->rounds < 2) {
                again.push_back(item);
            } else {
                ++done;
            }
        }
        turns.Leave();
        if (!again.empty()) {
            queue.Exclusive([&] {
                ++exclusives;
                exclusiveOverlaps += inFlight.load() != 0;
            });
        }
        for (Item* item : again) {
            ++item->rounds;
            turns.Again(item);
        }
    });
    EXPECT_EQ(done.load(), kWriters * kItemsPerWriter);
    EXPECT_GT(exclusives.load(), 0);
    EXPECT_EQ(exclusiveOverlaps.load(), 0);
}

}  // namespace
}  // namespace tarn::kiv::engine
