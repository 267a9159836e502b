/*
 * Submit appends under the lock and wakes the single worker. Loop pops tasks oldest first and runs
 * each outside the lock. Stop sets the flag, wakes the worker, and joins it once the queue drains.
 */
#include "load_queue.h"

#include <new>
#include <utility>

namespace tarn::kiv::engine {

LoadQueue::LoadQueue(RunFn run, size_t capacity)
    : mRun(std::move(run)), mCapacity(capacity), mThread([this] { Loop(); })
{
}

LoadQueue::~LoadQueue()
{
    Stop();
}

int LoadQueue::Submit(Task task)
{
    std::lock_guard<std::mutex> guard(mLock);
    if (mStopping) {
        return KIV_ERR_NOT_STARTED;
    }
    if (mQueue.size() >= mCapacity) {
        return KIV_ERR_BUSY;
    }
    try {
        mQueue.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
        return KIV_ERR_NO_MEMORY;
    }
    mWake.notify_one();
    return KIV_OK;
}

void LoadQueue::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) {
        mThread.join();
    }
}

void LoadQueue::Loop()
{
    std::unique_lock<std::mutex> guard(mLock);
    while (true) {
        // Stopping does not abandon queued tasks: the loop returns only when the queue is empty.
        mWake.wait(guard, [this] { return mStopping || !mQueue.empty(); });
        if (mQueue.empty()) {
            return;  // stopping, and every accepted load has completed
        }
        Task task = std::move(mQueue.front());
        mQueue.pop_front();
        // Unlocked while running, so the run function and the callback can Submit without
        // deadlocking on mLock.
        guard.unlock();
        const int result = mRun(task);
        task.callback(task.context, result);
        guard.lock();
    }
}

}  // namespace tarn::kiv::engine
