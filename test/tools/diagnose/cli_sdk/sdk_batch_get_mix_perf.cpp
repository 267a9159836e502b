// batchgetmixperf: batch reads that mix objects held in cache memory with
// objects pushed onto the disk tier, read by several workers at once.

#include <poll.h>

#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kiv_config.h"
#include "kiv_sdk_api.h"
#include "sdk_args.h"
#include "sdk_batch_get_common.h"
#include "sdk_batch_get_mix_worker.h"
#include "sdk_diagnose.h"
#include "sdk_json_results.h"
#include "sdk_line_progress.h"

namespace tarn::kiv::diagnose {

// Raises the write-cache memory eviction water level for its lifetime.
class BatchGetMixWaterLevelGuard {
public:
    // Keeps the value ModifyConfigEvictWaterLevel returns as oldLevel, so the destructor can write
    // it back. armed is set only when a config instance exists.
    explicit BatchGetMixWaterLevelGuard(uint64_t level)
    {
        const Ref<KivConfig> config = KivConfig::Instance();
        // With no config instance, nothing is changed and armed stays false; RunMixPerf treats
        // that as a failed run.
        if (config.Get() != nullptr) {
            oldLevel = config->ModifyConfigEvictWaterLevel(kMemTier, level);
            armed = true;
        }
    }
    // Restores oldLevel only when the constructor changed the level, and only if a config instance
    // is still there.
    ~BatchGetMixWaterLevelGuard()
    {
        const Ref<KivConfig> config = KivConfig::Instance();
        if (armed && config.Get() != nullptr) {
            config->ModifyConfigEvictWaterLevel(kMemTier, oldLevel);
        }
    }
    // Copying is deleted because two guards would each write the old level back.
    BatchGetMixWaterLevelGuard(const BatchGetMixWaterLevelGuard&) = delete;
    BatchGetMixWaterLevelGuard& operator=(const BatchGetMixWaterLevelGuard&) = delete;

