#ifndef KIV_RPC_LOOP_INBOX_H
#define KIV_RPC_LOOP_INBOX_H

// Work handed to one event loop from other threads. Tasks pass through a
// std::mutex and the loop is woken through an eventfd; kj's own cross-thread
// calls are not used, since its library is not built with ThreadSanitizer,
// which would see neither their synchronisation nor the handoff of the data.

#include <functional>
#include <mutex>
#include <vector>

#include <kj/async-io.h>

namespace tarn::kiv::rpc {

class LoopInbox {
public:
    using Task = std::function<void()>;

    // Throws std::runtime_error when no eventfd can be made.
    LoopInbox();
    ~LoopInbox();

    LoopInbox(const LoopInbox&) = delete;
    LoopInbox& operator=(const LoopInbox&) = delete;

    // From any thread: the loop runs `task` on its thread, in the order of
    // posting. False once the inbox is closed; the task is then dropped,
    // unrun, on the calling thread.
    bool Post(Task task);

    // On the loop's thread: runs the posted tasks as they arrive until the
    // promise is dropped. At most one Serve at a time.
    kj::Promise<void> Serve(kj::LowLevelAsyncIoProvider& provider);

    // On the loop's thread: refuses later posts and drops, unrun, the
    // tasks not run yet (on this thread, so that what they hold of the loop
    // is destroyed where it belongs).
    void Close();

private:
    kj::Promise<void> Drain(kj::AsyncInputStream& wakeups);

    int mEventFd = -1;
    uint64_t mWakeup = 0;
    std::mutex mMutex;
    bool mClosed = false;
    std::vector<Task> mTasks;
};

}  // namespace tarn::kiv::rpc

#endif
