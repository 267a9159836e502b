// perf: put or get throughput of the open cache with ioDepth threads, each
// handling its objects one after the other.

#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "kiv_sdk_api.h"
#include "sdk_args.h"
#include "sdk_batch_get_common.h"
#include "sdk_diagnose.h"
#include "sdk_json_results.h"
#include "sdk_line_progress.h"
#include "sdk_run_latency.h"

namespace tarn::kiv::diagnose {

namespace {

// A POSIX read-write lock with default attributes.
class ReadWriteLock {
public:
    ReadWriteLock() { pthread_rwlock_init(&mLock, nullptr); }
    ~ReadWriteLock() { pthread_rwlock_destroy(&mLock); }
    // A pthread_rwlock_t must not be copied once initialised, so copying is deleted.
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    // Only the writer side is offered: put workers take it to insert keys, while read runs rely on
    // never overlapping a write run.
    void WriteLock() { pthread_rwlock_wrlock(&mLock); }
    void Unlock() { pthread_rwlock_unlock(&mLock); }

private:
    pthread_rwlock_t mLock;
};

// Where write runs put each key, for the read runs that follow; lives as long
// as the library. Read runs look keys up without the lock: a handler runs one
// line at a time and joins its workers, so no put worker runs during a read run.
std::unordered_map<std::string, ObjLocation> gLocationMap;
ReadWriteLock gLocationLock;
// Shared counter giving each put worker its own number for KivCalcLocation; it keeps counting
// across runs.
std::atomic<uint32_t> gLocationSeq{0};

// 4194303 KiB times 1024 is 4294966272, just under 2^32, so blockSize fits uint32_t.
constexpr uint64_t kMaxBlockKb = 4194303;          // bs * 1024 must fit 32 bits
constexpr uint64_t kMaxIoDepth = 1024;             // threads of one run
// The largest MiB count whose byte count, multiplied by 2^20, stays within uint64_t.
constexpr uint64_t kMaxSizeMb = UINT64_MAX >> 20;  // size * 1048576 must fit 64 bits
constexpr uint8_t kObjectByte = 0x42;
constexpr std::size_t kPerfKeySize = 128;

// One record per worker, filled by the handler before the threads start and read back after they
// are joined; sem lets the handler sleep until that worker is done.
struct PerfThreadArgs {
    // Read by the handler while the worker runs.
    std::atomic<bool> finished;
    uint32_t tid;
    // KIV_OK unless the worker failed, was cancelled or ran out of memory; the handler reports the
    // lowest tid whose ret is not KIV_OK.
    int32_t ret;
    sem_t sem;
    uint32_t blockSize;
    uint32_t count;
    LineProgress* progress;
    RunLatency latency;  // of each put or get of this worker
};

// A worker stopped by the operator; the handler reports the cancellation.
constexpr int32_t kWorkerCancelled = -125;

// finished is stored before the post, so a handler woken by the semaphore always sees it true.
void FinishWorker(PerfThreadArgs& args)
{
    args.finished.store(true);
    sem_post(&args.sem);
}

void PrintPerfInvalidInput()
{
    KivSdkCommand::FailLine("invalid input.\n");
}

// The word as an unsigned number no larger than limit; false when it does not
// fit (the words are all digits already).
bool ParseWord(const std::string& word, uint64_t limit, uint64_t& value)
{
    // stoull throws on values past 64 bits, which counts as not fitting, just like a value above
    // limit.
    try {
        value = std::stoull(word);
    } catch (const std::exception&) {
        return false;
    }
    return value <= limit;
}

struct PerfParams {
    uint64_t bs = 0;
    uint64_t ioDepth = 0;
    uint64_t size = 0;
    uint32_t blockSize = 0;
    uint64_t byteCount = 0;
    uint64_t count = 0;
};

// Checks and converts the words in the order operators see the messages;
// false once one message was printed.
bool ParsePerfParams(const ArgList& args, PerfParams& params)
{
    // Non-digit words are rejected before any conversion, so signs and spaces never reach stoull.
    if (!IsDigitWord(args[2]) || !IsDigitWord(args[3]) || !IsDigitWord(args[4])) {
        PrintPerfInvalidInput();
        return false;
    }
    if (!ParseWord(args[2], UINT32_MAX, params.bs)) {
        PrintPerfInvalidInput();
        return false;
    }
    // bs is in KiB; 0 and anything past kMaxBlockKb get the bs message rather than the generic
    // one.
    if (params.bs == 0 || params.bs > kMaxBlockKb) {
        KivSdkCommand::FailLine("Invalid param, bs:%s\n", args[2].c_str());
        return false;
    }
    // A missing cache is reported only once bs is valid, before ioDepth and size are converted.
    if (gTenantId == kNoOpenCache) {
        KivSdkCommand::FailLine("Create and open a cache first!\n");
        return false;
    }
    // size may parse up to UINT64_MAX so that oversized but representable values get the size
    // message below.
    if (!ParseWord(args[3], UINT32_MAX, params.ioDepth) || !ParseWord(args[4], UINT64_MAX, params.size)) {
        PrintPerfInvalidInput();
        return false;
    }
    if (params.ioDepth > kMaxIoDepth) {
        KivSdkCommand::FailLine("Invalid param, ioDepth:%s, at most %llu\n", args[3].c_str(),
                                static_cast<unsigned long long>(kMaxIoDepth));
        return false;
    }
    // Example: bs 4 gives 4096-byte blocks; size 1 gives 1048576 bytes and so 256 objects per
    // worker.
    params.blockSize = static_cast<uint32_t>(params.bs * 1024);
    // A size past kMaxSizeMb leaves byteCount 0 instead of overflowing; the check below rejects it
    // anyway.
    params.byteCount = params.size <= kMaxSizeMb ? params.size * 1048576 : 0;
    // The remainder is dropped: bs 3 (3072 bytes) with size 1 gives 341 objects, 1024 bytes short
    // of a MiB.
    params.count = params.byteCount / params.blockSize;
    // count must also fit the uint32_t each worker record holds.
    if (params.size > kMaxSizeMb || params.count > UINT32_MAX) {
        KivSdkCommand::FailLine("Invalid param, size:%s\n", args[4].c_str());
        return false;
    }
    // Whether the run's buffers fit in memory is left to RunMemoryFits.
    return RunMemoryFits(params.blockSize, params.ioDepth, 1);
}

// Joins the first `started` workers and destroys every record's semaphore.
void ReclaimWorkers(pthread_t* threads, PerfThreadArgs* records, uint32_t started, uint32_t initialised)
{
    // Threads are joined before their semaphores are destroyed, because a worker posts to its own
    // semaphore just before it ends.
    for (uint32_t i = 0; i < started; ++i) {
        pthread_join(threads[i], nullptr);
    }
    // After a failed pthread_create only the first threads exist, yet every record holds a
    // semaphore, hence the two counts.
    for (uint32_t i = 0; i < initialised; ++i) {
        sem_destroy(&records[i].sem);
    }
}

// The run's options, named with their units, for its JSON record.
JsonObject PerfOptions(const std::string& rw, const PerfParams& params)
{
    return {{"rw", rw},
            {"bs_bytes", params.blockSize},
            {"io_depth", params.ioDepth},
            {"size_MiB_per_worker", params.size},
            {"objects_per_worker", params.count}};
}

void PrintPerfReport(BenchmarkRecord& record, const PerfParams& params, uint32_t ioDepth, const timeval& start,
                     const timeval& end, const RunLatency& latencies)
{
    // elapsed is in microseconds as a float, and totalSpent is in milliseconds.
    float elapsed = static_cast<float>(end.tv_sec - start.tv_sec) * 1000000.0f;
    elapsed += static_cast<float>(end.tv_usec - start.tv_usec);
    const float totalSpent = elapsed / 1000.0f;
    const uint64_t objectBytes = static_cast<uint64_t>(params.blockSize) * params.count;
    // Example: ioDepth 4 and count 256 give 1024 operations.
    const uint64_t operations = ioDepth * params.count;
    // One worker's MiB (0x1p-20 is 1/1048576) per second, times the worker count: 1 MiB per worker
    // over 500000 us with 4 workers gives 8 MiB/s; zero elapsed time gives 0.
    const double throughput = elapsed == 0.0f
                                  ? 0.0
                                  : (static_cast<double>(objectBytes) * 0x1p-20 * 1000000.0) / elapsed * ioDepth;
    const double iops = RatioOrZero(1000000.0 * static_cast<double>(operations), elapsed);
    // The time of one worker per object: 500000 us over 256 objects is about 1953 us.
    const float latency = params.count == 0 ? 0.0f : elapsed / static_cast<float>(params.count);

    const time_t now = time(nullptr);
    tm local{};
    char stamp[64] = "";
    // asctime_r needs at least 26 bytes and ends with a newline; if either call fails, the seconds
    // since the epoch are printed with a newline of their own.
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, stamp) == nullptr) {
        std::snprintf(stamp, sizeof(stamp), "%lld\n", static_cast<long long>(now));
    }
    const CliPrintOp print = KivSdkCommand::mPrintOp;
    print("Perf Test Result: @ %s\n", stamp);
    print("  IO depth                   : %lu\n", static_cast<unsigned long>(ioDepth));
    print("  IO size                    : %lu\n", static_cast<unsigned long>(params.blockSize));
    print("  total IO count             : %d\n", static_cast<int32_t>(operations));
    print("  total spent                : %.2f ms\n", static_cast<double>(totalSpent));
    print("  throughput                 : %.4f MB/s\n", throughput);
    print("  IOPS                       : %.2f /s\n", iops);
    print("  latency                    : %.2f (us)\n", static_cast<double>(latency));
    print("Perf Test End.\n");
    // The JSON figures are built only inside the callback handed to Succeeded.
    record.Succeeded([&] {
        JsonObject figures{{"total_io_count", operations},
                           {"total_spent_ms", totalSpent},
                           {"throughput_MiBps", throughput},
                           {"iops", iops},
                           // The report's latency: a worker's time per operation.
                           {"latency_us", latency}};
        figures.update(latencies.Fields());
        // Earlier names of two figures, kept for existing readers: both
        // hold MiB.
        figures["size_MB_per_worker"] = params.size;
        figures["throughput_MBps"] = throughput;
        return figures;
    });
}

}  // namespace

