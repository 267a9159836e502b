// The queue of background loads on its own: order, one callback per accepted
// load with its result, the bound on waiting loads, and a stop that finishes
// what it accepted and refuses the rest.
#include "load_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::kiv::engine {
namespace {

using namespace std::chrono_literals;

// What the queue's thread did, in order: the loads it ran (by offset) and the
// callbacks it made (offset and result). The first load run may be held until
// Release, so that tests can fill the queue behind it.
class Recorder {
public:
    explicit Recorder(bool holdFirst = false) : mHeld(holdFirst) {}

    // Runs a load: even offsets succeed, odd ones are not found.
    int Run(const LoadQueue::Task& task)
    {
        std::unique_lock<std::mutex> guard(mLock);
        mRan.push_back(task.offset);
        mChanged.notify_all();
        mChanged.wait_for(guard, 10s, [this] { return !mHeld; });
        return task.offset % 2 == 0 ? KIV_OK : KIV_ERR_NOT_FOUND;
    }

    LoadQueue::Task TaskFor(uint64_t offset)
    {
        LoadQueue::Task task;
        task.tenant = 7;
        task.key = "key" + std::to_string(offset);
        task.location.words[0] = offset;
        task.offset = offset;
        task.callback = &Recorder::OnLoaded;
        task.context = &mCalls[offset];
        mCalls[offset].recorder = this;
        mCalls[offset].offset = offset;
        return task;
    }

    // Waits (bounded) until count loads have started.
    bool WaitRan(size_t count)
    {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, 10s, [&] { return mRan.size() >= count; });
    }
    bool WaitCalled(size_t count)
    {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, 10s, [&] { return mCalled.size() >= count; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(mLock);
        mHeld = false;
        mChanged.notify_all();
    }

    std::vector<uint64_t> Ran()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mRan;
    }
    std::vector<std::pair<uint64_t, int>> Called()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mCalled;
    }

    static constexpr size_t kMaxTasks = 1024;

private:
    struct Call {
        Recorder* recorder = nullptr;
        uint64_t offset = 0;
    };
    static void OnLoaded(void* context, int32_t result)
    {
        auto* call = static_cast<Call*>(context);
        std::lock_guard<std::mutex> guard(call->recorder->mLock);
        call->recorder->mCalled.emplace_back(call->offset, result);
        call->recorder->mChanged.notify_all();
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mHeld;
    std::vector<uint64_t> mRan;
    std::vector<std::pair<uint64_t, int>> mCalled;
    Call mCalls[kMaxTasks];
};

// The callbacks expected for the loads of offsets [0, count), in order.
std::vector<std::pair<uint64_t, int>> ExpectedCalls(uint64_t count)
{
    std::vector<std::pair<uint64_t, int>> calls;
    for (uint64_t offset = 0; offset < count; ++offset) {
        calls.emplace_back(offset, offset % 2 == 0 ? KIV_OK : KIV_ERR_NOT_FOUND);
    }
    return calls;
}

TEST(LoadQueueTest, RunsLoadsInOrderAndCallsEachCallbackOnceWithItsResult)
{
    Recorder recorder;
    LoadQueue queue([&](const LoadQueue::Task& task) { return recorder.Run(task); });
    constexpr uint64_t kLoads = 40;
    for (uint64_t offset = 0; offset < kLoads; ++offset) {
        ASSERT_EQ(queue.Submit(recorder.TaskFor(offset)), KIV_OK);
    }
    ASSERT_TRUE(recorder.WaitCalled(kLoads));
    queue.Stop();
    EXPECT_EQ(recorder.Called(), ExpectedCalls(kLoads));
    EXPECT_EQ(recorder.Ran().size(), kLoads);
}

TEST(LoadQueueTest, TheRunAndTheCallbackMayQueueMoreLoads)
{
    Recorder recorder;
    LoadQueue* self = nullptr;
    LoadQueue queue([&](const LoadQueue::Task& task) {
        const int result = recorder.Run(task);
        if (task.offset < 5) {
            EXPECT_EQ(self->Submit(recorder.TaskFor(task.offset + 1)), KIV_OK);
        }
        return result;
    });
    self = &queue;
    ASSERT_EQ(queue.Submit(recorder.TaskFor(0)), KIV_OK);
    ASSERT_TRUE(recorder.WaitCalled(6));
    queue.Stop();
    EXPECT_EQ(recorder.Called(), ExpectedCalls(6));
}

TEST(LoadQueueTest, AFullQueueRefusesUntilALoadLeavesIt)
{
    Recorder recorder(true);
    LoadQueue queue([&](const LoadQueue::Task& task) { return recorder.Run(task); }, 2);
    ASSERT_EQ(queue.Submit(recorder.TaskFor(0)), KIV_OK);
    ASSERT_TRUE(recorder.WaitRan(1));  // running, so no longer waiting
    EXPECT_EQ(queue.Submit(recorder.TaskFor(1)), KIV_OK);
    EXPECT_EQ(queue.Submit(recorder.TaskFor(2)), KIV_OK);
    EXPECT_EQ(queue.Submit(recorder.TaskFor(3)), KIV_ERR_BUSY);
    recorder.Release();
    ASSERT_TRUE(recorder.WaitCalled(3));
    EXPECT_EQ(queue.Submit(recorder.TaskFor(3)), KIV_OK);
    ASSERT_TRUE(recorder.WaitCalled(4));
    queue.Stop();
    // The refused load's callback was never called: offset 3 once.
    EXPECT_EQ(recorder.Called(), ExpectedCalls(4));
}

TEST(LoadQueueTest, AStopFinishesTheAcceptedLoadsAndRefusesNewOnes)
{
    Recorder recorder(true);
    LoadQueue queue([&](const LoadQueue::Task& task) { return recorder.Run(task); });
    constexpr uint64_t kLoads = 6;
    for (uint64_t offset = 0; offset < kLoads; ++offset) {
        ASSERT_EQ(queue.Submit(recorder.TaskFor(offset)), KIV_OK);
    }
    ASSERT_TRUE(recorder.WaitRan(1));
    std::thread stopper([&] { queue.Stop(); });
    // The stop refuses new loads while the first one still runs; those
    // accepted before it took hold are run too.
    uint64_t next = kLoads;
    int refused = KIV_OK;
    while (next < Recorder::kMaxTasks && refused == KIV_OK) {
        refused = queue.Submit(recorder.TaskFor(next));
        if (refused == KIV_OK) {
            ++next;
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_EQ(refused, KIV_ERR_NOT_STARTED);
    EXPECT_EQ(recorder.Ran().size(), 1u);  // nothing else ran before the first load was released
    recorder.Release();
    stopper.join();
    EXPECT_EQ(recorder.Called(), ExpectedCalls(next));
    EXPECT_EQ(queue.Submit(recorder.TaskFor(next)), KIV_ERR_NOT_STARTED);
}

}  // namespace
}  // namespace tarn::kiv::engine
