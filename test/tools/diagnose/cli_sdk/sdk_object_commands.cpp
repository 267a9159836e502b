/*
 * Runs the single-object sub-commands against the open cache gTenantId. Each handler checks and
 * converts its words, calls one SDK function, prints the outcome and marks the line failed on any
 * refusal. put and get move values between a file and a buffer of the typed length, after
 * LengthIsSane (and, for put, FileHoldsLength) reject lengths that cannot work. put reads its file
 * with the line released, so other sessions can run during a slow read. load is asynchronous: the
 * handler blocks on a semaphore that OnLoadDone posts with the SDK's result.
 */
#include <semaphore.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "kiv_sdk_api.h"
#include "sdk_args.h"
#include "sdk_diagnose.h"
#include "sdk_object_file.h"

namespace tarn::kiv::diagnose {

namespace {

// put and get allocate the typed length at once; nothing larger is a
// plausible single object.
constexpr uint64_t kMaxObjectLength = 1ULL << 30;

// unique_ptr calls the deleter only for a non-null pointer, so fclose never receives null.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The typed number is the first value of the location; the second is always zero.
ObjLocation LocationOf(uint64_t number)
{
    return ObjLocation{{number, 0}};
}

bool LengthIsSane(uint64_t length)
{
    // Example: 1073741824 (2^30) passes, while 1073741825 is refused.
    if (length <= kMaxObjectLength) {
        return true;
    }
    KivSdkCommand::mPrintOp("Invalid length %llu, the largest object is %llu bytes.\n",
                            static_cast<unsigned long long>(length), static_cast<unsigned long long>(kMaxObjectLength));
    KivSdkCommand::MarkLineFailed();
    return false;
}

// A regular file shorter than the length cannot fill the object; other kinds
// of files are left to the read itself.
bool FileHoldsLength(const std::string& path, uint64_t length)
{
    struct stat info {};
    // A failed stat or a non-regular file returns true, leaving the read to report what is wrong.
    // Example: a 100-byte file passes a length of 50 and refuses 200.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) >= length) {
        return true;
    }
    KivSdkCommand::mPrintOp("Invalid length %llu, file %s holds only %llu bytes.\n",
                            static_cast<unsigned long long>(length), path.c_str(),
                            static_cast<unsigned long long>(info.st_size));
    KivSdkCommand::MarkLineFailed();
    return false;
}

std::unique_ptr<char[]> AllocateValue(uint64_t length)
{
    // nothrow new returns null instead of throwing, so a length that cannot be allocated is
    // reported here rather than surfacing as an exception in KivSdkDebugProcess.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[length]);
    if (buffer == nullptr) {
        KivSdkCommand::mPrintOp("Failed to allocate %llu bytes.\n", static_cast<unsigned long long>(length));
        KivSdkCommand::MarkLineFailed();
    }
    return buffer;
}

// ctime text with its own newline; a time that ctime cannot render shows as
// its raw number.
std::string TimeText(time_t time)
{
    char text[64];
    // ctime_r needs at least 26 bytes; 64 leaves room.
    if (ctime_r(&time, text) == nullptr) {
        return std::to_string(static_cast<long long>(time)) + "\n";
    }
    return text;
}

// The SDK's key field is meant to be NUL-terminated; never read past it.
std::string KeyText(const ObjInfo& info)
{
    // strnlen stops at the field's size, so a key filling the whole field without a NUL is copied
    // whole and no further.
    return std::string(info.key, strnlen(info.key, sizeof(info.key)));
}

// Words 2 to 4 of get and load: offset, length and location.
bool ConvertRange(const ArgList& args, uint64_t& offset, uint64_t& length, uint64_t& location)
{
    // The && runs the conversion only after the digit check of words 2, 3 and 4 passes; either
    // helper returning false stops the caller.
    return CheckDigits(args, {2, 3, 4}) && ConvertWords([&] {
               offset = WordToU64(args[2]);
               length = WordToU64(args[3]);
               location = WordToU64(args[4]);
           });
}

// Reads the value of put. A pipe or device may keep the read waiting, so the
// line lets other sessions run meanwhile; the read touches no session state.
// False after printing why.
bool ReadValueOutsideTheLine(const std::string& path, char* value, uint64_t length)
{
    const CliOptionalOps& ops = KivSdkCommand::mOptionalOps;
    const int timeoutMs = ValueWaitTimeoutMs();
    // The value is -1 when the agent has no cancel descriptor.
    const int cancelFd = ops.lineCancelFd != nullptr ? ops.lineCancelFd() : -1;
    // lineWaitBegin is called only when lineWaitEnd also exists, and End is called only if Begin
    // returned 0, so the two stay paired.
    const bool outside = ops.lineWaitBegin != nullptr && ops.lineWaitEnd != nullptr && ops.lineWaitBegin() == 0;
    int error = 0;
    const ValueRead read = ReadValueFile(path, value, length, timeoutMs, cancelFd, error);
    // The line is taken back before anything below is printed.
    if (outside) {
        ops.lineWaitEnd();
    }
    switch (read) {
        case ValueRead::OK:
            return true;
        case ValueRead::OPEN_FAILED:
            KivSdkCommand::mPrintOp("fopen file failed, file: %s.\n", path.c_str());
            break;
        case ValueRead::SHORT:
            KivSdkCommand::mPrintOp("Read value from file failed, errno:%d.\n", error);
            break;
        case ValueRead::TIMED_OUT:
            // Example: a timeout of 30000 ms is printed as 30 s.
            KivSdkCommand::mPrintOp("Read value from file failed, no data for %d s.\n", timeoutMs / 1000);
            break;
        case ValueRead::CANCELLED:
            KivSdkCommand::mPrintOp("Read value from file cancelled.\n");
            break;
    }
    KivSdkCommand::MarkLineFailed();
    return false;
}

// result is written before sem_post and read only after sem_wait returns, so the semaphore orders
// the two.
struct LoadWaiter {
    sem_t sem;
    int result;
};

void OnLoadDone(void* context, int32_t result)
{
    auto* waiter = static_cast<LoadWaiter*>(context);
    waiter->result = result;
    sem_post(&waiter->sem);
}

}  // namespace