// Each put worker computes one location up front and stores all of its count objects there, each
// block filled with kObjectByte, recording every key in gLocationMap.
void* KivSdkCommand::PerfTestPutImpl(void* arg)
{
    auto& args = *static_cast<PerfThreadArgs*>(arg);
    ObjLocation location{};
    // fetch_add returns the old value, so the first worker ever gets 1, and later runs continue
    // from there.
    const uint32_t seq = gLocationSeq.fetch_add(1) + 1;
    const int32_t located = KivCalcLocation(gTenantId, seq, &location);
    if (located != KIV_OK) {
        FailLine("Calculate location failed, result:%d.\n", located);
        args.ret = located;
        FinishWorker(args);
        return nullptr;
    }
    // nothrow new yields null instead of throwing, which becomes KIV_ERR_NO_MEMORY in the record.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[args.blockSize]);
    if (block == nullptr) {
        args.ret = KIV_ERR_NO_MEMORY;
        FinishWorker(args);
        return nullptr;
    }
    std::memset(block.get(), kObjectByte, args.blockSize);
    int sequence = 1;
    char key[kPerfKeySize];
    for (uint32_t i = 0; i < args.count; ++i) {
        if (LineCancelled()) {
            args.ret = kWorkerCancelled;
            break;
        }
        // Example: tid 2's third object is file_2_3; the get worker builds the same keys, so a
        // read run finds them after a write run with at least as many workers and objects.
        std::snprintf(key, sizeof(key), "file_%u_%d", args.tid, sequence);
        const auto putStart = std::chrono::steady_clock::now();
        // Each put is timed on its own, failed ones included, before the result is checked.
        const int32_t result = KivPut(gTenantId, key, block.get(), args.blockSize, location);
        args.latency.Add(std::chrono::steady_clock::now() - putStart);
        if (result != KIV_OK) {
            args.ret = result;
            break;
        }
        ++sequence;
        gLocationLock.WriteLock();
        try {
            // try_emplace keeps the first location stored for a key, so a repeated write run does
            // not replace it.
            gLocationMap.try_emplace(key, location);
        } catch (const std::bad_alloc&) {
            args.ret = KIV_ERR_NO_MEMORY;
        }
        gLocationLock.Unlock();
        // ret was KIV_OK before the insert, so this only stops the loop after a failed insert.
        if (args.ret != KIV_OK) {
            break;
        }
        args.progress->Add();
    }
    FinishWorker(args);
    return nullptr;
}

