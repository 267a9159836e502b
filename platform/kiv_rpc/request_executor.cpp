/*
 * Runs jobs on a fixed pool of worker threads that share one mutex-guarded deque. TrySubmit
 * appends a job and wakes one worker. Each worker pops from the front and runs the job with true
 * outside the lock. Stop sets mStopping, takes the whole queue, calls each taken job with false
 * and joins the workers.
 */
#include "request_executor.h"

#include <algorithm>
#include <utility>

namespace tarn::kiv::rpc {

RequestExecutor::RequestExecutor(size_t threads, size_t queueSize) : mQueueSize(std::max<size_t>(queueSize, 1))
{
    threads = std::max<size_t>(threads, 1);
    mThreads.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        mThreads.emplace_back([this] { Work(); });
    }
}

RequestExecutor::~RequestExecutor()
{
    Stop();
}

RequestExecutor::Admission RequestExecutor::TrySubmit(Job job)
{
    {
        std::lock_guard lock(mMutex);
        if (mStopping) {
            return Admission::kStopped;
        }
        if (mQueue.size() >= mQueueSize) {
            return Admission::kFull;
        }
        mQueue.push_back(std::move(job));
    }
    mWake.notify_one();
    return Admission::kQueued;
}

void RequestExecutor::Stop()
{
    std::deque<Job> refused;
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
        refused.swap(mQueue);
    }
    mWake.notify_all();
    for (auto& job : refused) {
        job(false);
    }
    for (auto& thread : mThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void RequestExecutor::Work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mMutex);
            mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
            // The queue can be empty here only once mStopping is set; Stop swapped the queue out
            // under this lock, so the worker exits instead of running a refused job.
            if (mQueue.empty()) {
                return;
            }
            job = std::move(mQueue.front());
            mQueue.pop_front();
        }
        job(true);
    }
}

}  // namespace tarn::kiv::rpc
