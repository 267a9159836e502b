#ifndef SDK_BATCH_GET_COMMON_H
#define SDK_BATCH_GET_COMMON_H

// Pieces shared by the batch-get check and the two batch-get benchmarks: the
// run of a command under its record, the run number, key locations, puts that ride out transient refusals, the block
// pattern and its CRC-32C, the request arrays and the aligned read buffers.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv_sdk_api.h"
#include "sdk_diagnose.h"
#include "sdk_json_results.h"

namespace tarn::kiv::diagnose {

// What a batch-get command prints when its run stops early: memory ran out,
// or the operator cancelled it (null: nothing), which every phase answers by
// stopping without a word.
struct BatchGetStopLines {
    const char* outOfMemory;
    const char* cancelled;
};

// Runs one batch-get command, its arguments checked, under the record of its
// run: run(record) does the work; a std::bad_alloc out of it, then a
// cancellation, each end the line with its stop line before the record is
// appended.
void RunBatchGetCommand(const char* command, const ArgList& args, JsonObject options, BatchGetStopLines stops,
                        const std::function<void(BenchmarkRecord&)>& run);

// Run number of the batch-get commands; each run takes the value it finds and
// leaves the next one, so keys of different runs never collide in a process.
extern std::atomic<uint64_t> gBatchGetRunSeq;
uint64_t TakeBatchGetRunNumber();

// Largest block and batch the batch-get commands accept.
constexpr uint64_t kMaxBatchGetBlockKb = 4194303;
constexpr uint64_t kMaxBatchGetItems = 16384;

// Keys are formatted into this many bytes, at most one less of text.
constexpr std::size_t kBatchGetKeyBufferSize = 256;
using KeyBuffer = char[kBatchGetKeyBufferSize];

// printf into a key buffer; false when the text is empty or does not fit.
bool FormatKey(KeyBuffer& key, const char* format, ...) __attribute__((format(printf, 2, 3)));

class KivCrcUtil {
public:
    // Standard CRC-32C (Castagnoli, reflected, initial and final value all ones).
    static uint32_t SoftCrc32(const void* data, uint32_t length);
};

// Writes (base + j) mod 256 at every offset j of the whole 16-byte groups of
// the block; base carries the run and item terms of the pattern.
void FillBlockPattern(uint8_t* block, uint64_t length, uint64_t base);

// Location of a key: the SDK's, placed by the key's string hash, or, when
// the SDK cannot compute one, a partition from the configured partition count.
bool CalcKeyLocation(const std::string& key, ObjLocation& location);

// KivPut, retried after a 10 ms pause while the SDK answers a transient
// refusal, at most 1000 times; returns the last result.
int32_t PutWithRetry(const char* key, const void* data, uint32_t length, ObjLocation location);

// Size and content of the filler objects that push targets out of memory.
constexpr uint32_t kFillerSize = 1048576;

// Puts `fill` filler objects "<prefix>_<pid>_<run>_filler_<k>" of the
// buffer's first kFillerSize bytes; false after a message.
bool PutFillers(const char* prefix, uint64_t run, uint64_t fill, const void* buffer);

// True when the disk address query found the key on disk.
bool LiesOnDisk(const KeyDiskAddr& addr);

// Read buffers of the block size, 512-byte aligned, released with free.
struct BatchGetAlignedDeleter {
    void operator()(void* buffer) const { std::free(buffer); }
};
using AlignedBuffer = std::unique_ptr<void, BatchGetAlignedDeleter>;
using AlignedBufferList = std::vector<AlignedBuffer>;
// Null when the buffer cannot be allocated.
AlignedBuffer AllocateAlignedBuffer(uint32_t size);

// The arrays of one KivBatchGet request, item i at index i.
struct BatchGetRequest {
    std::vector<const char*> keys;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> lengths;
    std::vector<ObjLocation> locations;
    std::vector<void*> buffers;
    std::vector<uint64_t> readLengths;
    std::vector<int32_t> results;

    // Sizes every array for n items: offsets 0, lengths blockSize, the rest
    // zero. False when memory runs out.
    bool Allocate(uint32_t n, uint32_t blockSize);
    uint32_t Count() const { return static_cast<uint32_t>(keys.size()); }
    // KivBatchGet and KivBatchGetFree over the whole request, for gTenantId.
    int32_t Get();
    int32_t Free();
};

// Refuses a run whose buffers would take more than half of the host's memory,
// printing why; bytes is what the run holds at once.
bool RunMemoryFits(uint64_t blockSize, uint64_t items, uint64_t copies);

// A monotonic clock reading in nanoseconds, and an interval in microseconds.
uint64_t SteadyNowNs();
double ElapsedUs(uint64_t startNs, uint64_t endNs);

// x / y, or 0 when y is 0: figures of an empty run print as 0.
double RatioOrZero(double x, double y);

}  // namespace tarn::kiv::diagnose

#endif
