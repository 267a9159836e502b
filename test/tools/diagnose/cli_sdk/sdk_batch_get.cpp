// batchget: writes a batch of patterned objects, checks that they exist and
// reads them back with one batch request, verifying every item.

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "kiv_sdk_api.h"
#include "sdk_args.h"
#include "sdk_batch_get_common.h"
#include "sdk_diagnose.h"
#include "sdk_json_results.h"

namespace tarn::kiv::diagnose {

namespace {

// Parallel per-item vectors, where index i in each describes item i. keys owns the strings whose
// c_str() pointers the read request borrows, and blocks keeps the written data for the CRC
// comparison after the read.
struct WrittenItems {
    std::vector<std::string> keys;
    std::vector<ObjLocation> locations;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
};

// Writes item 0 to n - 1; false once a message ended the run.
bool WriteItems(uint64_t run, uint32_t n, uint32_t blockSize, WrittenItems& items)
{
    // Reserving capacity for n items up front means the appends in the loop do not regrow the
    // vectors.
    items.keys.reserve(n);
    items.locations.reserve(n);
    items.blocks.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        KeyBuffer key;
        // Keys read file_<pid>_<run>_<i>, e.g. file_4321_0_7, so items of different processes,
        // runs and indexes do not collide.
        if (!FormatKey(key, "file_%u_%llu_%u", static_cast<unsigned>(getpid()), static_cast<unsigned long long>(run),
                       i)) {
            KivSdkCommand::FailLine("Generate key failed, index:%u.\n", i);
            return false;
        }
        ObjLocation location{};
        if (!CalcKeyLocation(key, location)) {
            KivSdkCommand::FailLine("Calculate location failed.\n");
            return false;
        }
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockSize]);
        if (block == nullptr) {
            KivSdkCommand::FailLine("Malloc fail.");
            return false;
        }
        // Each block's pattern starts at the low byte of run + i, so consecutive items hold
        // different bytes.
        FillBlockPattern(block.get(), blockSize, run + i);
        // This is a single put with no retry, so a transient result also ends the run.
        const int32_t result = KivPut(gTenantId, key, block.get(), blockSize, location);
        if (result != KIV_OK) {
            KivSdkCommand::FailLine("Put key(%s) fail, result:%d\n", key, result);
            return false;
        }
        // Entries are appended only after a successful put, so the three vectors always hold the
        // same count.
        items.keys.emplace_back(key);
        items.locations.push_back(location);
        items.blocks.push_back(std::move(block));
    }
    return true;
}