void KivSdkCommand::HandlePut(const ArgList& args)
{
    // Words 3 and 4 (length and slice id) must be digits; word 1 is the key and word 2 the value
    // file.
    if (!CheckDigits(args, {3, 4})) {
        return;
    }
    uint64_t length = 0;
    uint32_t sliceId = 0;
    if (!ConvertWords([&] {
            length = WordToU64(args[3]);
            sliceId = WordToU32(args[4]);
        })) {
        return;
    }
    const std::string& key = args[1];
    const std::string& path = args[2];
    if (!LengthIsSane(length) || !FileHoldsLength(path, length)) {
        return;
    }

    ObjLocation location{};
    // The location is calculated before allocating and reading, so a refused slice costs no read
    // of a large value.
    const int32_t calculated = KivCalcLocation(gTenantId, sliceId, &location);
    if (calculated != KIV_OK) {
        mPrintOp("Calculate location failed, result:%d.\n", calculated);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Location info: %u.\n", static_cast<unsigned>(KivLocationPartition(location)));

    // Allocation comes only after both length checks, so at most 1 GiB is requested.
    const std::unique_ptr<char[]> value = AllocateValue(length);
    if (value == nullptr) {
        return;
    }
    if (!ReadValueOutsideTheLine(path, value.get(), length)) {
        return;
    }
    const int32_t result = KivPut(gTenantId, key.c_str(), value.get(), length, location);
    if (result != KIV_OK) {
        mPrintOp("Failed to put a value, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Put value success, key:%s, length:%llu.\n", key.c_str(), static_cast<unsigned long long>(length));
}

void KivSdkCommand::HandleGet(const ArgList& args)
{
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t location = 0;
    // Word 5 names the output file.
    if (!ConvertRange(args, offset, length, location)) {
        return;
    }
    const std::string& key = args[1];
    const std::string& path = args[5];
    if (!LengthIsSane(length)) {
        return;
    }

    // The output file is opened before the buffer and the SDK call, so an unwritable path fails
    // without fetching anything.
    const FilePtr file(OpenValueOutput(path));
    if (file == nullptr) {
        mPrintOp("fopen file failed, file:%s.\n", path.c_str());
        KivSdkCommand::MarkLineFailed();
        return;
    }
    const std::unique_ptr<char[]> value = AllocateValue(length);
    if (value == nullptr) {
        return;
    }
    // realLength goes in as the buffer size and comes back as what the SDK reports.
    uint64_t realLength = length;
    const int32_t result = KivGet(gTenantId, key.c_str(), offset, length, LocationOf(location), value.get(),
                                  &realLength);
    if (result != KIV_OK) {
        mPrintOp("Failed to get a value, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    // The buffer holds no more than was asked for, whatever the SDK reports.
    realLength = std::min(realLength, length);
    mPrintOp("Get value success, key:%s, offset:%llu, length:%llu, realLen:%llu, location:%llu.\n", key.c_str(),
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
             static_cast<unsigned long long>(realLength), static_cast<unsigned long long>(location));
    // errno is cleared, so a short write that sets none prints 0 rather than an older code.
    errno = 0;
    // fflush pushes buffered data out here, so a failed write is reported on this line. Example:
    // asked 4096, the SDK reports 5000, and 4096 bytes are written.
    if (std::fwrite(value.get(), 1, realLength, file.get()) < realLength || std::fflush(file.get()) != 0) {
        mPrintOp("fwrite value to file failed, errno:%d.\n", errno);
        KivSdkCommand::MarkLineFailed();
    }
}

void KivSdkCommand::HandleStat(const ArgList& args)
{
    uint64_t location = 0;
    if (!CheckDigits(args, {2}) || !ConvertWords([&] { location = WordToU64(args[2]); })) {
        return;
    }
    const std::string& key = args[1];
    ObjInfo info{};
    const int32_t result = KivStat(gTenantId, key.c_str(), LocationOf(location), &info);
    if (result != KIV_OK) {
        mPrintOp("Failed to get key stat, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Get key stat success.\n");
    mPrintOp("key:%s, location:%lu, size:%u, time:%s\n", key.c_str(), location, info.size, TimeText(info.time).c_str());
}

void KivSdkCommand::HandleExist(const ArgList& args)
{
    uint64_t location = 0;
    if (!CheckDigits(args, {2}) || !ConvertWords([&] { location = WordToU64(args[2]); })) {
        return;
    }
    const std::string& key = args[1];
    const char* keys[1] = {key.c_str()};
    const ObjLocation locations[1] = {LocationOf(location)};
    uint8_t exists[1] = {0};
    // A one-element batch; a nonzero exists[0] means the key was found.
    const int32_t result = KivBatchExist(gTenantId, keys, locations, 1, exists);
    if (result != KIV_OK) {
        mPrintOp("Failed to exist key, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Exist key success, key:%s, location:%lu, exist:%s.\n", key.c_str(), location,
             exists[0] != 0 ? "true" : "false");
}

void KivSdkCommand::HandleLoad(const ArgList& args)
{
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t location = 0;
    if (!ConvertRange(args, offset, length, location)) {
        return;
    }
    const std::string& key = args[1];
    LoadWaiter waiter{};
    // The semaphore is not shared between processes and starts at 0, so the wait below blocks
    // until OnLoadDone posts.
    sem_init(&waiter.sem, 0, 0);
    const int32_t result = KivLoad(gTenantId, key.c_str(), offset, length, LocationOf(location), &OnLoadDone, &waiter);
    // When KivLoad refuses at once, the semaphore is destroyed without waiting.
    if (result != KIV_OK) {
        sem_destroy(&waiter.sem);
        mPrintOp("Load failed, key:%s, result:%d.\n", key.c_str(), result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    // A wait interrupted by a signal is retried, since waiter lives on this stack and must outlast
    // the callback's post.
    while (sem_wait(&waiter.sem) != 0 && errno == EINTR) {
    }
    sem_destroy(&waiter.sem);
    if (waiter.result != KIV_OK) {
        mPrintOp("Load failed; key:%s, result:%d.\n", key.c_str(), waiter.result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Load success, key:%s.\n", key.c_str());
}

void KivSdkCommand::HandleDelete(const ArgList& args)
{
    uint64_t location = 0;
    if (!CheckDigits(args, {2}) || !ConvertWords([&] { location = WordToU64(args[2]); })) {
        return;
    }
    const std::string& key = args[1];
    const int32_t result = KivDelete(gTenantId, key.c_str(), LocationOf(location));
    if (result != KIV_OK) {
        mPrintOp("Failed to delete, key%s, result:%d.\n", key.c_str(), result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Delete key success, key:%s, location:%lu.\n", key.c_str(), location);
}

void KivSdkCommand::HandleList(const ArgList& args)
{
    ObjInfo* objects = nullptr;
    uint64_t count = 0;
    // args[1] is passed as given to KivListAll, which fills objects and count.
    const int32_t result = KivListAll(gTenantId, args[1].c_str(), &objects, &count);
    if (result != KIV_OK) {
        mPrintOp("Failed to list all, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("List all success, obj num: %lu.\n", count);
    // The null check keeps a successful list that returned no array from being read.
    for (uint64_t i = 0; objects != nullptr && i < count; ++i) {
        mPrintOp("Object#%u: key:%s, size:%u, time:%s", static_cast<unsigned>(i), KeyText(objects[i]).c_str(),
                 objects[i].size, TimeText(objects[i].time).c_str());
    }
    // The SDK's list is freed only on the success path, after every object is printed.
    KivFreeListResources(&objects);
}

}  // namespace tarn::kiv::diagnose
