// 2. Disk-tier batch get beside two plain direct-I/O loops over the same
// extents: threads of pread (as many as the engine reads with), and one
// thread with io_uring at depth 32. A third loop, io_uring in batches of the
// batch get's size with each batch waited for, shows what the batch shape
// alone costs: the device idles while a caller takes one batch's results and
// issues the next. The loops take turns in short slices, round after round
// (Tally).
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kiv_aligned_buffer.h"
#include "kiv_config.h"
#include "kiv_disk_format.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::bench {
namespace {

constexpr uint32_t kBatch = 64;
constexpr uint32_t kObjects = 512;
constexpr uint32_t kRounds = 8;
constexpr double kSlice = 0.2;  // seconds of one loop in one round

double GBps(const Tally& tally)
{
    return tally.Rate() / 1e9;
}

// File offsets of the data of the objects named prefix + index, index below
// count, found by walking the record headers of the disk file: the plain loops
// read the very extents the engine reads. Empty when not all are found.
std::vector<uint64_t> DataOffsets(const std::string& diskFile, const std::string& prefix, uint32_t count)
{
    using namespace tarn::kiv::disk;
    std::vector<uint64_t> offsets(count, 0);
    uint32_t found = 0;
    const int fd = open(diskFile.c_str(), O_RDONLY | O_DIRECT);
    constexpr uint64_t kChunk = 1ull << 20;
    AlignedBuffer chunk(kChunk, false);
    uint64_t skip = 0;  // data blocks of the last record, to step over
    for (uint64_t at = kDataStart; fd >= 0 && !chunk.empty() && found < count; at += kChunk) {
        if (pread(fd, chunk.data(), kChunk, static_cast<off_t>(at)) != static_cast<ssize_t>(kChunk)) {
            break;
        }
        for (uint64_t block = 0; block < kChunk / kBlockSize; ++block) {
            RecordHeader header;
            const unsigned char* p = chunk.data() + block * kBlockSize;
            if (skip > 0) {
                --skip;
                continue;
            }
            if (!ParseRecordHeader(p, header) || header.type != kRecordObject) {
                continue;
            }
            skip = RecordBlocks(header.keyLength, header.length) - 1;
            const std::string key(reinterpret_cast<const char*>(p + sizeof(RecordHeader)), header.keyLength);
            if (key.compare(0, prefix.size(), prefix) != 0 || (header.flags & kRecordInline) != 0) {
                continue;
            }
            const auto index = static_cast<uint32_t>(std::stoul(key.substr(prefix.size())));
            if (index < count && offsets[index] == 0) {
                offsets[index] = at + (block + 1) * kBlockSize;
                ++found;
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return found == count ? offsets : std::vector<uint64_t>();
}

// One slice of engine batch gets into the given caller buffers.
Tally EngineSlice(BatchObjects& objects, void* const* buffers)
{
    Tally tally;
    uint32_t first = 0;
    const auto start = std::chrono::steady_clock::now();
    do {
        if (!objects.Read(first, kBatch, buffers)) {
            tally.failed = true;
            return tally;
        }
        first = (first + kBatch) % kObjects;
        tally.bytes += static_cast<double>(kBatch * objects.size);
    } while (SecondsSince(start) < kSlice);
    tally.seconds = SecondsSince(start);
    return tally;
}

// One slice of threads each looping over its share of the objects with direct pread.
Tally PlainPread(int fd, uint64_t size, uint64_t readSize, const std::vector<uint64_t>& offsets, uint32_t threads)
{
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            void* buffer = nullptr;
            if (posix_memalign(&buffer, 4096, readSize) != 0) {
                return;
            }
            for (uint32_t i = t; !stop.load(std::memory_order_relaxed); i = (i + threads) % kObjects) {
                if (pread(fd, buffer, readSize, static_cast<off_t>(offsets[i])) > 0) {
                    bytes.fetch_add(size, std::memory_order_relaxed);
                }
            }
            free(buffer);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSlice));
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    return Tally{static_cast<double>(bytes.load()), SecondsSince(start)};
}

// One slice of one thread keeping up to kUringDepth direct reads in flight
// with io_uring; with batch != 0 the reads go in batches of that many, each
// one finished before the next starts.
Tally PlainUring(int fd, uint64_t size, uint64_t readSize, const std::vector<uint64_t>& offsets, uint32_t batch)
{
    constexpr unsigned kUringDepth = 32;
    io_uring ring;
    if (io_uring_queue_init(kUringDepth, &ring, 0) != 0) {
        return Tally{0, 0, true};
    }
    std::vector<void*> buffers(kUringDepth);
    for (auto& buffer : buffers) {
        if (posix_memalign(&buffer, 4096, readSize) != 0) {
            buffer = nullptr;
        }
    }
    uint64_t bytes = 0;
    uint32_t next = 0;
    unsigned inFlight = 0;
    auto submit = [&](uint64_t slot) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_read(sqe, fd, buffers[slot], static_cast<unsigned>(readSize), offsets[next]);
        io_uring_sqe_set_data64(sqe, slot);
        next = (next + 1) % kObjects;
        ++inFlight;
    };
    std::vector<uint64_t> idle;  // slots without a read
    for (uint64_t slot = 0; slot < kUringDepth; ++slot) {
        idle.push_back(slot);
    }
    uint32_t left = batch;  // reads of the current batch not started yet
    auto fill = [&] {
        while (!idle.empty() && (batch == 0 || left > 0)) {
            submit(idle.back());
            idle.pop_back();
            left -= batch != 0 ? 1 : 0;
        }
    };
    fill();
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    double counted = 0;  // time of the last read counted
    // Until the time is up new reads replace finished ones (in batch mode:
    // within the batch, then the next batch once this one is done); then the
    // reads in flight are waited for (the kernel writes into their buffers).
    while (inFlight > 0) {
        io_uring_submit_and_wait(&ring, 1);
        elapsed = SecondsSince(start);
        counted = elapsed < kSlice ? elapsed : counted;
        io_uring_cqe* cqe = nullptr;
        while (io_uring_peek_cqe(&ring, &cqe) == 0) {
            bytes += cqe->res > 0 && elapsed < kSlice ? size : 0;
            idle.push_back(io_uring_cqe_get_data64(cqe));
            io_uring_cqe_seen(&ring, cqe);
            --inFlight;
        }
        if (elapsed < kSlice) {
            left = batch != 0 && inFlight == 0 && left == 0 ? batch : left;
            fill();
        }
    }
    io_uring_queue_exit(&ring);
    for (void* buffer : buffers) {
        free(buffer);
    }
    return Tally{static_cast<double>(bytes), counted, counted <= 0};
}

// Engine GB/s for aligned and unaligned caller buffers; best plain loop.
struct DiskFigures {
    double aligned = 0;
    double unaligned = 0;
    double plain = 0;
};

DiskFigures RunSize(const std::string& diskFile, uint64_t size, uint32_t threads)
{
    DiskFigures figures;
    BatchObjects objects;
    const std::string prefix = "disk_" + std::to_string(size) + "_";
    if (!objects.Put(prefix, size, kObjects)) {
        return figures;
    }
    WaitUntilOnDisk();
    const std::vector<uint64_t> offsets = DataOffsets(diskFile, prefix, kObjects);
    if (offsets.empty()) {
        std::printf("  the objects' records were not found in %s\n", diskFile.c_str());
        return figures;
    }
    // One block per caller buffer with a spare line, so that the same block
    // serves aligned and (shifted by 64 bytes) unaligned buffers.
    std::vector<void*> blocks(kBatch);
    for (auto& block : blocks) {
        if (posix_memalign(&block, 4096, size + 64) != 0) {
            return figures;
        }
    }
    std::vector<void*> aligned(blocks);
    std::vector<void*> unaligned;
    for (void* block : blocks) {
        unaligned.push_back(static_cast<char*>(block) + 64);
    }
    const int fd = open(diskFile.c_str(), O_RDONLY | O_DIRECT);
    // The same reads straight from the file with O_DIRECT.
    const uint64_t readSize = tarn::kiv::disk::BlocksFor(size) * tarn::kiv::disk::kBlockSize;
    Tally engineAligned, engineUnaligned, pread, uring, uringBatches;
    for (uint32_t round = 0; round < kRounds; ++round) {
        engineAligned += EngineSlice(objects, aligned.data());
        engineUnaligned += EngineSlice(objects, unaligned.data());
        pread += PlainPread(fd, size, readSize, offsets, threads);
        uring += PlainUring(fd, size, readSize, offsets, 0);
        uringBatches += PlainUring(fd, size, readSize, offsets, kBatch);
    }
    close(fd);
    for (void* block : blocks) {
        free(block);
    }
    figures.aligned = GBps(engineAligned);
    figures.unaligned = GBps(engineUnaligned);
    figures.plain = std::max(GBps(pread), GBps(uring));
    std::printf("  %3llu KiB  engine aligned %6.2f GB/s, unaligned %6.2f GB/s | pread O_DIRECT, %u threads %6.2f "
                "GB/s | io_uring depth 32 %6.2f GB/s | engine/best %5.1f %% | io_uring in batches of %u %6.2f GB/s "
                "[load %s]\n",
                static_cast<unsigned long long>(size >> 10), figures.aligned, figures.unaligned, threads, GBps(pread),
                GBps(uring),
                figures.plain > 0 ? 100.0 * std::min(figures.aligned, figures.unaligned) / figures.plain : 0.0, kBatch,
                GBps(uringBatches), LoadAverage().c_str());
    return figures;
}

}  // namespace

