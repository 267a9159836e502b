/*
 * Runs positioned device reads and writes through one of two engines behind the IoBackend
 * interface. The sync engine uses pread and pwrite, and spreads a batch over a worker pool. The
 * io_uring engine leases a ring per call from a pool that grows to the number of concurrent
 * callers. It keeps up to the queue depth of operations submitted and finishes any short transfer
 * with plain pread or pwrite. Create picks the engine, and for io_uring builds one ring up front
 * so that a missing kernel feature is reported there. Every operation ends with a DiskResult in
 * its result field.
 */
#include "kiv_disk_io.h"

#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "kiv_logger.h"
#include "kiv_worker_pool.h"

namespace tarn::kiv::disk {
namespace {

// Loops until all length bytes are moved, since pread and pwrite may move fewer than asked. An
// interrupted call is retried and a zero return counts as failure, so the loop always ends.
// Example: a 16 KiB read returning 12 KiB continues at offset + 12 KiB for the last 4 KiB.
void RunPositioned(IoOp& op)
{
    auto* p = static_cast<unsigned char*>(op.buffer);
    uint64_t done = 0;
    while (done < op.length) {
        const auto offset = static_cast<off_t>(op.offset + done);
        const ssize_t n = op.write ? pwrite(op.fd, p + done, op.length - done, offset)
                                   : pread(op.fd, p + done, op.length - done, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A failing device, or a device shorter than its format says.
            op.result = kDiskIoError;
            return;
        }
        done += static_cast<uint64_t>(n);
    }
    op.result = kDiskOk;
}

class SyncBackend final : public IoBackend {
public:
    // threads of 0 is raised to 1, so the pool gets mParallel - 1 workers: 4 threads give 3.
    SyncBackend(uint32_t threads) : mParallel(std::max<uint32_t>(threads, 1)), mPool(mParallel - 1) {}

    void Run(IoOp& op) override { RunPositioned(op); }

    void RunMany(std::span<IoOp> ops, const std::function<void(size_t)>& done) override
    {
        // The lambda captures ops and done by reference; this is only sound because ParallelFor
        // returns after every index has run.
        mPool.ParallelFor(ops.size(), mParallel, [&](size_t i) {
            RunPositioned(ops[i]);
            done(i);
        });
    }

private:
    const uint32_t mParallel;
    WorkerPool mPool;
};

// Rings are not shareable between threads at once; each call leases one.
class UringBackend final : public IoBackend {
public:
    // The depth is both the ring size and the cap on operations in flight: a window of 0 becomes
    // 1, and 10000 becomes 4096.
    explicit UringBackend(uint32_t window) : mDepth(std::clamp<uint32_t>(window, 1, 4096)) {}

    ~UringBackend() override
    {
        // Only idle rings are destroyed, so the backend must not be destroyed while a call still
        // holds a leased ring.
        for (auto* ring : mIdle) {
            io_uring_queue_exit(ring);
            delete ring;
        }
    }

    // Creates the first ring, so that a kernel without io_uring is found at open.
    int Prime()
    {
        io_uring* ring = nullptr;
        const int rc = Lease(ring);
        if (rc == kDiskOk) {
            // The primed ring goes into the idle pool, so the first RunMany reuses it instead of
            // creating another.
            Return(ring);
        }
        return rc;
    }

    void Run(IoOp& op) override
    {
        // A single operation goes through the batch path, so its completion is waited for on the
        // calling thread.
        RunMany(std::span<IoOp>(&op, 1), [](size_t) {});
    }

