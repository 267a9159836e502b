#ifndef KIV_WORKER_POOL_H
#define KIV_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::kiv::disk {

// A fixed set of threads running a shared index space in parallel. The caller
// takes part, so a batch progresses even while every worker is busy elsewhere.
class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();  // joins every thread
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls body(i) for every i below count on up to `parallel` threads
    // (the caller included) and returns when all calls have returned.
    void ParallelFor(size_t count, size_t parallel, const std::function<void(size_t)>& body);

private:
    void Loop();

    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks;
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};

}  // namespace tarn::kiv::disk

#endif