// Reads back the keys of a write run in the same order, each from offset 0 into one block-sized
// buffer.
void* KivSdkCommand::PerfTestGetImpl(void* arg)
{
    auto& args = *static_cast<PerfThreadArgs*>(arg);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[args.blockSize]);
    if (block == nullptr) {
        args.ret = KIV_ERR_NO_MEMORY;
        FinishWorker(args);
        return nullptr;
    }
    int sequence = 1;
    char key[kPerfKeySize];
    for (uint32_t i = 0; i < args.count; ++i) {
        if (LineCancelled()) {
            args.ret = kWorkerCancelled;
            break;
        }
        std::snprintf(key, sizeof(key), "file_%u_%d", args.tid, sequence);
        const auto found = gLocationMap.find(key);
        if (found == gLocationMap.end()) {
            // A key that no put run stored ends the worker with ret 1.
            args.ret = 1;
            break;
        }
        uint64_t readLength = 0;
        const auto getStart = std::chrono::steady_clock::now();
        const int32_t result = KivGet(gTenantId, key, 0, args.blockSize, found->second, block.get(), &readLength);
        args.latency.Add(std::chrono::steady_clock::now() - getStart);
        if (result != KIV_OK) {
            args.ret = result;
            break;
        }
        ++sequence;
        args.progress->Add();
    }
    FinishWorker(args);
    return nullptr;
}

