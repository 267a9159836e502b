/*
 * Shared support for the batch-get benchmarks: run numbering, key formatting, a table-driven CRC,
 * block fill patterns, object placement, retried and filler puts, aligned read buffers, and a
 * request object that feeds its per-item vectors to KivBatchGet and KivBatchGetFree. A command
 * wraps its body in RunBatchGetCommand, which builds the benchmark record and turns allocation
 * failure or cancellation into a failed line. A body takes a run number from the shared atomic
 * counter and formats keys with it. It then places each key with CalcKeyLocation, puts the data,
 * and sizes a BatchGetRequest with Allocate before Get. Free must run after a successful Get.
 * RunMemoryFits gates the buffer sizes, and the timing helpers measure with the monotonic clock.
 */
#include "sdk_batch_get_common.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <new>

#include "kiv_config.h"
#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

// Process-wide counter of batch-get runs; it is atomic so concurrent runs each take a distinct
// number.
std::atomic<uint64_t> gBatchGetRunSeq{0};

uint64_t TakeBatchGetRunNumber()
{
    // fetch_add returns the value before the increment, so the first run gets 0 and the next gets
    // 1.
    return gBatchGetRunSeq.fetch_add(1);
}

bool FormatKey(KeyBuffer& key, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(key, sizeof(key), format, args);
    va_end(args);
    // vsnprintf returns the full length it wanted, or a negative value on error; a result of at
    // least sizeof(key) means the text was cut, so only a non-empty, complete key counts as
    // success.
    return length >= 1 && length <= static_cast<int>(sizeof(key) - 1);
}

namespace {

constexpr uint32_t kCrc32cPolynomial = 0x82F63B78u;

// Builds the 256-entry lookup table at compile time. Each entry is its byte shifted right eight
// times, XORing in the polynomial whenever a 1 bit falls out of the low end (the reflected,
// LSB-first form).
constexpr std::array<uint32_t, 256> MakeCrc32cTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32cPolynomial : crc >> 1;
        }
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrc32cTable = MakeCrc32cTable();

// Partition counts above this cannot name a partition of a location.
constexpr int32_t kMaxPartitionCount = 65535;

// A put is tried at most 1000 times with 10 ms pauses, so a transient condition is waited out for
// about 10 s in all.
constexpr int kMaxPutTries = 1000;
constexpr long kPutPauseNs = 10L * 1000 * 1000;