    // Public so RunMixPerf can print the old level and check armed.
    uint64_t oldLevel = 0;
    bool armed = false;

private:
    // Tier index passed to ModifyConfigEvictWaterLevel for both the raise and the restore.
    static constexpr uint8_t kMemTier = 0;
};

namespace {

// Upper bounds that ParseMixParams enforces on concurrency and hit percent.
constexpr uint64_t kMaxConcurrency = 64;
constexpr uint64_t kMaxHitPercent = 100;
// Level held while the cache targets are put, through warm-up and the timed run; the progress line
// prints it as "=> 100".
constexpr uint64_t kRaisedWaterLevel = 100;
// Length of the pause after the fillers, before the disk targets are checked.
constexpr time_t kEvictionWaitSeconds = 3;

// bs is the block size in KiB as typed, and blockSize is the same size in bytes. The last three
// fields are derived from the others once parsing succeeds.
struct MixParams {
    uint64_t bs = 0;
    uint32_t blockSize = 0;
    uint32_t batch = 0;
    uint32_t concurrency = 0;
    uint32_t hitPercent = 0;
    uint32_t rounds = 0;
    uint64_t fill = 0;
    uint32_t cachePerBatch = 0;
    uint32_t diskPerBatch = 0;
    uint32_t totalDisk = 0;
};

// args[1] is bs in KiB, args[2..5] are batch, concurrency, hit percent and rounds, and args[6] is
// fill in MiB. Each must be digits, and a cache must be open. Example: batch 10, hit 33,
// concurrency 4 gives 3 cache keys and 7 disk keys per batch, and totalDisk 28.
bool ParseMixParams(const ArgList& args, MixParams& p)
{
    if (!CheckDigits(args, {1, 2, 3, 4, 5, 6})) {
        return false;
    }
    if (gTenantId == kNoOpenCache) {
        KivSdkCommand::FailLine("Create and open a cache first!\n");
        return false;
    }
    // words[0..3] receive args 2 to 5 in that order; a value above UINT32_MAX throws inside the
    // lambda.
    uint64_t words[5] = {};
    bool blockSizeFits = true;
    const bool converted = ConvertWords([&] {
        p.bs = WordToU64(args[1]);
        // The block size is tested first, so an oversized one stops conversion early and gets its
        // own message instead of the generic one.
        blockSizeFits = p.bs <= kMaxBatchGetBlockKb;
        if (!blockSizeFits) {
            return;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            words[i] = WordToU64(args[2 + i]);
            if (words[i] > UINT32_MAX) {
                throw std::out_of_range("a 32-bit parameter");
            }
        }
        p.fill = WordToU64(args[6]);
    });
    // A false result from ConvertWords ends the parse, with no further message here.
    if (!converted) {
        return false;
    }
    if (!blockSizeFits) {
        KivSdkCommand::FailLine("Invalid block size.\n");
        return false;
    }
    // The product fits 32 bits because bs is at most kMaxBatchGetBlockKb: 4194303 × 1024 =
    // 4294966272.
    p.blockSize = static_cast<uint32_t>(p.bs * 1024);
    p.batch = static_cast<uint32_t>(words[0]);
    p.concurrency = static_cast<uint32_t>(words[1]);
    p.hitPercent = static_cast<uint32_t>(words[2]);
    p.rounds = static_cast<uint32_t>(words[3]);
    // Zero block size, fill or rounds, a batch outside 1..kMaxBatchGetItems, concurrency outside
    // 1..64, or hit above 100 all fail. The message prints blockSize in bytes.
    if (p.bs == 0 || p.batch < 1 || p.batch > kMaxBatchGetItems || p.concurrency < 1 ||
        p.concurrency > kMaxConcurrency || p.hitPercent > kMaxHitPercent || p.fill == 0 || p.rounds == 0) {
        KivSdkCommand::FailLine(
            "Invalid param, bs:%u, batch:%u, concurrency:%u, hit_percent:%u, rounds:%u, fill_MB:%llu.\n", p.blockSize,
            p.batch, p.concurrency, p.hitPercent, p.rounds, static_cast<unsigned long long>(p.fill));
        return false;
    }
    // Rounds half up, for example batch 7 at 50 percent gives (350+50)/100 = 4 cache keys and 3
    // disk keys. The min caps the result at batch.
    p.cachePerBatch = std::min(p.batch, (p.hitPercent * p.batch + 50) / 100);
    p.diskPerBatch = p.batch - p.cachePerBatch;
    // At most 64 × 16384 = 1048576 disk keys, which fits 32 bits.
    p.totalDisk = p.concurrency * p.diskPerBatch;
    // Every worker holds read buffers for its whole batch.
    return RunMemoryFits(p.blockSize, p.batch, p.concurrency);
}

// Microseconds spent in each setup phase, printed by Report next to the timed wall time.
struct PhaseTimes {
    double prepareDisk = 0.0;
    double filler = 0.0;
    double evictWait = 0.0;
    double prepareCache = 0.0;
    double warmup = 0.0;
};

// State of one run; ending the run releases all of it.
struct MixRun {
    MixParams p;
    // Run number from TakeBatchGetRunNumber; it goes into every key name and into the pattern
    // bases.
    uint64_t s = 0;
    // Holds max(blockSize, kFillerSize) bytes and is rewritten before each target or filler put.
    std::unique_ptr<uint8_t[]> buffer;
    // Flat lists of every disk and every cache target, in put order. VerifyDiskKeys walks
    // diskKeys.
    BatchGetMixKeyList diskKeys;
    BatchGetMixKeyList cacheKeys;
    // One list per worker holding both kinds of its targets; ArrangeMixBatch later reorders each
    // list.
    std::vector<BatchGetMixKeyList> workerKeys;
    PhaseTimes phases;
    // Number of disk keys confirmed on disk. diskVerify becomes "skipped" when the address query
    // is refused.
    uint32_t diskVerified = 0;
    const char* diskVerify = "verified";
    // Not owned; it points at the record RunBatchGetCommand passes in and is used only by Report.
    BenchmarkRecord* record = nullptr;
};

// Puts the disk (cache false) or cache (cache true) targets of every worker.
bool PutTargets(MixRun& run, bool cache)
{
    const MixParams& p = run.p;
    const char* kind = cache ? "cache" : "disk";
    const uint32_t perBatch = cache ? p.cachePerBatch : p.diskPerBatch;
    // Cache targets start their pattern bases totalDisk higher. Example: s 5, batch 10, totalDisk
    // 28 gives worker 1, item 2 a base of 17 as a disk target and 45 as a cache target.
    const uint64_t contentBase = run.s + (cache ? p.totalDisk : 0);
    for (uint32_t w = 0; w < p.concurrency; ++w) {
        for (uint32_t i = 0; i < perBatch; ++i) {
            // Key text is limited to 255 bytes by KeyBuffer; FormatKey refuses longer text.
            KeyBuffer key;
            if (!FormatKey(key, "batchget_mix_%u_%llu_w%u_%s_%u", static_cast<unsigned>(getpid()),
                           static_cast<unsigned long long>(run.s), w, kind, i)) {
                KivSdkCommand::FailLine("Generate %s key failed, worker:%u, index:%u.\n", kind, w, i);
                return false;
            }
            BatchGetMixKey record;
            record.key = key;
            record.cache = cache;
            if (!CalcKeyLocation(record.key, record.location)) {
                KivSdkCommand::FailLine("Calculate %s key location failed, worker:%u, index:%u.\n", kind, w, i);
                return false;
            }
            // The shared buffer is refilled for each item before the CRC and the put, so each
            // record's crc matches exactly the bytes stored under its key.
            FillBlockPattern(run.buffer.get(), p.blockSize, contentBase + static_cast<uint64_t>(w) * p.batch + i);
            record.crc = KivCrcUtil::SoftCrc32(run.buffer.get(), p.blockSize);
            const int32_t result = PutWithRetry(key, run.buffer.get(), p.blockSize, record.location);
            if (result != KIV_OK) {
                KivSdkCommand::FailLine("Put %s target failed, worker:%u, index:%u, ret:%d.\n", kind, w, i, result);
                return false;
            }
            (cache ? run.cacheKeys : run.diskKeys).push_back(record);
            run.workerKeys[w].push_back(std::move(record));
        }
    }
    return true;
}

// Every filler carries the same pattern, with base s + batch + concurrency, over the first
// kFillerSize bytes of the buffer. Only the put time is recorded as the filler phase.
bool WriteFillers(MixRun& run)
{
    const MixParams& p = run.p;
    FillBlockPattern(run.buffer.get(), kFillerSize, run.s + p.batch + p.concurrency);
    KivSdkCommand::mPrintOp("BatchGet mix perf write filler, size:%llu MB.\n", static_cast<unsigned long long>(p.fill));
    const uint64_t start = SteadyNowNs();
    if (!PutFillers("batchget_mix", run.s, p.fill, run.buffer.get())) {
        return false;
    }
    run.phases.filler = ElapsedUs(start, SteadyNowNs());
    return true;
}

// The timeout is recomputed from the time already spent. Example: an EINTR after 1200 ms retries
// with 3000 − 1200 = 1800 ms. A timeout, a cancel event or any other error ends the wait.
void WaitForEviction(MixRun& run)
{
    KivSdkCommand::mPrintOp("BatchGet mix perf wait for async eviction.\n");
    const uint64_t start = SteadyNowNs();
    // Ctrl-C ends the wait early.
    pollfd cancel{KivSdkCommand::LineCancelFd(), POLLIN, 0};
    while (poll(&cancel, 1, static_cast<int>(kEvictionWaitSeconds * 1000 - ElapsedUs(start, SteadyNowNs()) / 1000)) <
               0 &&
           errno == EINTR) {
    }
    run.phases.evictWait = ElapsedUs(start, SteadyNowNs());
}

// Counts the disk keys found on disk, 256 per query; false when one is not.
bool VerifyDiskKeys(MixRun& run)
{
    // Queries go in slices of at most KIV_MAX_BATCH_EXIST keys. For example, with a limit of 256,
    // 600 keys are sent as 256, 256 and 88.
    std::vector<KeyDiskAddr> addrs(KIV_MAX_BATCH_EXIST);
    std::vector<const char*> keys;
    std::vector<ObjLocation> locations;
    for (std::size_t first = 0; first < run.diskKeys.size(); first += KIV_MAX_BATCH_EXIST) {
        const std::size_t slice = std::min<std::size_t>(run.diskKeys.size() - first, KIV_MAX_BATCH_EXIST);
        keys.clear();
        locations.clear();
        for (std::size_t i = first; i < first + slice; ++i) {
            // These pointers stay valid because diskKeys is not changed while the query runs.
            keys.push_back(run.diskKeys[i].key.c_str());
            locations.push_back(run.diskKeys[i].location);
        }
        // Cleared before each slice so entries from the previous slice cannot count as found.
        std::fill(addrs.begin(), addrs.end(), KeyDiskAddr{});
        // A refused query marks verification as skipped and lets the run go on; keys counted
        // before the refusal stay in diskVerified.
        if (KivBatchGetKeyDiskAddr(gTenantId, keys.data(), locations.data(), static_cast<uint32_t>(slice),
                                   addrs.data()) != KIV_OK) {
            run.diskVerify = "skipped";
            KivSdkCommand::mPrintOp("BatchGet mix disk verification skipped, current deployment does not support "
                                    "disk address query.\n");
            return true;
        }
        for (std::size_t i = 0; i < slice; ++i) {
            // The first key not found on disk fails the run; the message shows how many keys were
            // confirmed before it.
            if (!LiesOnDisk(addrs[i])) {
                KivSdkCommand::FailLine("BatchGet mix disk verification failed, expected:%u, verified:%u.\n",
                                        run.p.totalDisk, run.diskVerified);
                return false;
            }
            ++run.diskVerified;
        }
    }
    return true;
}

// Runs one batch per worker in turn on the calling thread, before any timing. Buffers and stats
// are thrown away after each worker.
bool WarmUp(MixRun& run)
{
    const uint64_t start = SteadyNowNs();
    for (uint32_t w = 0; w < run.p.concurrency; ++w) {
        AlignedBufferList buffers;
        BatchGetMixItemStats stats;
        double getUs = 0.0;
        double freeUs = 0.0;
        const int32_t ret = RunMixBatch(run.workerKeys[w], run.p.blockSize, true, buffers, getUs, freeUs, stats);
        if (ret != KIV_OK) {
            KivSdkCommand::FailLine("BatchGet mix warmup failed, worker:%u, ret:%d, failed_items:%llu, "
                                    "first_item_ret:%d, short_reads:%llu.\n",
                                    w, ret, static_cast<unsigned long long>(stats.failed_items), stats.first_item_ret,
                                    static_cast<unsigned long long>(stats.short_reads));
            return false;
        }
    }
    run.phases.warmup = ElapsedUs(start, SteadyNowNs());
    KivSdkCommand::mPrintOp("BatchGet mix perf warmup success, disk_verified:%u, disk_verify:%s, "
                            "cache_disk_check:skipped.\n",
                            run.diskVerified, run.diskVerify);
    return true;
}

// results holds one slot per worker, indexed by worker number. The two snapshots bracket the timed
// run.
struct TimedRun {
    std::vector<BatchGetMixThreadResult> results;
    double wallUs = 0.0;
    ObservedHitSnapshot before;
    ObservedHitSnapshot after;
};

// Starts every worker behind the gate, opens it and joins them all; false
// when a worker could not be started (those started are released and joined).
bool RunWorkers(const MixRun& run, sem_t* gate, TimedRun& timed)
{
    const uint32_t concurrency = run.p.concurrency;
    std::vector<std::thread> threads;
    threads.reserve(concurrency);
    // Progress is counted in batches: concurrency × rounds in all.
    LineProgress progress(static_cast<uint64_t>(concurrency) * run.p.rounds);
    // The "before" snapshot and the start time are both taken before any thread exists, so wallUs
    // includes thread start and join.
    timed.before = QueryObservedHit();
    const uint64_t start = SteadyNowNs();
    bool started = true;
    // Stops creating threads at the first failure; workers already started still get their post
    // and are joined below.
    for (uint32_t w = 0; w < concurrency && started; ++w) {
        try {
            // Each worker writes only its own slot in timed.results, which RunTimed sizes to
            // concurrency before this call.
            threads.emplace_back(BatchGetMixWorker, std::cref(run.workerKeys[w]), run.p.blockSize, run.p.rounds,
                                 &progress, gate, &timed.results[w]);
        } catch (const std::system_error& error) {
            KivSdkCommand::FailLine("BatchGet mix start worker failed, worker:%u, errno:%d.\n", w,
                                    error.code().value());
            started = false;
        }
    }
    // Posts once for each thread that exists, and only after all of them have been created.
    for (std::size_t w = 0; w < threads.size(); ++w) {
        sem_post(gate);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    timed.wallUs = ElapsedUs(start, SteadyNowNs());
    // The "after" snapshot is taken only on a full start, because Report runs only in that case.
    if (started) {
        timed.after = QueryObservedHit();
    }
    return started;
}

// Prints differences between the two counter snapshots, with percents relative to the wcache_total
// difference. Example: 600 memory hits out of 1000 prints 60.00. query_total and wcache_total
// print the same value.
void PrintObservedHit(const ObservedHitSnapshot& before, const ObservedHitSnapshot& after)
{
    if (!before.valid || !after.valid) {
        KivSdkCommand::mPrintOp("BatchGet mix observed_hit unavailable.\n");
        return;
    }
    const uint64_t total = after.wcache_total - before.wcache_total;
    const uint64_t wcacheHit = after.wcache_hit - before.wcache_hit;
    const uint64_t wcacheMem = after.wcache_mem - before.wcache_mem;
    const uint64_t wcacheDisk = after.wcache_disk - before.wcache_disk;
    const uint64_t backend = after.backend - before.backend;
    const auto percent = [total](uint64_t count) {
        return RatioOrZero(static_cast<double>(count) * 100.0, static_cast<double>(total));
    };
    using ull = unsigned long long;
    KivSdkCommand::mPrintOp(
        "BatchGet mix observed_hit query_total:%llu wcache_total:%llu wcache_hit:%llu wcache_mem:%llu "
        "wcache_disk:%llu rcache_total:%llu rcache_hit:%llu rcache_mem:%llu rcache_disk:%llu backend:%llu "
        "mem_hit_percent:%.2f disk_hit_percent:%.2f wcache_hit_percent:%.2f backend_percent:%.2f.\n",
        static_cast<ull>(total), static_cast<ull>(total), static_cast<ull>(wcacheHit), static_cast<ull>(wcacheMem),
        static_cast<ull>(wcacheDisk), static_cast<ull>(after.rcache_total - before.rcache_total),
        static_cast<ull>(after.rcache_hit - before.rcache_hit), static_cast<ull>(after.rcache_mem - before.rcache_mem),
        static_cast<ull>(after.rcache_disk - before.rcache_disk), static_cast<ull>(backend), percent(wcacheMem),
        percent(wcacheDisk), percent(wcacheHit), percent(backend));
}

// Sums the worker results. first_item_ret keeps the first non-zero value in worker order, and
// latency histograms are merged with Add.
void Report(const MixRun& run, const TimedRun& timed)
{
    const MixParams& p = run.p;
    BatchGetMixThreadResult sum;
    for (const BatchGetMixThreadResult& result : timed.results) {
        sum.get_us_sum += result.get_us_sum;
        sum.free_us_sum += result.free_us_sum;
        sum.finished_batches += result.finished_batches;
        sum.failed_items += result.failed_items;
        sum.short_reads += result.short_reads;
        sum.get_latency.Add(result.get_latency);
        if (sum.first_item_ret == 0) {
            sum.first_item_ret = result.first_item_ret;
        }
    }
    const double batches = sum.finished_batches;
    // 0x1p-20 converts bytes to MiB. Example: 65536-byte blocks, batch 16 and 100 batches make 100
    // MiB; over 2000000 µs that gives 50 MiB/s and 800 key IOPS.
    const double totalDataMb = static_cast<double>(p.blockSize) * p.batch * 0x1p-20 * batches;
    // Averages are per finished batch; avg_e2e is the get average plus the free average.
    // RatioOrZero makes a run with no finished batches print 0.
    const double avgGet = RatioOrZero(sum.get_us_sum, batches);
    const double avgFree = RatioOrZero(sum.free_us_sum, batches);
    KivSdkCommand::mPrintOp(
        "BatchGet mix perf result bs:%u batch:%u concurrency:%u hit_percent:%u actual_hit_percent:%.2f "
        "cache_keys_per_batch:%u disk_keys_per_batch:%u rounds:%u fill_MB:%llu total_batches:%u total_data_MB:%.2f "
        "disk_verified:%u disk_verify:%s cache_disk_check:skipped avg_get_us:%.2f avg_free_us:%.2f avg_e2e_us:%.2f "
        "wall_us:%.2f e2e_bw_MBps:%.2f key_IOPS:%.2f.\n",
        p.blockSize, p.batch, p.concurrency, p.hitPercent, p.cachePerBatch * 100.0 / p.batch, p.cachePerBatch,
        p.diskPerBatch, p.rounds, static_cast<unsigned long long>(p.fill), sum.finished_batches, totalDataMb,
        run.diskVerified, run.diskVerify, avgGet, avgFree, avgGet + avgFree, timed.wallUs,
        RatioOrZero(1000000.0 * totalDataMb, timed.wallUs), RatioOrZero(batches * p.batch * 1000000.0, timed.wallUs));
    KivSdkCommand::mPrintOp("BatchGet mix result_detail failed_items:%llu first_item_ret:%d short_reads:%llu.\n",
                            static_cast<unsigned long long>(sum.failed_items), sum.first_item_ret,
                            static_cast<unsigned long long>(sum.short_reads));
    KivSdkCommand::mPrintOp("BatchGet mix phase_us prepare_disk:%.2f filler:%.2f evict_wait:%.2f prepare_cache:%.2f "
                            "warmup:%.2f run_wall:%.2f.\n",
                            run.phases.prepareDisk, run.phases.filler, run.phases.evictWait, run.phases.prepareCache,
                            run.phases.warmup, timed.wallUs);
    PrintObservedHit(timed.before, timed.after);
    // The JSON repeats the printed figures. observed_hit is added only when both snapshots are
    // valid, matching PrintObservedHit.
    run.record->Succeeded([&] {
        JsonObject figures = {{"actual_hit_percent", p.cachePerBatch * 100.0 / p.batch},
                              {"cache_keys_per_batch", p.cachePerBatch},
                              {"disk_keys_per_batch", p.diskPerBatch},
                              {"total_batches", sum.finished_batches},
                              {"total_data_MiB", totalDataMb},
                              {"disk_verified", run.diskVerified},
                              {"disk_verify", run.diskVerify},
                              {"avg_get_us", avgGet},
                              {"avg_free_us", avgFree},
                              {"avg_e2e_us", avgGet + avgFree},
                              {"wall_us", timed.wallUs},
                              {"e2e_bw_MiBps", RatioOrZero(1000000.0 * totalDataMb, timed.wallUs)},
                              {"key_IOPS", RatioOrZero(batches * p.batch * 1000000.0, timed.wallUs)},
                              {"failed_items", sum.failed_items},
                              {"first_item_ret", sum.first_item_ret},
                              {"short_reads", sum.short_reads}};
        // Merges the latency fields into the same object.
        figures.update(sum.get_latency.Fields());
        if (timed.before.valid && timed.after.valid) {
            const ObservedHitSnapshot& a = timed.after;
            const ObservedHitSnapshot& b = timed.before;
            figures["observed_hit"] = {{"query_total", a.wcache_total - b.wcache_total},
                                       {"wcache_hit", a.wcache_hit - b.wcache_hit},
                                       {"wcache_mem", a.wcache_mem - b.wcache_mem},
                                       {"wcache_disk", a.wcache_disk - b.wcache_disk},
                                       {"rcache_total", a.rcache_total - b.rcache_total},
                                       {"rcache_hit", a.rcache_hit - b.rcache_hit},
                                       {"rcache_mem", a.rcache_mem - b.rcache_mem},
                                       {"rcache_disk", a.rcache_disk - b.rcache_disk},
                                       {"backend", a.backend - b.backend}};
        }
        return figures;
    });
}

// The timed run and its report; the caller holds the raised water level.
void RunTimed(MixRun& run)
{
    // A process-private semaphore that starts at 0, handed to every worker by RunWorkers.
    sem_t gate;
    if (sem_init(&gate, 0, 0) != 0) {
        KivSdkCommand::FailLine("BatchGet mix init semaphore failed, errno:%d.\n", errno);
        return;
    }
    TimedRun timed;
    bool started = false;
    // A bad_alloc from sizing the results or from RunWorkers destroys the semaphore and then goes
    // up to RunBatchGetCommand, which prints the out-of-memory stop line.
    try {
        timed.results.assign(run.p.concurrency, BatchGetMixThreadResult{});
        started = RunWorkers(run, &gate, timed);
    } catch (const std::bad_alloc&) {
        sem_destroy(&gate);
        throw;
    }
    sem_destroy(&gate);
    // A failed start has already printed its message; a cancellation returns silently here.
    if (!started || KivSdkCommand::LineCancelled()) {
        return;
    }
    // A single failed worker fails the whole run, and no report is printed.
    for (uint32_t w = 0; w < run.p.concurrency; ++w) {
        const BatchGetMixThreadResult& r = timed.results[w];
        if (r.ret != KIV_OK) {
            KivSdkCommand::FailLine("BatchGet mix worker failed, worker:%u, ret:%d, finished_batches:%u, "
                                    "failed_items:%llu, first_item_ret:%d, short_reads:%llu.\n",
                                    w, r.ret, r.finished_batches, static_cast<unsigned long long>(r.failed_items),
                                    r.first_item_ret, static_cast<unsigned long long>(r.short_reads));
            return;
        }
    }
    Report(run, timed);
}

// Phases run in this order: disk targets, fillers, eviction wait, disk check, water-level raise,
// cache targets, arranging, warm-up, timed run. The guard keeps the raised level until this
// function returns, on every path after it is made.
void RunMixPerf(const MixParams& p, BenchmarkRecord& record)
{
    MixRun run;
    run.p = p;
    run.record = &record;
    run.s = TakeBatchGetRunNumber();
    // One buffer serves both targets and fillers, so it is sized for the larger of the two.
    // Example: bs 64 KiB gives a 1 MiB buffer.
    run.buffer.reset(new (std::nothrow) uint8_t[std::max(p.blockSize, kFillerSize)]);
    if (run.buffer == nullptr) {
        KivSdkCommand::FailLine("Malloc fail.\n");
        return;
    }
    run.workerKeys.resize(p.concurrency);
    run.diskKeys.reserve(p.totalDisk);
    run.cacheKeys.reserve(static_cast<std::size_t>(p.concurrency) * p.cachePerBatch);
    KivSdkCommand::mPrintOp("BatchGet mix perf prepare disk targets, bs:%u, batch:%u, concurrency:%u, "
                            "hit_percent:%u, cache_per_batch:%u, disk_per_batch:%u.\n",
                            p.blockSize, p.batch, p.concurrency, p.hitPercent, p.cachePerBatch, p.diskPerBatch);
    uint64_t start = SteadyNowNs();
    if (!PutTargets(run, false)) {
        return;
    }
    run.phases.prepareDisk = ElapsedUs(start, SteadyNowNs());
    if (!WriteFillers(run)) {
        return;
    }
    WaitForEviction(run);
    // A cancel during the wait ends the run without a message here; RunBatchGetCommand prints the
    // cancel line.
    if (KivSdkCommand::LineCancelled() || !VerifyDiskKeys(run)) {
        return;
    }
    const BatchGetMixWaterLevelGuard guard(kRaisedWaterLevel);
    if (!guard.armed) {
        KivSdkCommand::FailLine("BatchGet mix perf cannot raise the wcache mem water level, "
                                "no service configuration.\n");
        return;
    }
    KivSdkCommand::mPrintOp("BatchGet mix perf prepare cache targets, raise wcache mem water level:%llu => 100.\n",
                            static_cast<unsigned long long>(guard.oldLevel));
    start = SteadyNowNs();
    // Cache targets are put only after the level has been raised.
    if (!PutTargets(run, true)) {
        return;
    }
    run.phases.prepareCache = ElapsedUs(start, SteadyNowNs());
    // Each worker list is replaced by what ArrangeMixBatch returns, before warm-up, so warm-up and
    // the timed run read the same order.
    for (BatchGetMixKeyList& keys : run.workerKeys) {
        keys = ArrangeMixBatch(keys);
    }
    if (!WarmUp(run)) {
        return;
    }
    RunTimed(run);
}

}  // namespace

// Arguments are parsed before RunBatchGetCommand, so a bad command never opens a record. The JSON
// options record blockSize in bytes and fill in MiB.
void KivSdkCommand::HandleBatchGetMixPerf(const ArgList& args)
{
    MixParams params;
    if (!ParseMixParams(args, params)) {
        return;
    }
    RunBatchGetCommand("batchgetmixperf", args,
                       {{"bs_bytes", params.blockSize},
                        {"batch", params.batch},
                        {"concurrency", params.concurrency},
                        {"hit_percent", params.hitPercent},
                        {"rounds", params.rounds},
                        {"fill_MiB", params.fill}},
                       {"Malloc fail.\n", "BatchGet mix perf cancelled.\n"},
                       [&](BenchmarkRecord& record) { RunMixPerf(params, record); });
}

}  // namespace tarn::kiv::diagnose
