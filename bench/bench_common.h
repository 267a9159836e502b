#ifndef KIV_BENCH_COMMON_H
#define KIV_BENCH_COMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::bench {

// Bytes one loop has moved and in how long, summed over the slices it ran
// in turn with the loops it is compared with: a virtual disk's speed drifts
// by a third within minutes, and loops timed one after the other would
// measure the drift.
struct Tally {
    double bytes = 0;
    double seconds = 0;
    bool failed = false;

    Tally& operator+=(const Tally& slice)
    {
        bytes += slice.bytes;
        seconds += slice.seconds;
        failed = failed || slice.failed;
        return *this;
    }
    // Bytes per second; 0 when a slice failed.
    double Rate() const { return failed || seconds <= 0 ? 0 : bytes / seconds; }
};

// What --json prints: ratios of ours to the reference, named, oriented so
// that above 1 means ours is better (throughput ours/reference, times
// reference/ours), and the same for the rows against the peer store.
struct BenchFigures {
    std::map<std::string, double> ratios;
    std::map<std::string, double> peer;
    std::vector<std::string> failures;  // what went wrong, in order; the run failed when any
};
BenchFigures& Figures();

// Prints a failure line (printf-style, as the readable lines) and records it
// for --json.
void BenchFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Resident set of this process in bytes (VmRSS), 0 when unknown.
uint64_t ResidentBytes();

// Starts the engine on one development disk file of diskBytes in dir (no
// disk when diskBytes is 0) with memCap bytes of write cache and the given
// water level; creates cache 1. False on failure (printed).
bool StartEngine(const std::string& dir, uint64_t diskBytes, uint64_t memCap, uint64_t memEvictLevel);
void StopEngine();

// Runs run(ioEngine) once with each of kIoEngineNames set as the disk tier's
// I/O engine, for the engines it starts; the setting is "sync" afterwards.
void ForEachIoEngine(const std::function<void(const char* ioEngine)>& run);

// Waits (10 s at most) until the evictor has dropped every memory copy, so
// that reads come from disk.
void WaitUntilOnDisk();

constexpr uint32_t kBenchTenant = 1;

// KivPut into cache kBenchTenant, put again at once while the engine answers
// KIV_ERR_NO_SPACE_RETRY (the evictor is making room), for a minute at most;
// the last result.
int PutRetrying(const std::string& key, const void* value, uint64_t size, ObjLocation location);

// Objects put for a benchmark and the arrays of batch reads over them.
struct BatchObjects {
    // Puts count objects of size bytes named prefix + index (retrying
    // transient refusals); false when a put fails.
    bool Put(const std::string& prefix, uint64_t size, uint32_t count);

    // Reads batch objects from first on into buffers (entries null: served
    // by the engine); true when every item was read. Released at once.
    bool Read(uint32_t first, uint32_t batch, void* const* buffers);

    uint64_t size = 0;
    std::vector<std::string> keys;
    std::vector<const char*> keyPointers;
    std::vector<ObjLocation> locations;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> lengths;
    std::vector<uint64_t> readLengths;
    std::vector<int32_t> results;
    std::vector<void*> buffers;
};

// Keys/s of batch(first) over batches of `batch` keys cycling through
// `objects` keys, run for about `seconds`; 0 when a batch failed.
double KeysPerSecond(uint32_t objects, uint32_t batch, double seconds, const std::function<bool(uint32_t)>& read);

// Section runners; each prints its own lines.
void RunMemoryBatchGet();
void RunPutStream(const std::string& dir);
void RunIndexCost();
void RunDiskBatchGet(const std::string& dir);
void RunRestart(const std::string& dir);
void RunCrc();
void RunPeer(const std::string& dir);

// Start time of the engine from its checkpoint with a million small objects
// (section 5), 0 when not measured; the peer section compares with it.
double& RestartOneMillionSeconds();
// Fills a fresh engine with count objects of size bytes and prints its stop
// and start times (from the checkpoint, by header scan).
void MeasureRestart(const std::string& dir, uint64_t count, uint64_t size);

}  // namespace tarn::kiv::bench

#endif