// Sleeps the whole span even when signals interrupt it.
void PauseNs(long nanoseconds)
{
    timespec remaining{0, nanoseconds};
    // nanosleep writes the unslept time back into remaining, so each retry after EINTR sleeps only
    // what is left; any other error ends the wait.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

// Starts from all ones, folds in one byte per step through the table and inverts the result; a
// length of 0 gives 0.
uint32_t KivCrcUtil::SoftCrc32(const void* data, uint32_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc = kCrc32cTable[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

void FillBlockPattern(uint8_t* block, uint64_t length, uint64_t base)
{
    // Only length rounded down to a multiple of 16 is written; e.g. length 40 with base 300 writes
    // bytes 0 to 31 as 44, 45, ..., 75, each the low byte of base plus its index.
    const uint64_t whole = length / 16 * 16;
    const auto start = static_cast<uint8_t>(base);
    for (uint64_t j = 0; j < whole; ++j) {
        block[j] = static_cast<uint8_t>(start + j);
    }
}

bool CalcKeyLocation(const std::string& key, ObjLocation& location)
{
    // The std::hash of the key serves as the seed, so the same key maps to the same location
    // within one build.
    const uint64_t hash = std::hash<std::string>{}(key);
    if (KivCalcLocation(gTenantId, hash, &location) == KIV_OK) {
        return true;
    }
    // When the SDK cannot compute the location, the same seed is reduced modulo the partition
    // count from the service configuration.
    const Ref<KivConfig> config = KivConfig::Instance();
    if (config.Get() == nullptr) {
        KivSdkCommand::FailLine("Service configuration is not available.\n");
        return false;
    }
    const int32_t partitions = config->mCmConfig.ptsCount;
    // A count above 65535 cannot fit the 16-bit partition field, so the key fails without a
    // message of its own; callers print theirs.
    if (partitions > kMaxPartitionCount) {
        return false;
    }
    // Non-positive counts put every key in partition 0; e.g. hash 1000 with 7 partitions gives the
    // location {6, 0}.
    location.words[0] = partitions <= 0 ? 0 : hash % static_cast<uint64_t>(partitions);
    location.words[1] = 0;
    return true;
}

void RunBatchGetCommand(const char* command, const ArgList& args, JsonObject options, BatchGetStopLines stops,
                        const std::function<void(BenchmarkRecord&)>& run)
{
    // The record is created before the body runs, carrying the command, the arguments and the
    // options.
    BenchmarkRecord record(command, args, std::move(options));
    try {
        run(record);
    } catch (const std::bad_alloc&) {
        KivSdkCommand::FailLine("%s", stops.outOfMemory);
    }
    // This check runs after the body, so a cancelled line is reported with stops.cancelled even
    // when the body returned quietly; a null cancelled text skips the check.
    if (stops.cancelled != nullptr && KivSdkCommand::LineCancelled()) {
        KivSdkCommand::FailLine("%s", stops.cancelled);
    }
}

int32_t PutWithRetry(const char* key, const void* data, uint32_t length, ObjLocation location)
{
    int32_t result = KIV_OK;
    // Only KIV_ERR_NO_SPACE_RETRY and KIV_ERR_BUSY are retried, and success or any other code
    // returns at once. After the last try, and one more pause, the transient code itself is
    // returned.
    for (int attempt = 0; attempt < kMaxPutTries; ++attempt) {
        result = KivPut(gTenantId, key, data, length, location);
        if (result != KIV_ERR_NO_SPACE_RETRY && result != KIV_ERR_BUSY) {
            return result;
        }
        PauseNs(kPutPauseNs);
    }
    return result;
}

bool PutFillers(const char* prefix, uint64_t run, uint64_t fill, const void* buffer)
{
    for (uint64_t k = 0; k < fill; ++k) {
        // Cancellation is checked before each filler, so a cancel takes effect between puts.
        if (KivSdkCommand::LineCancelled()) {
            return false;  // the benchmark reports the cancellation
        }
        const auto index = static_cast<unsigned long long>(k);
        KeyBuffer key;
        // Filler keys read <prefix>_<pid>_<run>_filler_<k>, keeping the fillers of different runs
        // and processes apart.
        if (!FormatKey(key, "%s_%u_%llu_filler_%llu", prefix, static_cast<unsigned>(getpid()),
                       static_cast<unsigned long long>(run), index)) {
            KivSdkCommand::FailLine("Generate filler key failed, index:%llu.\n", index);
            return false;
        }
        ObjLocation location{};
        if (!CalcKeyLocation(key, location)) {
            KivSdkCommand::FailLine("Calculate filler location failed, index:%llu.\n", index);
            return false;
        }
        // Every filler is written from the same buffer with kFillerSize bytes, so the buffer must
        // hold at least that many.
        const int32_t result = PutWithRetry(key, buffer, kFillerSize, location);
        if (result != KIV_OK) {
            KivSdkCommand::FailLine("Put filler failed, index:%llu, ret:%d.\n", index, result);
            return false;
        }
    }
    return true;
}

bool LiesOnDisk(const KeyDiskAddr& addr)
{
    // All three conditions must hold: a per-key success, a non-zero count and a non-empty path.
    return addr.ret == KIV_OK && addr.count != 0 && addr.path[0] != '\0';
}

AlignedBuffer AllocateAlignedBuffer(uint32_t size)
{
    void* buffer = nullptr;
    // The alignment is 512 bytes; posix_memalign reports failure through its return value, not
    // errno.
    if (posix_memalign(&buffer, 512, size) != 0) {
        return nullptr;
    }
    return AlignedBuffer(buffer);
}

bool BatchGetRequest::Allocate(uint32_t n, uint32_t blockSize)
{
    // Every per-item vector is sized to n. Offset 0 with length blockSize asks for whole objects,
    // and results start as KIV_OK. A bad_alloc from any assign returns false, leaving the earlier
    // vectors already sized.
    try {
        keys.assign(n, nullptr);
        offsets.assign(n, 0);
        lengths.assign(n, blockSize);
        locations.assign(n, ObjLocation{});
        buffers.assign(n, nullptr);
        readLengths.assign(n, 0);
        results.assign(n, KIV_OK);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int32_t BatchGetRequest::Get()
{
    // The vectors' storage is passed directly, so Allocate must have sized them and keys,
    // locations and buffers must be filled before this call.
    return KivBatchGet(gTenantId, keys.data(), Count(), offsets.data(), lengths.data(), locations.data(),
                       buffers.data(), readLengths.data(), results.data());
}

int32_t BatchGetRequest::Free()
{
    // Releases the buffer entries the SDK pinned and sets them to null; entries supplied by the
    // caller are left unchanged.
    return KivBatchGetFree(gTenantId, buffers.data(), Count());
}

bool RunMemoryFits(uint64_t blockSize, uint64_t items, uint64_t copies)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // The limit is half of physical memory, or 0 when sysconf fails, in which case only a need of
    // 0 passes.
    const unsigned __int128 limit = pages > 0 && pageSize > 0
                                        ? static_cast<unsigned __int128>(pages) * static_cast<uint64_t>(pageSize) / 2
                                        : 0;
    // The 128-bit products cannot overflow; e.g. 1 MiB blocks × 1000 items × 2 copies need 2000
    // MiB, which passes with 8 GiB of memory (a limit of 4096 MiB).
    const unsigned __int128 needed = static_cast<unsigned __int128>(blockSize) * items * copies;
    if (needed <= limit) {
        return true;
    }
    constexpr unsigned kMbShift = 20;
    // The sizes appear in whole MiB, rounded down by the shift.
    KivSdkCommand::FailLine("Invalid param, the run needs %llu MB of buffers, at most %llu MB (half the memory).\n",
                            static_cast<unsigned long long>(needed >> kMbShift),
                            static_cast<unsigned long long>(limit >> kMbShift));
    return false;
}

uint64_t SteadyNowNs()
{
    // The steady clock is monotonic, so differences between readings are not disturbed by
    // wall-clock changes.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double ElapsedUs(uint64_t startNs, uint64_t endNs)
{
    // For example, a start of 1,000,000 ns and an end of 2,500,000 ns give 1500.0 µs; the
    // subtraction is unsigned, so endNs must not be below startNs.
    return static_cast<double>(endNs - startNs) / 1000.0;
}

double RatioOrZero(double x, double y)
{
    // A zero denominator yields 0.0 instead of an infinity or a NaN.
    return y == 0.0 ? 0.0 : x / y;
}

}  // namespace tarn::kiv::diagnose
