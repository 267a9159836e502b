#ifndef KIV_COMMIT_QUEUE_H
#define KIV_COMMIT_QUEUE_H

// Group commit. Writers queue their requests; the writer at the head of the
// queue (the leader) takes every request queued behind it, up to a bound,
// hands the batch to one write function and then wakes the writers whose
// requests the batch carried. One batch runs at a time, in queue order, so
// the write function sees requests in the order they were submitted: it can
// assign sequence numbers and install results in that same order.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace tarn::kiv::engine {

template <typename Request>
class CommitQueue {
public:
    using WriteFn = std::function<void(std::span<Request*>)>;
    using SizeFn = std::function<uint64_t(const Request&)>;

    CommitQueue(size_t maxRequests, uint64_t maxBytes, SizeFn size)
        : mMaxRequests(maxRequests), mMaxBytes(maxBytes), mSize(std::move(size))
    {
    }

    // Returns once request went through write, run by this thread or by the
    // leader of the batch that carried it.
    void Submit(Request& request, const WriteFn& write)
    {
        Waiter self{&request};
        std::unique_lock<std::mutex> guard(mLock);
        mQueue.push_back(&self);
        mWake.wait(guard, [&] { return self.done || mQueue.front() == &self; });
        if (self.done) {
            return;
        }
        std::vector<Request*> batch;
        uint64_t bytes = 0;
        for (Waiter* waiter : mQueue) {
            const uint64_t size = mSize(*waiter->request);
            if (!batch.empty() && (batch.size() >= mMaxRequests || bytes + size > mMaxBytes)) {
                break;
            }
            batch.push_back(waiter->request);
            bytes += size;
        }
        guard.unlock();
        write(std::span<Request*>(batch));
        guard.lock();
        for (size_t i = 0; i < batch.size(); ++i) {
            mQueue.front()->done = true;
            mQueue.pop_front();
        }
        mWake.notify_all();
    }

private:
    struct Waiter {
        Request* request;
        bool done = false;
    };

    const size_t mMaxRequests;
    const uint64_t mMaxBytes;
    const SizeFn mSize;
    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<Waiter*> mQueue;
};

}  // namespace tarn::kiv::engine

#endif
