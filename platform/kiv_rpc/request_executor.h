#ifndef KIV_RPC_REQUEST_EXECUTOR_H
#define KIV_RPC_REQUEST_EXECUTOR_H

// A fixed set of threads behind a queue that never grows past its size.
// A job that does not fit is refused at once, so the caller can answer
// "busy" instead of letting work pile up.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::kiv::rpc {

class RequestExecutor {
public:
    // Called exactly once: with true on an executor thread to do the work,
    // or with false, on the thread that calls Stop, for a job still queued
    // when the executor stops.
    using Job = std::function<void(bool serve)>;

    // threads >= 1 and queueSize >= 1 (each raised to 1 otherwise).
    RequestExecutor(size_t threads, size_t queueSize);
    ~RequestExecutor();  // Stop()

    RequestExecutor(const RequestExecutor&) = delete;
    RequestExecutor& operator=(const RequestExecutor&) = delete;

    enum class Admission { kQueued, kFull, kStopped };

    // Queues the job unless the queue holds queueSize jobs or the executor
    // stopped; a job not queued is never called. Jobs that executor threads
    // are running do not count against the queue.
    Admission TrySubmit(Job job);

    // Refuses every queued job (job(false)), lets running jobs finish and
    // joins the threads. Idempotent; from any thread but an executor thread.
    void Stop();

private:
    void Work();

    const size_t mQueueSize;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Job> mQueue;
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};

}  // namespace tarn::kiv::rpc

#endif
