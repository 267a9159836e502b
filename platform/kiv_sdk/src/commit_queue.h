#ifndef KIV_COMMIT_QUEUE_H
#define KIV_COMMIT_QUEUE_H

// Group commit with several batches in flight. Writers queue their requests;
// the writer at the head of the queue becomes a leader when fewer than
// `depth` batches are in flight: it takes every request queued behind it, up
// to a bound, and hands the batch to one write function. Batches get tickets
// in queue order. Two steps of the write function run in ticket order, one
// batch at a time (Turns::Reserve, e.g. places and sequence numbers of the
// records, and Turns::Install, e.g. the index entries), the rest alongside
// the other batches (the device writes): the device has several writes in
// flight while results are still installed in the order of their records.
// A request the write function hands back (Turns::Again) is queued once
// more; the others' writers are woken when their batch has left.
// Each queued writer sleeps on a condition of its own and is woken only when
// its own state changes (its batch left, or it became a leader that may
// start): with many writers on few cores, waking all of them at every step
// of every batch cost more than the writes.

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
    // The ordered steps of one batch, and its way out of the pipeline.
    class Turns {
    public:
        // Runs fn once every earlier batch has run its Reserve step.
        template <typename Fn>
        void Reserve(Fn&& fn)
        {
            mQueue.InTurn(mQueue.mReserveTurn, mTicket, mReserved, fn);
        }
        // Runs fn once every earlier batch has run its Install step.
        template <typename Fn>
        void Install(Fn&& fn)
        {
            mQueue.InTurn(mQueue.mInstallTurn, mTicket, mInstalled, fn);
        }
        // Leaves the pipeline (steps not run are passed): after this the
        // write function may wait for Exclusive.
        void Leave()
        {
            Reserve([] {});
            Install([] {});
            if (!mLeft) {
                mLeft = true;
                std::lock_guard<std::mutex> guard(mQueue.mLock);
                --mQueue.mInFlight;
                mQueue.mTurnWake.notify_all();
                mQueue.WakeHead();
            }
        }
        // Queues request (of this batch) once more.
        void Again(Request* request) { mAgain.push_back(request); }

    private:
        friend class CommitQueue;
        Turns(CommitQueue& queue, uint64_t ticket) : mQueue(queue), mTicket(ticket) {}

        CommitQueue& mQueue;
        const uint64_t mTicket;
        bool mReserved = false;
        bool mInstalled = false;
        bool mLeft = false;
        std::vector<Request*> mAgain;
    };

    using WriteFn = std::function<void(std::span<Request*>, Turns&)>;
    using SizeFn = std::function<uint64_t(const Request&)>;

    CommitQueue(size_t maxRequests, uint64_t maxBytes, size_t depth, SizeFn size)
        : mMaxRequests(maxRequests), mMaxBytes(maxBytes), mDepth(depth), mSize(std::move(size))
    {
    }

    // Returns once request went through write (and was not handed back), run
    // by this thread or by the leader of the batch that carried it.
    void Submit(Request& request, const WriteFn& write)
    {
        Waiter self{&request};
        std::unique_lock<std::mutex> guard(mLock);
        mQueue.push_back(&self);
        while (true) {
            self.wake.wait(guard,
                           [&] { return self.done || (!mQueue.empty() && mQueue.front() == &self && MayLead()); });
            if (self.done) {
                return;
            }
            std::vector<Waiter*> claimed;
            std::vector<Request*> batch;
            uint64_t bytes = 0;
            while (!mQueue.empty()) {
                Waiter* waiter = mQueue.front();
                const uint64_t size = mSize(*waiter->request);
                if (!batch.empty() && (batch.size() >= mMaxRequests || bytes + size > mMaxBytes)) {
                    break;
                }
                mQueue.pop_front();
                claimed.push_back(waiter);
                batch.push_back(waiter->request);
                bytes += size;
            }
            Turns turns(*this, mNextTicket++);
            ++mInFlight;
            WakeHead();
            guard.unlock();
            write(std::span<Request*>(batch), turns);
            turns.Leave();
            guard.lock();
            // Handed back: to the head of the queue, in their order.
            for (auto it = claimed.rbegin(); it != claimed.rend(); ++it) {
                bool again = false;
                for (Request* request : turns.mAgain) {
                    again = again || request == (*it)->request;
                }
                if (again) {
                    mQueue.push_front(*it);
                } else {
                    (*it)->done = true;
                    (*it)->wake.notify_one();
                }
            }
            WakeHead();
        }
    }

    // Runs fn while no batch is in flight; batches wait until it returns.
    // Not from a write function that has not left (Turns::Leave).
    template <typename Fn>
    auto Exclusive(Fn&& fn)
    {
        std::lock_guard<std::mutex> one(mExclusiveLock);
        std::unique_lock<std::mutex> guard(mLock);
        ++mExclusive;
        mTurnWake.wait(guard, [&] { return mInFlight == 0; });
        guard.unlock();
        struct Reopen {
            CommitQueue& queue;
            ~Reopen()
            {
                std::lock_guard<std::mutex> guard(queue.mLock);
                --queue.mExclusive;
                queue.WakeHead();
            }
        } reopen{*this};
        return fn();
    }

private:
    struct Waiter {
        explicit Waiter(Request* r) : request(r) {}
        Request* request;
        bool done = false;
        std::condition_variable wake;
    };

    // Whether the writer at the head of the queue may lead a batch now.
    bool MayLead() const { return mInFlight < mDepth && mExclusive == 0; }

    // Called with mLock held whenever MayLead() or the head may have changed.
    void WakeHead()
    {
        if (!mQueue.empty() && MayLead()) {
            mQueue.front()->wake.notify_one();
        }
    }

    template <typename Fn>
    void InTurn(uint64_t& turn, uint64_t ticket, bool& passed, Fn& fn)
    {
        if (passed) {
            return;
        }
        {
            std::unique_lock<std::mutex> guard(mLock);
            mTurnWake.wait(guard, [&] { return turn == ticket; });
        }
        fn();
        passed = true;
        std::lock_guard<std::mutex> guard(mLock);
        ++turn;
        mTurnWake.notify_all();
    }

    const size_t mMaxRequests;
    const uint64_t mMaxBytes;
    const size_t mDepth;
    const SizeFn mSize;
    std::mutex mLock;
    // Leaders waiting for their turn and Exclusive waiting for the pipeline
    // to empty: at most depth + 1 threads.
    std::condition_variable mTurnWake;
    std::deque<Waiter*> mQueue;  // not yet in a batch
    uint64_t mNextTicket = 0;
    uint64_t mReserveTurn = 0;  // ticket whose Reserve step runs next
    uint64_t mInstallTurn = 0;  // ticket whose Install step runs next
    size_t mInFlight = 0;       // batches that have not left
    size_t mExclusive = 0;      // Exclusive callers waiting or running
    std::mutex mExclusiveLock;  // one Exclusive at a time
};

}  // namespace tarn::kiv::engine

#endif