// Validates the words, runs ioDepth workers of the chosen kind and waits for all of them, then
// reports a cancellation, the first failing worker or the run's figures.
void KivSdkCommand::HandlePerf(const ArgList& args)
{
    PerfParams params;
    if (!ParsePerfParams(args, params)) {
        return;
    }
    const std::string& rw = args[1];
    void* (*worker)(void*) = nullptr;
    // rw is checked only after the numbers, so bad numbers are reported first.
    if (rw == "read") {
        worker = &PerfTestGetImpl;
    } else if (rw == "write") {
        worker = &PerfTestPutImpl;
    } else {
        FailLine("Invalid rw type:%s.\n", rw.c_str());
        return;
    }
    // Fits uint32_t because ParsePerfParams capped ioDepth at kMaxIoDepth.
    const auto ioDepth = static_cast<uint32_t>(params.ioDepth);
    BenchmarkRecord record("perf", args, PerfOptions(rw, params));
    mPrintOp("Perf test start, rw:%s, bs:%u, ioDepth:%u, size:%u, count:%u.\n", rw.c_str(), params.blockSize, ioDepth,
             static_cast<uint32_t>(params.byteCount), static_cast<uint32_t>(params.count));

    std::unique_ptr<pthread_t[]> threads(new (std::nothrow) pthread_t[ioDepth]);
    std::unique_ptr<PerfThreadArgs[]> records(new (std::nothrow) PerfThreadArgs[ioDepth]);
    if (threads == nullptr || records == nullptr) {
        FailLine("Malloc memory failed.\n");
        return;
    }
    timeval start{};
    timeval end{};
    LineProgress progress(static_cast<uint64_t>(ioDepth) * params.count);
    // With ioDepth 0 no thread starts; start equals end, and the report shows zero elapsed time
    // and throughput.
    if (ioDepth == 0) {
        gettimeofday(&start, nullptr);
        gettimeofday(&end, nullptr);
    } else {
        // Every record, semaphore included, is set up before any thread starts, so a failed start
        // can destroy all ioDepth semaphores.
        for (uint32_t i = 0; i < ioDepth; ++i) {
            PerfThreadArgs& record = records[i];
            record.finished.store(false);
            record.tid = i;
            record.ret = KIV_OK;
            sem_init(&record.sem, 0, 0);
            record.blockSize = params.blockSize;
            record.count = static_cast<uint32_t>(params.count);
            record.progress = &progress;
        }
        // The clock starts after setup, so record initialisation is not timed.
        gettimeofday(&start, nullptr);
        for (uint32_t i = 0; i < ioDepth; ++i) {
            const int created = pthread_create(&threads[i], nullptr, worker, &records[i]);
            if (created != 0) {
                FailLine("Perf test create pthread failed, ret:%d.\n", created);
                ReclaimWorkers(threads.get(), records.get(), i, ioDepth);
                return;
            }
        }
        // Scans the records in order; at the first unfinished one it sleeps on that worker's
        // semaphore and rescans from 0. Each worker posts once, after setting finished, so no
        // semaphore is waited on twice, and the loop ends when all workers have finished.
        uint32_t i = 0;
        while (i < ioDepth) {
            if (records[i].finished.load()) {
                ++i;
            } else {
                sem_wait(&records[i].sem);
                i = 0;
            }
        }
        gettimeofday(&end, nullptr);
        // A worker posts after setting finished, so only the join proves that
        // it no longer touches its record.
        ReclaimWorkers(threads.get(), records.get(), ioDepth, ioDepth);
    }
    // Checked before the worker results, so a cancelled run reports the cancellation rather than
    // kWorkerCancelled as a failure.
    if (LineCancelled()) {
        FailLine("Perf test cancelled.\n");
        return;
    }
    // Only the lowest failing tid is reported, and no figures are printed.
    for (uint32_t i = 0; i < ioDepth; ++i) {
        if (records[i].ret != KIV_OK) {
            FailLine("Perf test return failed, tid:%u, ret:%d.\n", i, records[i].ret);
            return;
        }
    }
    // The workers' histograms are merged only now that every thread is joined.
    RunLatency latencies;
    for (uint32_t i = 0; i < ioDepth; ++i) {
        latencies.Add(records[i].latency);
    }
    PrintPerfReport(record, params, ioDepth, start, end, latencies);
}

}  // namespace tarn::kiv::diagnose
