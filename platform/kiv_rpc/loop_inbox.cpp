#include "loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarn::kiv::rpc {

LoopInbox::LoopInbox() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (eventFd_ < 0) {
        throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
    }
}

LoopInbox::~LoopInbox() { ::close(eventFd_); }

bool LoopInbox::Post(Task task)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    // A full counter (2^64 - 2 pending wake-ups) cannot happen; a failed
    // write still leaves the counter non-zero, so the loop wakes.
    [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof(one));
    return true;
}

kj::Promise<void> LoopInbox::Serve(kj::LowLevelAsyncIoProvider& provider)
{
    auto wakeups = provider.wrapInputFd(eventFd_, kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                                                      kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    auto& stream = *wakeups;
    return Drain(stream).attach(kj::mv(wakeups));
}

kj::Promise<void> LoopInbox::Drain(kj::AsyncInputStream& wakeups)
{
    return wakeups.read(&wakeup_, sizeof(wakeup_)).then([this, &wakeups] {
        std::vector<Task> ready;
        {
            std::lock_guard lock(mutex_);
            ready.swap(tasks_);
        }
        for (auto& task : ready) {
            task();
        }
        return Drain(wakeups);
    });
}

void LoopInbox::Close()
{
    std::vector<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
}

}  // namespace tarn::kiv::rpc
