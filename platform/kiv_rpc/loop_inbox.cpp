/*
 * Lets other threads queue std::function tasks for one kj event loop. Post appends a task under
 * the mutex and adds to an eventfd counter; Serve wraps that eventfd so that Drain, on the loop's
 * thread, wakes and runs every queued task. Close turns later posts away.
 */
#include "loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarn::kiv::rpc {

LoopInbox::LoopInbox() : mEventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (mEventFd < 0) {
        throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
    }
}

LoopInbox::~LoopInbox()
{
    ::close(mEventFd);
}

bool LoopInbox::Post(Task task)
{
    {
        std::lock_guard lock(mMutex);
        if (mClosed) {
            return false;
        }
        mTasks.push_back(std::move(task));
    }
    const uint64_t one = 1;
    // A full counter (2^64 - 2 pending wake-ups) cannot happen; a failed
    // write still leaves the counter non-zero, so the loop wakes.
    [[maybe_unused]] const ssize_t written = ::write(mEventFd, &one, sizeof(one));
    return true;
}

kj::Promise<void> LoopInbox::Serve(kj::LowLevelAsyncIoProvider& provider)
{
    // Wrapped without TAKE_OWNERSHIP, so the descriptor stays open after the promise is dropped;
    // the destructor closes it.
    auto wakeups = provider.wrapInputFd(mEventFd, kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                                                      kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    auto& stream = *wakeups;
    return Drain(stream).attach(kj::mv(wakeups));
}

kj::Promise<void> LoopInbox::Drain(kj::AsyncInputStream& wakeups)
{
    // An 8-byte read returns the counter and resets it to zero, so three posts made before a
    // wake-up take one read and one swap.
    return wakeups.read(&mWakeup, sizeof(mWakeup)).then([this, &wakeups] {
        std::vector<Task> ready;
        {
            std::lock_guard lock(mMutex);
            ready.swap(mTasks);
        }
        // The tasks run without the lock, so a task may Post again; such a task runs on the next
        // wake-up.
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
        std::lock_guard lock(mMutex);
        mClosed = true;
        // The dropped tasks are destroyed when Close returns, after the lock is released, on this
        // thread.
        dropped.swap(mTasks);
    }
}

}  // namespace tarn::kiv::rpc
