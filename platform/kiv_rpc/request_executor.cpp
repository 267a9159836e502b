#include "request_executor.h"

#include <algorithm>
#include <utility>

namespace tarn::kiv::rpc {

RequestExecutor::RequestExecutor(size_t threads, size_t queueSize) : queueSize_(std::max<size_t>(queueSize, 1))
{
    threads = std::max<size_t>(threads, 1);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { Work(); });
    }
}

RequestExecutor::~RequestExecutor() { Stop(); }

RequestExecutor::Admission RequestExecutor::TrySubmit(Job job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return Admission::kStopped;
        }
        if (queue_.size() >= queueSize_) {
            return Admission::kFull;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return Admission::kQueued;
}

void RequestExecutor::Stop()
{
    std::deque<Job> refused;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        refused.swap(queue_);
    }
    wake_.notify_all();
    for (auto& job : refused) {
        job(false);
    }
    for (auto& thread : threads_) {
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
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job(true);
    }
}

}  // namespace tarn::kiv::rpc
