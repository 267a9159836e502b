/*
 * Runs a fixed set of threads that take tasks from one shared queue, and uses them to spread an
 * index range over the caller and some helpers. ParallelFor queues helper tasks that claim indices
 * from one atomic counter, the caller claims from the same counter, and the caller then waits
 * until every index is counted done. The destructor sets the stop flag under the lock, wakes every
 * thread and joins it.
 */
#include "kiv_worker_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace tarn::kiv::disk {

WorkerPool::WorkerPool(size_t threads)
{
    mThreads.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        mThreads.emplace_back([this] { Loop(); });
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    for (auto& thread : mThreads) {
        thread.join();
    }
}

void WorkerPool::Loop()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mLock);
            mWake.wait(lock, [this] { return mStopping || !mTasks.empty(); });
            // A thread exits only when the queue is empty, so tasks still queued at a stop run
            // first.
            if (mTasks.empty()) {
                return;
            }
            task = std::move(mTasks.front());
            mTasks.pop_front();
        }
        task();
    }
}

void WorkerPool::ParallelFor(size_t count, size_t parallel, const std::function<void(size_t)>& body)
{
    // Shared with helpers that may start after the caller has returned: they
    // then find no index left and touch nothing but this state.
    struct Shared {
        explicit Shared(size_t n, const std::function<void(size_t)>& f) : count(n), body(f) {}
        const size_t count;
        const std::function<void(size_t)> body;
        std::atomic<size_t> next{0};
        std::mutex lock;
        std::condition_variable allDone;
        size_t done = 0;
    };
    if (count == 0) {
        return;
    }
    auto shared = std::make_shared<Shared>(count, body);
    auto drain = [](Shared& s) {
        size_t finished = 0;
        // Each fetch_add hands out one index; once next passes count, a claim gets nothing, so a
        // helper that starts late does no work.
        for (size_t i = s.next.fetch_add(1); i < s.count; i = s.next.fetch_add(1)) {
            s.body(i);
            ++finished;
        }
        // A thread that ran nothing takes no lock and reports nothing; only the update that brings
        // done up to count notifies.
        if (finished > 0) {
            std::lock_guard<std::mutex> guard(s.lock);
            s.done += finished;
            if (s.done == s.count) {
                s.allDone.notify_all();
            }
        }
    };
    size_t helpers = std::min(parallel, count);
    // The caller counts as one of the parallel threads: count 10, parallel 4 and 8 threads give
    // min(4-1, 8) = 3 helpers; parallel 0 or 1 gives none.
    helpers = helpers > 0 ? std::min(helpers - 1, mThreads.size()) : 0;
    if (helpers > 0) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            for (size_t i = 0; i < helpers; ++i) {
                mTasks.emplace_back([shared, drain] { drain(*shared); });
            }
        }
        mWake.notify_all();
    }
    drain(*shared);
    std::unique_lock<std::mutex> lock(shared->lock);
    // The caller's own drain covers only the indices it claimed; this waits for those still
    // running on helpers.
    shared->allDone.wait(lock, [&] { return shared->done == shared->count; });
}

}  // namespace tarn::kiv::disk
