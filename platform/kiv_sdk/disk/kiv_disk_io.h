#ifndef KIV_DISK_IO_H
#define KIV_DISK_IO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "kiv_disk_store.h"

namespace tarn::kiv::disk {

// One positioned read or write of whole bytes; result is a DiskResult.
struct IoOp {
    int fd = -1;
    void* buffer = nullptr;
    uint64_t length = 0;
    uint64_t offset = 0;
    bool write = false;
    int result = kDiskOk;
};

// The two ways of doing device I/O: "sync" (pread/pwrite, parallel reads on a
// pool of threads) and "io_uring" (rings with a queue of readWindow entries).
class IoBackend {
public:
    static std::unique_ptr<IoBackend> Create(IoEngine engine, uint32_t threads, uint32_t window, int& error);
    virtual ~IoBackend() = default;

    // Runs one operation on the calling thread.
    virtual void Run(IoOp& op) = 0;

    // Runs all operations in parallel; done(i) is called once per operation
    // after it completed, on any thread. Returns when every done has returned.
    virtual void RunMany(std::span<IoOp> ops, const std::function<void(size_t)>& done) = 0;
};

// One read or write on the calling thread; a DiskResult.
int RunIo(IoBackend& io, int fd, void* buffer, uint64_t length, uint64_t offset, bool write);

}  // namespace tarn::kiv::disk

#endif
