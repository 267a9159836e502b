#ifndef KIV_LOAD_QUEUE_H
#define KIV_LOAD_QUEUE_H

// The queue of background loads (KivLoad): a bounded queue and one thread of
// its own that runs the loads one at a time, in the order they were queued,
// and calls each one's callback once with its result. What a load does is the
// function the owner gives; the queue knows nothing else of it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

class LoadQueue {
public:
    // One load as the caller asked for it.
    struct Task {
        uint64_t tenant = 0;
        std::string key;
        ObjLocation location{};
        uint64_t offset = 0;
        KivLoadCallback callback = nullptr;
        void* context = nullptr;
    };
    // Runs a load; returns the KivResult its callback receives. Called on
    // the queue's thread, with no lock of the queue held: it and the callback
    // may queue more loads.
    using RunFn = std::function<int(const Task&)>;

    static constexpr size_t kMaxQueued = 4096;

    // Starts the thread. capacity bounds the loads waiting (the one running
    // is not counted).
    explicit LoadQueue(RunFn run, size_t capacity = kMaxQueued);
    // Stop.
    ~LoadQueue();
    LoadQueue(const LoadQueue&) = delete;
    LoadQueue& operator=(const LoadQueue&) = delete;

    // Queues task (its callback must not be null). KIV_OK, or
    // KIV_ERR_NOT_STARTED once the queue stops, KIV_ERR_BUSY when capacity
    // loads wait, KIV_ERR_NO_MEMORY; a refused task's callback is not called.
    int Submit(Task task);

    // Refuses new loads, runs every accepted one to completion (its callback
    // called), then ends the thread. Idempotent; not from a callback.
    void Stop();

private:
    void Loop();

    const RunFn mRun;
    const size_t mCapacity;
    std::mutex mLock;  // guards the two below
    std::deque<Task> mQueue;
    bool mStopping = false;
    std::condition_variable mWake;
    std::thread mThread;  // last: started once the rest is in place
};

}  // namespace tarn::kiv::engine

#endif