// Asks for the existence of every item, 256 keys per call at most.
bool AllItemsExist(const WrittenItems& items, const BatchGetRequest& request)
{
    const uint32_t n = request.Count();
    // Zero items need no existence call and no allocation.
    if (n == 0) {
        return true;
    }
    // The flags are zero-initialised, so an entry the SDK leaves untouched reads as missing.
    std::unique_ptr<uint8_t[]> exists(new (std::nothrow) uint8_t[n]());
    if (exists == nullptr) {
        KivSdkCommand::FailLine("Malloc fail.");
        return false;
    }
    for (uint32_t w = 0; w < n; w += KIV_MAX_BATCH_EXIST) {
        // Slices keep each call within KIV_MAX_BATCH_EXIST; e.g. 600 items give calls of 256, 256
        // and 88 keys at offsets 0, 256 and 512.
        const uint32_t slice = std::min<uint32_t>(n - w, KIV_MAX_BATCH_EXIST);
        const int32_t result = KivBatchExist(gTenantId, &request.keys[w], &request.locations[w], slice, &exists[w]);
        if (result != KIV_OK) {
            KivSdkCommand::FailLine("Kiv batch exist fail, ret:%d.\n", result);
            return false;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The first missing key ends the check.
        if (exists[i] == 0) {
            KivSdkCommand::mPrintOp("Kiv batch exit, key:%s is not exist.\n", items.keys[i].c_str());
            return false;
        }
    }
    return true;
}

// Checks each served item against what was written; false after a message.
bool ItemsMatch(const WrittenItems& items, const BatchGetRequest& request, uint32_t blockSize)
{
    for (uint32_t i = 0; i < request.Count(); ++i) {
        const char* key = items.keys[i].c_str();
        // Per item the checks run in order: the item's own result, then the length read and a
        // non-null buffer, then the CRC of the data; the first failure ends the loop.
        if (request.results[i] != KIV_OK) {
            KivSdkCommand::FailLine("Kiv batch get fail, key:%s, ret:%d.\n", key, request.results[i]);
            return false;
        }
        // With blockSize 0 nothing is read, so a null buffer is accepted.
        if (request.readLengths[i] != blockSize || (blockSize != 0 && request.buffers[i] == nullptr)) {
            KivSdkCommand::FailLine("Kiv batch get fail, key:%s, read length:%llu.\n", key,
                                    static_cast<unsigned long long>(request.readLengths[i]));
            return false;
        }
        // Written and read data are compared through their CRCs rather than byte by byte.
        if (blockSize != 0 && KivCrcUtil::SoftCrc32(items.blocks[i].get(), blockSize) !=
                                  KivCrcUtil::SoftCrc32(request.buffers[i], blockSize)) {
            KivSdkCommand::FailLine("Kiv batch get fail, key:%s, crc check fail.\n", key);
            return false;
        }
    }
    return true;
}

void RunBatchGet(uint32_t blockSize, uint32_t n, BenchmarkRecord& record)
{
    // The run number is taken once and ties both the keys and the fill patterns to this run.
    const uint64_t run = TakeBatchGetRunNumber();
    WrittenItems items;
    if (!WriteItems(run, n, blockSize, items)) {
        return;
    }
    BatchGetRequest request;
    // readBuffers owns the aligned buffers whose raw pointers go into request.buffers; it lives
    // until the function returns, past Get and the comparison.
    AlignedBufferList readBuffers;
    if (!request.Allocate(n, blockSize)) {
        KivSdkCommand::FailLine("Malloc fail.");
        return;
    }
    readBuffers.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        request.keys[i] = items.keys[i].c_str();
        request.locations[i] = items.locations[i];
        // Because these buffers are supplied by the caller, KivBatchGet copies each item into
        // them.
        AlignedBuffer buffer = AllocateAlignedBuffer(blockSize);
        if (buffer == nullptr) {
            KivSdkCommand::FailLine("Malloc fail.");
            return;
        }
        request.buffers[i] = buffer.get();
        readBuffers.push_back(std::move(buffer));
    }
    // Every item's existence is confirmed before the batch read.
    if (!AllItemsExist(items, request)) {
        return;
    }
    const int32_t result = request.Get();
    // A non-OK result means the request as a whole failed, and per the SDK's contract nothing is
    // left pinned, so no Free is needed here.
    if (result != KIV_OK) {
        KivSdkCommand::FailLine("Kiv batch get fail, ret:%d.\n", result);
        return;
    }
    if (!ItemsMatch(items, request, blockSize)) {
        // Free runs on the mismatch path as well, releasing anything the SDK pinned.
        request.Free();
        return;
    }
    if (request.Free() != KIV_OK) {
        KivSdkCommand::FailLine("Kiv batch get free shm fail.\n");
    }
    KivSdkCommand::mPrintOp("Kiv batch get success!\n");
    // The record is given the number of verified items.
    record.Succeeded([&] { return JsonObject{{"verified", n}}; });
}

}  // namespace

// args[1] is the block size in KiB and args[2] the item count; both are converted as 64-bit values
// before the range checks.
void KivSdkCommand::HandleBatchGet(const ArgList& args)
{
    uint64_t bs = 0;
    uint64_t n = 0;
    if (!ConvertWords([&] {
            bs = WordToU64(args[1]);
            n = WordToU64(args[2]);
        })) {
        return;
    }
    // The KiB value is bounded before it is multiplied into bytes.
    if (bs > kMaxBatchGetBlockKb) {
        FailLine("Invalid block size.\n");
        return;
    }
    if (n > kMaxBatchGetItems) {
        PrintInvalidInput();
        return;
    }
    // For example, bs 4 gives 4096 bytes per item.
    const auto blockSize = static_cast<uint32_t>(bs * 1024);
    // The written blocks and the read buffers are held at once.
    if (!RunMemoryFits(blockSize, n, 2)) {
        return;
    }
    // The options record the block size in bytes and n. A bad_alloc in the run ends the line with
    // "Malloc fail.", and the null cancelled text means no cancellation check follows.
    RunBatchGetCommand("batchget", args, {{"bs_bytes", blockSize}, {"n", n}}, {"Malloc fail.", nullptr},
                       [&](BenchmarkRecord& record) { RunBatchGet(blockSize, static_cast<uint32_t>(n), record); });
}

}  // namespace tarn::kiv::diagnose