    void RunMany(std::span<IoOp> ops, const std::function<void(size_t)>& done) override
    {
        io_uring* ring = nullptr;
        // Any lease failure, including an unsupported kernel, is reported as kDiskNoMemory on
        // every operation, and done still runs once for each.
        if (Lease(ring) != kDiskOk) {
            for (size_t i = 0; i < ops.size(); ++i) {
                ops[i].result = kDiskNoMemory;
                done(i);
            }
            return;
        }
        size_t next = 0;
        size_t inFlight = 0;
        size_t finished = 0;
        while (finished < ops.size()) {
            // inFlight never exceeds mDepth, the ring's size. A null sqe only pauses filling until
            // completions free entries.
            while (next < ops.size() && inFlight < mDepth) {
                io_uring_sqe* sqe = io_uring_get_sqe(ring);
                if (sqe == nullptr) {
                    break;
                }
                IoOp& op = ops[next];
                // Direct I/O of one record never exceeds a segment (at most 1 GiB).
                const auto length = static_cast<unsigned>(op.length);
                if (op.write) {
                    io_uring_prep_write(sqe, op.fd, op.buffer, length, op.offset);
                } else {
                    io_uring_prep_read(sqe, op.fd, op.buffer, length, op.offset);
                }
                // The operation's index in ops is the user data, which is how a completion finds
                // its IoOp and the index handed to done.
                io_uring_sqe_set_data64(sqe, next);
                ++next;
                ++inFlight;
            }
            // This blocks until at least one completion is ready, so the outer loop makes progress
            // each round.
            const int submitted = io_uring_submit_and_wait(ring, 1);
            // A failed submit is only logged; the loop then waits again for the completions still
            // owed.
            if (submitted < 0 && submitted != -EINTR) {
                KIV_SVC_LOG(KIV_LOG_ERROR, "io_uring submit failed, ret:" << submitted << ".");
            }
            io_uring_cqe* cqe = nullptr;
            unsigned head = 0;
            unsigned seen = 0;
            io_uring_for_each_cqe(ring, head, cqe)
            {
                const size_t index = io_uring_cqe_get_data64(cqe);
                IoOp& op = ops[index];
                // A partial but positive transfer is not an error. For example, 8 KiB of 16 KiB is
                // followed by a pread or pwrite of the last 8 KiB at offset + 8 KiB.
                if (cqe->res >= 0 && static_cast<uint64_t>(cqe->res) < op.length && cqe->res > 0) {
                    // Short transfer: finish the rest the plain way.
                    IoOp rest = op;
                    rest.buffer = static_cast<unsigned char*>(op.buffer) + cqe->res;
                    rest.offset += static_cast<uint64_t>(cqe->res);
                    rest.length -= static_cast<uint64_t>(cqe->res);
                    RunPositioned(rest);
                    op.result = rest.result;
                } else {
                    // A negative result, or zero bytes for a non-empty operation, becomes
                    // kDiskIoError.
                    op.result = static_cast<uint64_t>(cqe->res) == op.length ? kDiskOk : kDiskIoError;
                }
                ++seen;
                --inFlight;
                ++finished;
                done(index);
            }
            // Completions are released in one step after the loop, so the ring can reuse those
            // entries.
            io_uring_cq_advance(ring, seen);
        }
        Return(ring);
    }

private:
    // Rings are taken under mLock, but a new one is built outside it, so a slow setup does not
    // hold up other callers. Idle rings are reused newest first.
    int Lease(io_uring*& ring)
    {
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (!mIdle.empty()) {
                ring = mIdle.back();
                mIdle.pop_back();
                return kDiskOk;
            }
        }
        auto* fresh = new (std::nothrow) io_uring;
        if (fresh == nullptr) {
            return kDiskNoMemory;
        }
        const int rc = io_uring_queue_init(mDepth, fresh, 0);
        if (rc < 0) {
            delete fresh;
            KIV_SVC_LOG(KIV_LOG_ERROR, "io_uring setup failed, ret:" << rc << ".");
            // ENOMEM means a shortage; any other setup failure is taken as io_uring being
            // unavailable.
            return rc == -ENOMEM ? kDiskNoMemory : kDiskUnsupported;
        }
        ring = fresh;
        return kDiskOk;
    }

    void Return(io_uring* ring)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mIdle.push_back(ring);
    }

    const uint32_t mDepth;
    std::mutex mLock;
    std::vector<io_uring*> mIdle;
};

}  // namespace

// Builds a one-off IoOp and runs it on the calling thread; the return value is the operation's
// result.
int RunIo(IoBackend& io, int fd, void* buffer, uint64_t length, uint64_t offset, bool write)
{
    IoOp op;
    op.fd = fd;
    op.buffer = buffer;
    op.length = length;
    op.offset = offset;
    op.write = write;
    io.Run(op);
    return op.result;
}

// error is always set. For the sync engine it stays kDiskOk and threads sizes the pool; for
// io_uring a failed Prime returns null with the reason in error.
std::unique_ptr<IoBackend> IoBackend::Create(IoEngine engine, uint32_t threads, uint32_t window, int& error)
{
    error = kDiskOk;
    if (engine == IoEngine::Sync) {
        return std::make_unique<SyncBackend>(threads);
    }
    auto uring = std::make_unique<UringBackend>(window);
    error = uring->Prime();
    if (error != kDiskOk) {
        return nullptr;
    }
    return uring;
}

}  // namespace tarn::kiv::disk
