// Batch reads from the disk store beside plain reads of the same extents.
//
// Objects of 4 KiB and 64 KiB are written to a store on a loop block device
// (or on the device given with --device, which is formatted); then every
// object is read in batches, through DiskStore::ReadBatch with each engine,
// and through a plain direct-I/O pread loop on the same number of threads and
// an io_uring loop with the same queue depth over the same extents. The store
// also checks each object's CRC-32C and, for unaligned buffers, copies out of
// a bounce buffer. Figures: GB/s of object bytes, and the store's share of
// the plain loop, each the best of --reps alternating runs.
//
//   disk_batch_read_bench [--device PATH] [--batch N] [--threads N] [--rounds N] [--reps N]

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kiv_aligned_buffer.h"
#include "kiv_disk_format.h"
#include "kiv_disk_store.h"
#include "kiv_loop_device.h"
#include "kiv_worker_pool.h"

namespace {

using namespace tarn::kiv::disk;
using tarn::kiv::bench::kIoEngineNames;
using tarn::kiv::bench::SecondsSince;

// Holds the command-line settings. batch sets both the io_uring queue depth and the store's
// readWindow. threads sets the pread workers and the store's readThreads. An empty device makes
// main create a 1 GiB loop device.
struct Settings {
    std::string device;
    uint32_t batch = 64;
    uint32_t threads = 32;
    uint32_t rounds = 2;
    uint32_t reps = 3;
};

// The byte range of one object on the raw device, read by the plain readers.
struct Extent {
    uint64_t offset;
    uint64_t length;
};

// GB/s of reading every extent `rounds` times, batch by batch, with read(i, buffer).
template <typename ReadBatchFn>
double Measure(size_t count, uint64_t objectBytes, const Settings& s, ReadBatchFn&& readBatch)
{
    // Each call receives a first index and a count n, so the last batch is short when count is not
    // a multiple of batch. For example, 16384 objects in batches of 100 make 163 batches of 100
    // and one of 84.
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t r = 0; r < s.rounds; ++r) {
        for (size_t first = 0; first < count; first += s.batch) {
            readBatch(first, std::min<size_t>(s.batch, count - first));
        }
    }
    // The byte total is objectBytes × count × rounds. For example, 64 MiB read twice in 0.1 s
    // gives 1.34 GB/s.
    return static_cast<double>(objectBytes) * count * s.rounds / SecondsSince(start) / 1e9;
}

// Reads the n extents through pool.ParallelFor with the given thread count. Extent first + i goes
// into buffer i, its slot within the batch. ok is atomic because the workers set it concurrently.
bool PlainPread(int fd, const std::vector<Extent>& extents, size_t first, size_t n, WorkerPool& pool, uint32_t threads,
                std::vector<AlignedBuffer>& buffers)
{
    std::atomic<bool> ok{true};
    pool.ParallelFor(n, threads, [&](size_t i) {
        const Extent& e = extents[first + i];
        // A short or failed read marks the batch failed, but the other reads still run.
        if (pread(fd, buffers[i].data(), e.length, static_cast<off_t>(e.offset)) != static_cast<ssize_t>(e.length)) {
            ok = false;
        }
    });
    return ok;
}

// Queues all n reads and submits them in one call, then reaps n completions in whatever order they
// arrive. Run sizes the ring to at least batch entries and n never exceeds batch, so every
// io_uring_get_sqe call for a batch finds room.
bool PlainUring(io_uring& ring, int fd, const std::vector<Extent>& extents, size_t first, size_t n,
                std::vector<AlignedBuffer>& buffers)
{
    for (size_t i = 0; i < n; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        const Extent& e = extents[first + i];
        io_uring_prep_read(sqe, fd, buffers[i].data(), static_cast<unsigned>(e.length), e.offset);
    }
    io_uring_submit(&ring);
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0) {
            return false;
        }
        // Each completion needs only a positive result. Every reaped completion is marked seen, so
        // the queue keeps draining.
        ok = ok && cqe->res > 0;
        io_uring_cqe_seen(&ring, cqe);
    }
    return ok;
}

