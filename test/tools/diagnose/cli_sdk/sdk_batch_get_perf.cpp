// batchgetperf: times batch reads of objects that filler writes have pushed
// onto the disk tier.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv_sdk_api.h"
#include "sdk_args.h"
#include "sdk_batch_get_common.h"
#include "sdk_diagnose.h"
#include "sdk_json_results.h"
#include "sdk_run_latency.h"

namespace tarn::kiv::diagnose {

namespace {

// bs is the block size in KiB as typed and blockSize the same size in bytes; n is the batch size,
// rounds the number of timed rounds and fill the filler volume in MB.
struct BatchGetPerfParams {
    uint64_t bs = 0;
    uint32_t blockSize = 0;
    uint32_t n = 0;
    uint32_t rounds = 0;
    uint64_t fill = 0;
};

// Checks the four numeric words and the open cache, then checks memory for one batch. The block
// size is range-checked before the other words are converted, so an oversized bs reports "Invalid
// block size." rather than a conversion failure.
bool ParseBatchGetPerfParams(const ArgList& args, BatchGetPerfParams& params)
{
    if (!CheckDigits(args, {1, 2, 3, 4})) {
        return false;
    }
    if (gTenantId == kNoOpenCache) {
        KivSdkCommand::FailLine("Create and open a cache first!\n");
        return false;
    }
    uint64_t n = 0;
    uint64_t rounds = 0;
    bool blockSizeFits = true;
    const bool converted = ConvertWords([&] {
        params.bs = WordToU64(args[1]);
        blockSizeFits = params.bs <= kMaxBatchGetBlockKb;
        if (!blockSizeFits) {
            return;
        }
        n = WordToU64(args[2]);
        rounds = WordToU64(args[3]);
        params.fill = WordToU64(args[4]);
        // n and rounds are read as 64-bit values and rejected inside the conversion when they
        // exceed 32 bits, before the narrowing casts below.
        if (n > UINT32_MAX || rounds > UINT32_MAX) {
            throw std::out_of_range("a 32-bit parameter");
        }
    });
    if (!converted) {
        return false;
    }
    if (!blockSizeFits) {
        KivSdkCommand::FailLine("Invalid block size.\n");
        return false;
    }
    // bs has passed the kMaxBatchGetBlockKb check here; e.g. bs 64 gives 65536 bytes.
    params.blockSize = static_cast<uint32_t>(params.bs * 1024);
    params.n = static_cast<uint32_t>(n);
    params.rounds = static_cast<uint32_t>(rounds);
    // A zero block size, an empty or oversized batch, zero rounds or zero fill are rejected only
    // after conversion, with the converted values in the message.
    if (params.bs == 0 || params.n < 1 || params.n > kMaxBatchGetItems || params.rounds == 0 || params.fill == 0) {
        KivSdkCommand::FailLine("Invalid param, bs:%u, batchNum:%u, rounds:%u, fillMb:%llu.\n", params.blockSize,
                                params.n, params.rounds, static_cast<unsigned long long>(params.fill));
        return false;
    }
    // The SDK pins a whole batch per round.
    return RunMemoryFits(params.blockSize, params.n, 1);
}

// Parallel arrays indexed by batch position. keyPointers point into the strings in keys, so keys
// must not change once the pointers are taken.
struct Targets {
    std::vector<ObjLocation> locations;
    std::vector<uint32_t> crcs;
    std::vector<std::string> keys;
    std::vector<const char*> keyPointers;
};

// Writes n target objects whose keys embed the process id and the run number, so repeated runs and
// concurrent processes write distinct keys. Each target's content is a pattern seeded with run +
// i, and its CRC is kept for the warmup round's check.
bool PutTargets(const BatchGetPerfParams& params, uint64_t run, uint8_t* buffer, Targets& targets)
{
    KivSdkCommand::mPrintOp("BatchGet perf prepare targets, bs:%u, batchNum:%u.\n", params.blockSize, params.n);
    for (uint32_t i = 0; i < params.n; ++i) {
        KeyBuffer key;
        if (!FormatKey(key, "batchget_perf_%u_%llu_target_%u", static_cast<unsigned>(getpid()),
                       static_cast<unsigned long long>(run), i)) {
            KivSdkCommand::FailLine("Generate target key failed, index:%u.\n", i);
            return false;
        }
        if (!CalcKeyLocation(key, targets.locations[i])) {
            KivSdkCommand::FailLine("Calculate target location failed, index:%u.\n", i);
            return false;
        }
        // The same buffer serves every target, so the CRC has to be taken before the next fill
        // overwrites it.
        FillBlockPattern(buffer, params.blockSize, run + i);
        targets.crcs[i] = KivCrcUtil::SoftCrc32(buffer, params.blockSize);
        const int32_t result = PutWithRetry(key, buffer, params.blockSize, targets.locations[i]);
        if (result != KIV_OK) {
            KivSdkCommand::FailLine("Put target failed, index:%u, ret:%d.\n", i, result);
            return false;
        }
        // keys grows in index order, matching the positions of locations and crcs.
        targets.keys.emplace_back(key);
    }
    return true;
}

bool WriteFillers(const BatchGetPerfParams& params, uint64_t run, uint8_t* buffer)
{
    // The filler seed follows the targets' seeds run to run + n - 1.
    FillBlockPattern(buffer, kFillerSize, run + params.n);
    KivSdkCommand::mPrintOp("BatchGet perf write filler, size:%llu MB.\n",
                            static_cast<unsigned long long>(params.fill));
    return PutFillers("batchget_perf", run, params.fill, buffer);
}

// Requires every target on disk; diskPath receives target 0's path.
bool TargetsOnDisk(uint32_t n, Targets& targets, std::string& diskPath)
{
    // Taken only after PutTargets has finished appending, so no later growth of keys moves the
    // strings these pointers refer to.
    for (const std::string& key : targets.keys) {
        targets.keyPointers.push_back(key.c_str());
    }
    std::vector<KeyDiskAddr> addrs(n, KeyDiskAddr{});
    KivSdkCommand::mPrintOp("BatchGet perf verify target data is on BDM disk.\n");
    const int32_t result = KivBatchGetKeyDiskAddr(gTenantId, targets.keyPointers.data(), targets.locations.data(), n,
                                                  addrs.data());
    if (result != KIV_OK) {
        KivSdkCommand::FailLine("Get target disk address failed, ret:%d.\n", result);
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const KeyDiskAddr& addr = addrs[i];
        if (!LiesOnDisk(addr)) {
            KivSdkCommand::FailLine("Target is not on disk, index:%u, ret:%d, count:%u.\n", i, addr.ret,
                                    static_cast<unsigned>(addr.count));
            return false;
        }
    }
    // The copy stops at the first NUL or at the end of the path field, whichever comes first.
    diskPath.assign(addrs[0].path, strnlen(addrs[0].path, sizeof(addrs[0].path)));
    KivSdkCommand::mPrintOp("BatchGet perf disk verified, path:%s.\n", diskPath.c_str());
    return true;
}

// One batch read and its release; false after a message. The batch is
// released on every way out once it was served.
bool ReadRound(uint32_t round, const BatchGetPerfParams& params, const Targets& targets, BatchGetRequest& request,
               double& getUs, double& freeUs)
{
    // The SDK fills buffers, lengths and results. Resetting them every round keeps values left
    // from the previous round from passing the item checks below.
    std::fill(request.buffers.begin(), request.buffers.end(), nullptr);
    std::fill(request.readLengths.begin(), request.readLengths.end(), 0);
    std::fill(request.results.begin(), request.results.end(), KIV_OK);
    const uint64_t t0 = SteadyNowNs();
    const int32_t result = request.Get();
    const uint64_t t1 = SteadyNowNs();
    if (result != KIV_OK) {
        KivSdkCommand::FailLine("BatchGet failed, round:%u, ret:%d.\n", round, result);
        return false;
    }
    for (uint32_t i = 0; i < params.n; ++i) {
        if (request.results[i] != KIV_OK || request.readLengths[i] != params.blockSize ||
            request.buffers[i] == nullptr) {
            KivSdkCommand::FailLine("BatchGet item failed, round:%u, index:%u, ret:%d, length:%llu.\n", round, i,
                                    request.results[i], static_cast<unsigned long long>(request.readLengths[i]));
            request.Free();
            return false;
        }
        // Content is verified only in round 0; later rounds check only status, length and a
        // non-null buffer.
        if (round == 0 && KivCrcUtil::SoftCrc32(request.buffers[i], params.blockSize) != targets.crcs[i]) {
            KivSdkCommand::FailLine("BatchGet crc check failed, index:%u.\n", i);
            request.Free();
            return false;
        }
    }
    const uint64_t t2 = SteadyNowNs();
    const int32_t freed = request.Free();
    const uint64_t t3 = SteadyNowNs();
    if (freed != KIV_OK) {
        KivSdkCommand::FailLine("BatchGet free failed, round:%u, ret:%d.\n", round, freed);
        return false;
    }
    // Times are stored only after a successful release, so a failed round leaves the caller's
    // values unchanged.
    getUs = ElapsedUs(t0, t1);
    freeUs = ElapsedUs(t2, t3);
    return true;
}

// Prepares targets and fillers and confirms that every target is on disk. It then runs rounds + 1
// batch reads over one request: round 0 warms up and verifies CRCs, and rounds 1 to rounds are
// timed. Results are printed and recorded only when every round succeeded.
void RunBatchGetPerf(const BatchGetPerfParams& params, BenchmarkRecord& record)
{
    const uint64_t run = TakeBatchGetRunNumber();
    Targets targets;
    targets.locations.assign(params.n, ObjLocation{});
    targets.crcs.assign(params.n, 0);
    targets.keys.reserve(params.n);
    targets.keyPointers.reserve(params.n);
    // One buffer serves both target blocks and filler writes, so it is sized for the larger of the
    // two.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[std::max(params.blockSize, kFillerSize)]);
    if (buffer == nullptr) {
        KivSdkCommand::FailLine("Malloc fail.\n");
        return;
    }
    std::string diskPath;
    if (!PutTargets(params, run, buffer.get(), targets) || !WriteFillers(params, run, buffer.get()) ||
        !TargetsOnDisk(params.n, targets, diskPath)) {
        return;
    }
    BatchGetRequest request;
    if (!request.Allocate(params.n, params.blockSize)) {
        KivSdkCommand::FailLine("Malloc fail.\n");
        return;
    }
    // The request's keys point into targets.keyPointers, which point into targets.keys, so targets
    // must outlive every use of the request.
    std::copy(targets.keyPointers.begin(), targets.keyPointers.end(), request.keys.begin());
    std::copy(targets.locations.begin(), targets.locations.end(), request.locations.begin());

    // 0x1p-20 is 2^-20, which converts bytes to MiB; e.g. 64 KiB times 16 items is 1 MiB per
    // batch. Multiplying by 1e6 means that dividing by a time in microseconds gives MiB per
    // second.
    const double megabytes = static_cast<double>(params.blockSize) * static_cast<double>(params.n) * 0x1p-20;
    const double bytesPerSecond = 1000000.0 * megabytes;
    // Running sums keep the memory of a run independent of its round count.
    double getSum = 0.0;
    double freeSum = 0.0;
    RunLatency latencies;  // of each timed batch get
    for (uint32_t round = 0;; ++round) {
        if (KivSdkCommand::LineCancelled()) {
            return;
        }
        // The total is rounds + 1 because the warmup round is counted too.
        KivSdkCommand::ReportProgress(round, params.rounds + 1);
        double getUs = 0.0;
        double freeUs = 0.0;
        if (!ReadRound(round, params, targets, request, getUs, freeUs)) {
            return;
        }
        if (round == 0) {
            KivSdkCommand::mPrintOp("BatchGet perf warmup and crc verification success.\n");
            continue;
        }
        getSum += getUs;
        freeSum += freeUs;
        latencies.Add(std::chrono::nanoseconds(static_cast<int64_t>(getUs * 1000.0)));
        KivSdkCommand::mPrintOp("BatchGet perf round:%u get_us:%.2f free_us:%.2f e2e_us:%.2f e2e_bw_MBps:%.2f.\n",
                                round, getUs, freeUs, getUs + freeUs, RatioOrZero(bytesPerSecond, getUs + freeUs));
        // Stops after round params.rounds, so exactly rounds timed rounds feed the sums.
        if (round == params.rounds) {
            break;
        }
    }
    // Parsing guarantees that rounds is at least 1, so the division is defined.
    const double avgGet = getSum / params.rounds;
    const double avgFree = freeSum / params.rounds;
    const double e2e = avgGet + avgFree;
    // key_IOPS is n keys per average end-to-end batch time; e.g. 16 keys in 1000 us gives 16000.
    KivSdkCommand::mPrintOp(
        "BatchGet perf result bs:%u batch:%u rounds:%u fill_MB:%llu get_us:%.2f free_us:%.2f e2e_us:%.2f "
        "get_bw_MBps:%.2f e2e_bw_MBps:%.2f key_IOPS:%.2f disk:%s.\n",
        params.blockSize, params.n, params.rounds, static_cast<unsigned long long>(params.fill), avgGet, avgFree, e2e,
        RatioOrZero(bytesPerSecond, avgGet), RatioOrZero(bytesPerSecond, e2e), RatioOrZero(1000000.0 * params.n, e2e),
        diskPath.c_str());
    // The JSON figures use the same averages as the printed line, with the latency fields of each
    // timed get merged in.
    record.Succeeded([&] {
        JsonObject figures{{"get_us", avgGet},
                           {"free_us", avgFree},
                           {"e2e_us", e2e},
                           {"get_bw_MiBps", RatioOrZero(bytesPerSecond, avgGet)},
                           {"e2e_bw_MiBps", RatioOrZero(bytesPerSecond, e2e)},
                           {"key_IOPS", RatioOrZero(1000000.0 * params.n, e2e)},
                           {"disk", diskPath}};
        figures.update(latencies.Fields());
        return figures;
    });
}

}  // namespace

// Nothing runs when parsing fails. The parameters passed on are the converted ones, with the block
// size in bytes.
void KivSdkCommand::HandleBatchGetPerf(const ArgList& args)
{
    BatchGetPerfParams params;
    if (!ParseBatchGetPerfParams(args, params)) {
        return;
    }
    RunBatchGetCommand(
        "batchgetperf", args,
        {{"bs_bytes", params.blockSize}, {"batch", params.n}, {"rounds", params.rounds}, {"fill_MiB", params.fill}},
        {"Malloc fail.\n", "BatchGet perf cancelled.\n"},
        [&](BenchmarkRecord& record) { RunBatchGetPerf(params, record); });
}

}  // namespace tarn::kiv::diagnose
