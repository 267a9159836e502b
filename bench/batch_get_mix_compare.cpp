// Compares `sdk batchgetmixperf` with a bare loop of KivBatchGet and
// KivBatchGetFree over the same keys, with the same concurrency, in one
// process on the embedded engine: the command's figures should measure the
// engine, not the command.
//
// Usage: batch_get_mix_compare [bs_kb batch concurrency rounds fill_mb]
// (default 4 64 4 2000 64). Runs hit 100 and hit 0 and prints, for each, the
// command's and the bare loop's key IOPS and batch times, and their ratio.
// The engine settles (eviction done) before either side runs. The two sides
// take turns three times and the figures are their means: a run at hit 100
// lasts a fraction of a second, and one pair alone measures the machine's
// mood more than the command.

#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "console_config.h"
#include "console_engine.h"
#include "kiv_config.h"
#include "kiv_sdk_api.h"
#include "sdk_batch_get_common.h"
#include "sdk_batch_get_mix_worker.h"
#include "sdk_diagnose.h"

namespace {

using namespace tarn::kiv;
using namespace tarn::kiv::diagnose;

// Command-line values in the order ParseParams fills them; each must be nonzero, and `argc` 1
// keeps these defaults.
struct Params {
    uint32_t bsKb = 4;
    uint32_t batch = 64;
    uint32_t concurrency = 4;
    uint32_t rounds = 2000;
    uint32_t fillMb = 64;
};

// One side's figures for one run. keyIops is keys over the whole wall time, the averages are
// microseconds per batch, and the hit counts are write-cache observed-hit counters taken as after
// minus before.
struct Figures {
    double keyIops = 0.0;
    double avgGetUs = 0.0;
    double avgFreeUs = 0.0;
    double wallUs = 0.0;
    uint64_t memHits = 0;
    uint64_t diskHits = 0;
};

// Text the command printed through CapturePrint; RunCommand clears it before each run so its
// searches see only that run.
std::string gCaptured;

// Formats into a 4096-byte buffer, so a longer print is cut at 4095 characters, while the returned
// length is the full one, as printf's is.
int CapturePrint(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    gCaptured += text;
    return length;
}

// The number after "name:" in text, or 0.
double Field(const std::string& text, const std::string& name)
{
    // The match includes the leading space and trailing colon, so a name found inside a longer
    // name does not count. The number starts name.size() + 2 past the match: for " wall_us:12.5",
    // at is 0 and "wall_us" is 7 long, so strtod starts at offset 9 and reads 12.5.
    const std::size_t at = text.find(" " + name + ":");
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

// Runs the command once with the same values as the bare loop, and reads its figures back from the
// captured text.
Figures RunCommand(const Params& p, uint32_t hit)
{
    // Words in the command's order: bs_kb, batch, concurrency, hit, rounds, fill_mb.
    const std::vector<std::string> words = {"sdk",
                                            "batchgetmixperf",
                                            std::to_string(p.bsKb),
                                            std::to_string(p.batch),
                                            std::to_string(p.concurrency),
                                            std::to_string(hit),
                                            std::to_string(p.rounds),
                                            std::to_string(p.fillMb)};
    // The pointers borrow from `words`, which outlives the call.
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    gCaptured.clear();
    KivSdkCommand::KivSdkDebugProcess(static_cast<int>(argv.size()), argv.data());
    // The observed-hit line is optional: without it `hits` is empty, so Field gives 0 and both hit
    // counts stay 0.
    const std::size_t result = gCaptured.find("BatchGet mix perf result ");
    const std::size_t observed = gCaptured.find("BatchGet mix observed_hit ");
    // Without a result line there is nothing to compare, so the process ends here.
    if (result == std::string::npos) {
        std::fprintf(stderr, "batchgetmixperf did not report:\n%s", gCaptured.c_str());
        std::exit(1);
    }
    const std::string line = gCaptured.substr(result);
    const std::string hits = observed == std::string::npos ? "" : gCaptured.substr(observed);
    return Figures{Field(line, "key_IOPS"),
                   Field(line, "avg_get_us"),
                   Field(line, "avg_free_us"),
                   Field(line, "wall_us"),
                   static_cast<uint64_t>(Field(hits, "wcache_mem")),
                   static_cast<uint64_t>(Field(hits, "wcache_disk"))};
}

// The keys of the command's run `run`, worker by worker and in the order the
// command reads them; cache keys are written again while the water level is
// raised, so that they are in memory as they were during the command's run.
std::vector<BatchGetMixKeyList> SameKeys(const Params& p, uint32_t hit, uint64_t run)
{
    // Rounds hit * batch / 100 to the nearest key. With batch 64, hit 100 gives (6400 + 50) / 100
    // = 64 cache keys, and hit 0 gives 50 / 100 = 0. The min keeps the count at most batch.
    const uint32_t cachePerBatch = std::min(p.batch, (hit * p.batch + 50) / 100);
    const uint32_t diskPerBatch = p.batch - cachePerBatch;
    // Only a seed for the block patterns. With hit 100 there are no disk keys, so totalDisk is 0,
    // and with run 5 and batch 64, worker 1's cache key 3 gets pattern 5 + 0 + 64 + 3 = 72.
    const uint32_t totalDisk = p.concurrency * diskPerBatch;
    const uint32_t blockSize = p.bsKb * 1024;
    std::vector<uint8_t> block(blockSize);
    std::vector<BatchGetMixKeyList> workers(p.concurrency);
    for (uint32_t w = 0; w < p.concurrency; ++w) {
        // Disk keys come first, then cache keys. Only cache keys are put here; disk keys are just
        // named and located.
        for (const bool cache : {false, true}) {
            for (uint32_t i = 0; i < (cache ? cachePerBatch : diskPerBatch); ++i) {
                BatchGetMixKey key;
                key.key = "batchget_mix_" + std::to_string(getpid()) + "_" + std::to_string(run) + "_w" +
                          std::to_string(w) + (cache ? "_cache_" : "_disk_") + std::to_string(i);
                key.cache = cache;
                // The location found here serves both the put below and the bare loop's get.
                CalcKeyLocation(key.key, key.location);
                if (cache) {
                    FillBlockPattern(block.data(), blockSize, run + totalDisk + static_cast<uint64_t>(w) * p.batch + i);
                    PutWithRetry(key.key.c_str(), block.data(), blockSize, key.location);
                }
                workers[w].push_back(key);
            }
        }
        workers[w] = ArrangeMixBatch(workers[w]);
    }
    return workers;
}

// One bare-loop thread: a single request and one aligned buffer per key are reused for every
// round. It sums the time spent in Get and in Free separately.
void BareWorker(const BatchGetMixKeyList& keys, uint32_t blockSize, uint32_t rounds, sem_t* gate, double* getUs,
                double* freeUs, int32_t* failure)
{
    // Retries only when interrupted. Any other error falls through, and the worker starts without
    // waiting for the gate.
    while (sem_wait(gate) != 0 && errno == EINTR) {
    }
    const auto n = static_cast<uint32_t>(keys.size());
    BatchGetRequest request;
    request.Allocate(n, blockSize);
    AlignedBufferList buffers;
    for (uint32_t i = 0; i < n; ++i) {
        // The buffers are owned by `buffers` and stay alive until the worker returns, since the
        // request holds their raw pointers.
        buffers.push_back(AllocateAlignedBuffer(blockSize));
        request.keys[i] = keys[i].key.c_str();
        request.locations[i] = keys[i].location;
        request.buffers[i] = buffers[i].get();
    }
    for (uint32_t round = 0; round < rounds; ++round) {
        const uint64_t t0 = SteadyNowNs();
        const int32_t result = request.Get();
        const uint64_t t1 = SteadyNowNs();
        // Items are checked only when the batch call succeeded. A short read without an error code
        // is reported as 2.
        for (uint32_t i = 0; i < n && result == KIV_OK; ++i) {
            if (request.results[i] != KIV_OK || request.readLengths[i] != blockSize) {
                *failure = request.results[i] != KIV_OK ? request.results[i] : 2;
            }
        }
        // The item checks fall between t1 and t2, so their time counts in neither sum.
        const uint64_t t2 = SteadyNowNs();
        const int32_t freed = request.Free();
        const uint64_t t3 = SteadyNowNs();
        // Precedence of the reported code: the batch result, then Free's, then the item failure.
        // The failing round's times are not added.
        if (result != KIV_OK || freed != KIV_OK || *failure != KIV_OK) {
            *failure = result != KIV_OK ? result : (freed != KIV_OK ? freed : *failure);
            return;
        }
        *getUs += ElapsedUs(t0, t1);
        *freeUs += ElapsedUs(t2, t3);
    }
}

Figures RunBareLoop(const Params& p, const std::vector<BatchGetMixKeyList>& workers)
{
    sem_t gate;
    // The gate starts at 0, so every thread blocks until all have been created. Each post then
    // releases one worker.
    sem_init(&gate, 0, 0);
    std::vector<double> getUs(p.concurrency, 0.0);
    std::vector<double> freeUs(p.concurrency, 0.0);
    std::vector<int32_t> failures(p.concurrency, KIV_OK);
    // Counters read before and after, so the hit figures cover this run only.
    const ObservedHitSnapshot before = QueryObservedHit();
    // Wall time includes thread creation and joining.
    const uint64_t start = SteadyNowNs();
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < p.concurrency; ++w) {
        threads.emplace_back(BareWorker, std::cref(workers[w]), p.bsKb * 1024, p.rounds, &gate, &getUs[w], &freeUs[w],
                             &failures[w]);
    }
    for (uint32_t w = 0; w < p.concurrency; ++w) {
        sem_post(&gate);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double wallUs = ElapsedUs(start, SteadyNowNs());
    const ObservedHitSnapshot after = QueryObservedHit();
    sem_destroy(&gate);
    Figures figures;
    double getSum = 0.0;
    double freeSum = 0.0;
    for (uint32_t w = 0; w < p.concurrency; ++w) {
        if (failures[w] != KIV_OK) {
            // Exits without stopping the engine or removing the data directory.
            std::fprintf(stderr, "bare loop worker %u failed: %d\n", w, failures[w]);
            std::exit(1);
        }
        getSum += getUs[w];
        freeSum += freeUs[w];
    }
    // With the defaults, 4 * 2000 = 8000 batches of 64 keys in 1,000,000 µs give 512,000 keys/s.
    // The per-batch averages divide by the same 8000.
    const double batches = static_cast<double>(p.concurrency) * p.rounds;
    figures.keyIops = batches * p.batch * 1000000.0 / wallUs;
    figures.avgGetUs = getSum / batches;
    figures.avgFreeUs = freeSum / batches;
    figures.wallUs = wallUs;
    figures.memHits = after.wcache_mem - before.wcache_mem;
    figures.diskHits = after.wcache_disk - before.wcache_disk;
    return figures;
}

// Waits until the engine has settled: the evictor has stopped dropping
// copies and moving objects (the memory and disk object counts and the
// write cache's memory stay the same for half a second), at most 30 s.
// Timing either side while eviction still runs measures the race with it.
void Settle()
{
    // Counts are read only when exactly one node is reported. Otherwise the tuple is all zeros,
    // which also compares as unchanged.
    auto snapshot = [] {
        CacheResourceInfo* nodes = nullptr;
        uint64_t count = 0;
        CacheResourceInfo copy{};
        if (KivShowCacheResource(&nodes, &count) == KIV_OK && count == 1) {
            copy = nodes[0];
        }
        KivFreeCacheResourcePtr(&nodes, count);
        return std::make_tuple(copy.memObjectCount, copy.diskObjectCount, copy.wCacheMemUsedSize);
    };
    constexpr auto kQuiet = std::chrono::milliseconds(500);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto last = snapshot();
    auto quietSince = std::chrono::steady_clock::now();
    // Each change restarts the quiet window. The loop ends after 500 ms without change, or at the
    // deadline either way.
    while (std::chrono::steady_clock::now() - quietSince < kQuiet && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = snapshot();
        if (now != last) {
            last = now;
            quietSince = std::chrono::steady_clock::now();
        }
    }
}

// Adds one run's figures to a sum of runs.
void Add(Figures& sum, const Figures& run)
{
    sum.keyIops += run.keyIops;
    sum.avgGetUs += run.avgGetUs;
    sum.avgFreeUs += run.avgFreeUs;
    sum.wallUs += run.wallUs;
    sum.memHits += run.memHits;
    sum.diskHits += run.diskHits;
}

// The mean of runs figures summed by Add; hits stay totals.
Figures Mean(Figures sum, uint32_t runs)
{
    // runs must be nonzero; main passes kTurns.
    sum.keyIops /= runs;
    sum.avgGetUs /= runs;
    sum.avgFreeUs /= runs;
    sum.wallUs /= runs;
    return sum;
}

void Print(const char* who, uint32_t hit, const Figures& f)
{
    // Field names match the command's, so both lines can be read side by side.
    std::printf("%-8s hit:%3u key_IOPS:%12.2f avg_get_us:%10.2f avg_free_us:%8.2f wall_us:%12.2f mem_hits:%llu "
                "disk_hits:%llu\n",
                who, hit, f.keyIops, f.avgGetUs, f.avgFreeUs, f.wallUs, static_cast<unsigned long long>(f.memHits),
                static_cast<unsigned long long>(f.diskHits));
}

bool ParseParams(int argc, char** argv, Params& p)
{
    // Same order as the usage text. Only 1 or 6 arguments are accepted.
    uint32_t* fields[] = {&p.bsKb, &p.batch, &p.concurrency, &p.rounds, &p.fillMb};
    if (argc != 1 && argc != 6) {
        return false;
    }
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(argv[i], &end, 10);
        // Rejects trailing characters, values beyond 32 bits, and 0. An empty argument parses as 0
        // with end at its terminator, so it is rejected too.
        if (*end != '\0' || value == 0 || value > UINT32_MAX) {
            return false;
        }
        *fields[i - 1] = static_cast<uint32_t>(value);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Params p;
    if (!ParseParams(argc, argv, p)) {
        std::fprintf(stderr, "usage: %s [bs_kb batch concurrency rounds fill_mb]\n", argv[0]);
        return 2;
    }
    // mkdtemp rewrites the XXXXXX suffix in place, so the path is copied into a writable,
    // terminated buffer.
    const std::string dataDir = (std::filesystem::temp_directory_path() / "kiv_mix_compare.XXXXXX").string();
    std::vector<char> dirName(dataDir.begin(), dataDir.end());
    dirName.push_back('\0');
    if (mkdtemp(dirName.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirName.data();
    const std::string conf = WriteEmbeddedDefaultConf(dir);
    // Each step runs only if the one before succeeded.
    if (conf.empty() || !InitializeConsoleConfig(conf) || !AddDevelopmentDisk(dir) || !StartEngine(dir, "", false)) {
        std::fprintf(stderr, "the engine did not start in %s\n", dir.c_str());
        return 1;
    }
    constexpr uint32_t kTenant = 1;
    if (KivCreateCache(kTenant, KivCacheAttr{0, 0}) != KIV_OK) {
        std::fprintf(stderr, "cache %u cannot be created\n", kTenant);
        StopEngine();
        return 1;
    }
    // Points the command at the cache just created, and routes its prints into gCaptured instead
    // of this program's output.
    gTenantId = kTenant;
    KivSdkCommand::mPrintOp = CapturePrint;
    std::printf("bs_kb:%u batch:%u concurrency:%u rounds:%u fill_mb:%u\n", p.bsKb, p.batch, p.concurrency, p.rounds,
                p.fillMb);
    constexpr uint32_t kTurns = 3;
    for (const uint32_t hit : {100u, 0u}) {
        Figures commandSum;
        Figures bareSum;
        for (uint32_t turn = 0; turn < kTurns; ++turn) {
            // The sequence value before the command runs, which SameKeys uses to name the keys of
            // that run.
            const uint64_t run = gBatchGetRunSeq.load();
            Settle();
            Add(commandSum, RunCommand(p, hit));
            // The water level is raised while the cache keys are put again and the bare loop
            // reads. It is restored afterwards, so the next turn's command runs at the original
            // level.
            const uint64_t oldLevel = KivConfig::Instance()->ModifyConfigEvictWaterLevel(0, 100);
            const std::vector<BatchGetMixKeyList> keys = SameKeys(p, hit, run);
            // Settling again lets any eviction started by SameKeys' puts finish before timing.
            Settle();
            Add(bareSum, RunBareLoop(p, keys));
            KivConfig::Instance()->ModifyConfigEvictWaterLevel(0, oldLevel);
        }
        const Figures command = Mean(commandSum, kTurns);
        const Figures bare = Mean(bareSum, kTurns);
        Print("command", hit, command);
        Print("bare", hit, bare);
        // Above 1 means the command moved more keys per second than the bare loop.
        std::printf("command/bare key_IOPS: %.3f\n", command.keyIops / bare.keyIops);
    }
    StopEngine();
    std::filesystem::remove_all(dir);
    return 0;
}