void RunDiskBatchGet(const std::string& dir)
{
    const uint32_t threads = static_cast<uint32_t>(KivConfig::Instance()->mDaemonConfig.batchGetThreadNum);
    std::printf("2. Disk-tier batch get, batch %u, disk file in %s, %u read threads, beside the better of two plain "
                "direct-I/O loops (goal: >= 90 %%, aligned and unaligned caller buffers)\n",
                kBatch, dir.c_str(), threads);
    // Per size, the best engine configuration's worse buffer case.
    std::map<uint64_t, double> best;
    ForEachIoEngine([&](const char* ioEngine) {
        std::printf("  io engine %s\n", ioEngine);
        if (!StartEngine(dir, 1ull << 30, 64ull << 20, 0)) {
            return;
        }
        for (uint64_t size : {4ull << 10, 64ull << 10}) {
            const DiskFigures figures = RunSize(dir + "/kiv_bench_disk", size, threads);
            if (figures.plain > 0) {
                best[size] = std::max(best[size], std::min(figures.aligned, figures.unaligned) / figures.plain);
            }
        }
        StopEngine();
    });
    Figures().ratios["disk_get_vs_best_plain_4k"] = best[4 << 10];
    Figures().ratios["disk_get_vs_best_plain_64k"] = best[64 << 10];
}

}  // namespace tarn::kiv::bench