// For each object size, opens the store and releases and compacts whatever it recovers. It then
// appends count objects, keeping their addresses, builds the raw extents, and opens the device
// with O_DIRECT. For each engine it reopens the store and alternates plain and store runs reps
// times. Returns 1 on any setup or read failure, 0 after both sizes.
int Run(const Settings& s, const std::string& device)
{
    std::printf("disk batch read: device %s, batch %u, sync threads %u, io_uring queue depth %u, rounds %u, "
                "best of %u\n",
                device.c_str(), s.batch, s.threads, s.batch, s.rounds, s.reps);
    std::printf("%-7s %-9s %12s %12s %8s %14s %8s\n", "object", "engine", "plain GB/s", "store GB/s", "share",
                "unaligned GB/s", "share");
    for (const uint64_t objectBytes : {4096ull, 65536ull}) {
        // This gives 16384 objects of 4 KiB (64 MiB) or 4096 of 64 KiB (256 MiB).
        const size_t count = (objectBytes == 4096 ? (64ull << 20) : (256ull << 20)) / objectBytes;
        std::vector<DiskAddr> addrs(count);
        {
            DiskStoreOptions options;
            options.devicePaths = {device};
            options.formatForeign = true;
            int rc = 0;
            auto store = DiskStore::Open(options, rc);
            if (store == nullptr) {
                std::fprintf(stderr, "open store: %s\n", DiskResultText(rc));
                return 1;
            }
            uint64_t reclaimed = 0;
            // Earlier objects of this run are dead: make room for the next size.
            store->Recover([&](const RecordMeta& meta, const DiskAddr& addr) {
                store->Release(addr, RecordKey{meta.tenant, meta.partition, meta.key});
            });
            // The callback returns false for every record; reclaimed receives a count that is
            // never read.
            store->Compact([](const RecordMeta&, const DiskAddr&, const DiskAddr&) { return false; }, UINT32_MAX, 1.0,
                           reclaimed);
            std::vector<unsigned char> data(objectBytes);
            for (size_t i = 0; i < count; ++i) {
                // Each object is filled with the low byte of its index, so neighbouring objects
                // differ. Object 300, for example, is filled with byte 44.
                std::memset(data.data(), static_cast<int>(i), data.size());
                RecordMeta meta;
                meta.key = "bench_" + std::to_string(objectBytes) + "_" + std::to_string(i);
                // addrs[i] receives where the record went. The store goes out of scope at the
                // closing brace, so it is closed before the device is opened for the plain reads.
                rc = store->Append(meta, data.data(), data.size(), addrs[i]);
                if (rc != kDiskOk) {
                    std::fprintf(stderr, "append: %s\n", DiskResultText(rc));
                    return 1;
                }
            }
        }
        std::vector<Extent> extents(count);
        for (size_t i = 0; i < count; ++i) {
            // Each extent starts one kBlockSize past the record's block: block 10 is read from 11
            // × kBlockSize.
            extents[i] = Extent{(addrs[i].block + 1ull) * kBlockSize, objectBytes};
        }
        std::vector<AlignedBuffer> buffers;
        for (uint32_t i = 0; i < s.batch; ++i) {
            // Each buffer is one block longer than an object, so the unaligned run can shift its
            // pointer 8 bytes and still have objectBytes of room.
            buffers.emplace_back(objectBytes + kBlockSize);
        }
        const int fd = open(device.c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) {
            std::perror("open");
            return 1;
        }
        // main clamps threads to at least 1, so threads - 1 never wraps.
        WorkerPool pool(s.threads - 1);
        io_uring ring;
        // A depth of batch lets one batch's reads go in a single submission.
        if (io_uring_queue_init(std::max<uint32_t>(s.batch, 1), &ring, 0) != 0) {
            std::fprintf(stderr, "io_uring unavailable\n");
            return 1;
        }
        bool ok = true;
        for (const char* name : kIoEngineNames) {
            DiskStoreOptions options;
            options.devicePaths = {device};
            // Each engine reopens the store with that engine plus the thread count and read window
            // from the settings. Recover runs before any ReadBatch, here with a callback that
            // keeps nothing.
            ParseIoEngine(name, options.engine);
            options.readThreads = s.threads;
            options.readWindow = s.batch;
            int rc = 0;
            auto store = DiskStore::Open(options, rc);
            if (store == nullptr) {
                std::fprintf(stderr, "reopen store: %s\n", DiskResultText(rc));
                return 1;
            }
            store->Recover([](const RecordMeta&, const DiskAddr&) {});
            std::vector<ReadRequest> batch(s.batch);
            // Fills request i with the address of object first + i, objectBytes, and buffer i
            // shifted by misalign bytes. It submits the n requests as one span and folds each
            // result into ok. Every request is reset first, so no field carries over from the
            // previous batch.
            auto storeReads = [&](size_t misalign) {
                return Measure(count, objectBytes, s, [&](size_t first, size_t n) {
                    for (size_t i = 0; i < n; ++i) {
                        batch[i] = ReadRequest{};
                        batch[i].addr = addrs[first + i];
                        batch[i].length = objectBytes;
                        batch[i].buffer = buffers[i].data() + misalign;
                    }
                    store->ReadBatch(std::span<ReadRequest>(batch.data(), n));
                    for (size_t i = 0; i < n; ++i) {
                        ok = ok && batch[i].result == kDiskOk;
                    }
                });
            };
            // Alternating and keeping each reader's best run evens out the
            // noise of other work on the machine.
            double plain = 0;
            double aligned = 0;
            double unaligned = 0;
            // Each rep runs plain, aligned and unaligned in turn, and each keeps its best figure
            // over all reps.
            for (uint32_t rep = 0; rep < s.reps; ++rep) {
                plain = std::max(plain, Measure(count, objectBytes, s, [&](size_t first, size_t n) {
                                     // The baseline follows the engine: pread over the pool for
                                     // sync, the raw ring otherwise. Each engine is therefore set
                                     // against its own kind of plain I/O.
                                     ok = (options.engine == IoEngine::Sync
                                               ? PlainPread(fd, extents, first, n, pool, s.threads, buffers)
                                               : PlainUring(ring, fd, extents, first, n, buffers)) &&
                                          ok;
                                 }));
                aligned = std::max(aligned, storeReads(0));
                unaligned = std::max(unaligned, storeReads(8));
            }
            const char* size = objectBytes == 4096 ? "4 KiB" : "64 KiB";
            // Shares are store over plain as a percentage. For example, plain 2.0 GB/s and store
            // 1.7 GB/s prints 85%.
            std::printf("%-7s %-9s %12.2f %12.2f %7.0f%% %14.2f %7.0f%%\n", size, name, plain, aligned,
                        100.0 * aligned / plain, unaligned, 100.0 * unaligned / plain);
        }
        io_uring_queue_exit(&ring);
        close(fd);
        // ok is checked only after both engines' rows have printed.
        if (!ok) {
            std::fprintf(stderr, "a read failed\n");
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    // Flags are read in pairs, and a flag with no value after it is ignored. An unknown flag
    // prints the usage and returns 2. atoi values are clamped to at least 1, so a non-number
    // becomes 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--device") {
            s.device = value;
        } else if (flag == "--batch") {
            s.batch = static_cast<uint32_t>(std::max(1, std::atoi(value.c_str())));
        } else if (flag == "--threads") {
            s.threads = static_cast<uint32_t>(std::max(1, std::atoi(value.c_str())));
        } else if (flag == "--reps") {
            s.reps = static_cast<uint32_t>(std::max(1, std::atoi(value.c_str())));
        } else if (flag == "--rounds") {
            s.rounds = static_cast<uint32_t>(std::max(1, std::atoi(value.c_str())));
        } else {
            std::fprintf(stderr, "usage: %s [--device PATH] [--batch N] [--threads N] [--rounds N] [--reps N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!s.device.empty()) {
        return Run(s, s.device);
    }
    std::string error;
    tarn::kiv::test::LoopDeviceOptions options;
    options.sizeBytes = 1ull << 30;
    // The loop device stays in scope until Run returns.
    auto loop = tarn::kiv::test::LoopDevice::Create(options, error);
    if (loop == nullptr) {
        std::fprintf(stderr, "no loop device (%s); pass --device\n", error.c_str());
        return 1;
    }
    return Run(s, loop->Path());
}
