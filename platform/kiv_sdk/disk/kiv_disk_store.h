#ifndef KIV_DISK_STORE_H
#define KIV_DISK_STORE_H

// The disk tier of the cache engine: a log-structured object store over raw
// block devices or regular files.
//
// Every device carries a superblock and a row of fixed-size segments. Objects
// are appended as records (a 4 KiB header block with the key and the CRCs,
// then the data in whole 4 KiB blocks; objects small enough share the header
// block) to the open segment of a device, with aligned direct I/O. Removing an
// object appends a tombstone so that a restart does not bring it back; a
// record outdated by a newer one of its key is only released. Open restores
// the state from an index checkpoint when every device still carries its
// token, and otherwise reads the segment and record headers (never object
// data, but for the newest records, which a crash may have cut short) and
// hands the live objects to Recover. Compact copies the live records of the
// emptiest segments elsewhere and frees them; a tombstone goes once no dead
// record it may hide is left.
//
// The store keeps no key index: the engine keeps one DiskAddr per object.
// Append never supersedes an older record of the same key; the engine releases
// the record it stops referencing. All operations are thread-safe; callbacks
// run without the store's locks, so they may call back into the store. A read
// racing with the compaction that moves its record may fail with kDiskCorrupt:
// look the address up again and retry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::kiv::disk {

// Results of the store. 0 is success; NoSpace and Busy carry the values of the
// engine's transient results so that they can be passed through unchanged.
enum DiskResult : int {
    kDiskOk = 0,
    kDiskNoSpace = 4,  // no free segment left: remove or compact first
    kDiskBusy = 5,     // the store is closing
    kDiskInvalidArgument = 20,
    kDiskNotFound = 21,         // no such device or record
    kDiskIoError = 22,          // the device failed a read or write
    kDiskCorrupt = 23,          // the record failed its CRC or does not match its address
    kDiskDeviceInUse = 24,      // the kernel refused the exclusive open (O_EXCL)
    kDiskDuplicateDevice = 25,  // the same device is already in the store (another name)
    kDiskForeignDevice = 26,    // the device holds data that is not this store's
    kDiskTooSmall = 27,         // the device cannot hold a single segment
    kDiskTooLarge = 28,         // the object does not fit in one segment
    kDiskNoMemory = 29,
    kDiskUnsupported = 30,  // io_uring not available on this kernel
};

// Text of a result, for logs.
const char* DiskResultText(int result);

enum class IoEngine : uint8_t { Sync, IoUring };

// "sync" or "io_uring" (the values of the configuration); false for others.
bool ParseIoEngine(const std::string& text, IoEngine& engine);

// The store's part of an index checkpoint, handed back at open.
struct CheckpointImage {
    uint32_t token = 0;
    std::string_view image;
};

struct DiskStoreOptions {
    std::vector<std::string> devicePaths;  // block devices or regular files
    uint64_t segmentSize = 4ull << 20;     // bytes, a multiple of 4096, 1 MiB to 1 GiB
    IoEngine engine = IoEngine::Sync;
    uint32_t readThreads = 32;               // parallel reads of ReadBatch (sync engine: threads)
    uint32_t readWindow = 128;               // reads in flight per ReadBatch (io_uring queue depth)
    uint64_t readWindowBytes = 64ull << 20;  // and their bytes at most (one read may exceed it)
    bool formatForeign = false;              // format devices that hold foreign data
    // Read every write to a loop device back. The loop driver reports a write
    // that its backing file took only in part (a full file system) as
    // complete; without the check such a record is acknowledged and then
    // lost. Costs one read per write, so other devices, whose completion of a
    // direct write means the bytes are on the device, are not read back.
    bool verifyLoopWrites = true;
    // When every device carries this checkpoint's token, open restores the
    // state from it instead of scanning the devices.
    const CheckpointImage* restore = nullptr;
};

// Where a record lies. 16 bytes; the engine keeps one per object on disk.
struct DiskAddr {
    uint32_t block = 0;   // 4 KiB block of the record's header on its device
    uint32_t length = 0;  // object bytes
    uint32_t crc = 0;     // CRC-32C of the object bytes
    uint16_t device = 0;  // index of the device in the store
    uint8_t flags = 0;    // internal: record layout
    uint8_t valid = 0;    // 1 when the address names a record

    bool operator==(const DiskAddr&) const = default;
};
static_assert(sizeof(DiskAddr) == 16);

constexpr size_t kDiskMaxKeyLength = 1024;

struct RecordMeta {
    uint32_t tenant = 0;
    uint16_t partition = 0;
    std::string key;       // 1 to kDiskMaxKeyLength bytes
    uint64_t length = 0;   // object bytes (Append takes the length argument)
    uint64_t putTime = 0;  // kept as given (engine's unit)
    // Assigned by the store; newer records have larger numbers. A copy that
    // compaction makes keeps the sequence of its original.
    uint64_t sequence = 0;
};

// Which object a record holds.
struct RecordKey {
    uint32_t tenant = 0;
    uint16_t partition = 0;
    std::string_view key;
};

struct AppendItem {
    RecordMeta meta;  // as for Append; sequence is written back
    const void* data = nullptr;
    uint64_t length = 0;
    std::optional<uint32_t> crc;  // CRC-32C of data when the caller has it
    // out
    DiskAddr addr;
    int result = kDiskOk;
};

// Where the records of an append go, from ReserveAppend to WriteAppend.
class AppendPlan {
public:
    AppendPlan();
    ~AppendPlan();
    AppendPlan(const AppendPlan&) = delete;
    AppendPlan& operator=(const AppendPlan&) = delete;

    struct State;
    std::unique_ptr<State> state;
};

struct ReadRequest {
    DiskAddr addr;
    uint64_t offset = 0;     // first object byte wanted
    uint64_t length = 0;     // bytes wanted; cut at the object's end
    void* buffer = nullptr;  // receives the bytes
    // out
    int result = kDiskOk;
    uint64_t readLength = 0;
};

struct DeviceUsage {
    std::string path;
    uint64_t capacity = 0;
    uint64_t used = 0;
    uint64_t live = 0;
    bool failed = false;  // a write failed: the device takes no more appends
};

struct DiskSpace {
    uint64_t capacity = 0;  // bytes of all segments
    uint64_t used = 0;      // bytes of segments in use (written or being written)
    uint64_t live = 0;      // bytes of live records (headers and padding included)
    uint64_t free = 0;      // bytes of free segments an append may take
};

// Called once per live object found on the devices.
using RecoverFn = std::function<void(const RecordMeta& meta, const DiskAddr& addr)>;
// Called when compaction copied a live record from `from` to `to`. Returns true
// when the engine now points at `to`, false when it no longer references the
// object (the copy is then removed).
using RelocateFn = std::function<bool(const RecordMeta& meta, const DiskAddr& from, const DiskAddr& to)>;

class DiskStore {
public:
    // Opens every device (exclusively), formats empty ones, recognises its own
    // and scans them. Returns null and sets error on failure; nothing stays open.
    static std::unique_ptr<DiskStore> Open(const DiskStoreOptions& options, int& error);

    // Flushes and joins every thread.
    virtual ~DiskStore() = default;

    // Hands over the live objects found by Open (once; later calls find none).
    // Nothing when Open restored the state from a checkpoint.
    virtual int Recover(const RecoverFn& fn) = 0;

    // Whether Open restored the state from the checkpoint it was given.
    virtual bool Restored() const = 0;

    // Index checkpoint at a clean close, once nothing writes any more: the
    // state image goes into the caller's checkpoint, which must be durable
    // before SealCheckpoint marks every device with its token.
    virtual std::string StateImage() const = 0;
    virtual int SealCheckpoint(uint32_t token) = 0;

    // Adds a device to the running store. Objects already on it (a device of
    // this store) go to fn. accept, when given, runs once the device is open
    // (and formatted when it was blank) and before anything can be written to
    // it; a result other than kDiskOk closes the device again and is returned,
    // so that the caller records the device only once the store took it.
    virtual int AddDevice(const std::string& path, const RecoverFn& fn,
                          const std::function<int()>& accept = nullptr) = 0;

    // Writes one object; meta.key, tenant, partition and putTime are stored,
    // sequence is assigned (written back into meta). kDiskNoSpace when full.
    virtual int Append(RecordMeta& meta, const void* data, uint64_t length, DiskAddr& out) = 0;

    // Appends many objects, those that fit one segment with a single device
    // write. Returns the first failure; each item carries its own result.
    virtual int AppendBatch(std::span<AppendItem> items) = 0;

    // AppendBatch in two steps, so that several appends can be in flight:
    // ReserveAppend gives every item its place and sequence (later calls get
    // later places and sequences); WriteAppend, which may run alongside other
    // calls, writes them and returns as AppendBatch does. Every reserved plan
    // must be written; items must outlive it.
    virtual void ReserveAppend(std::span<AppendItem> items, AppendPlan& plan) = 0;
    virtual int WriteAppend(AppendPlan& plan) = 0;

    // Reads [offset, offset + length) of the object into buffer after checking
    // its CRC; readLength is the number of bytes copied.
    virtual int Read(const DiskAddr& addr, uint64_t offset, uint64_t length, void* buffer, uint64_t& readLength) = 0;

    // Reads many objects in parallel (readThreads / readWindow). Returns kDiskOk
    // when the batch ran; each request carries its own result.
    virtual int ReadBatch(std::span<ReadRequest> requests) = 0;

    // Drops the object: a tombstone makes the removal survive a restart. The
    // tombstone removes every record of the key up to the object's sequence,
    // which removedUpTo (when given) receives.
    virtual int Remove(const DiskAddr& addr, uint64_t* removedUpTo = nullptr) = 0;

    // What the object record at addr holds: its key, put time and sequence.
    virtual int ReadRecordMeta(const DiskAddr& addr, RecordMeta& meta) = 0;

    // ReadRecordMeta and a Read of the whole object in one device read, the
    // bytes' CRC checked once: meta as ReadRecordMeta gives it, data the
    // object's addr.length bytes. kDiskNotFound when the address no longer
    // names this record (replaced or moved), kDiskCorrupt when it does but
    // its bytes fail their CRC.
    virtual int ReadRecord(const DiskAddr& addr, RecordMeta& meta, std::string& data) = 0;

    // Waits until every device has made its writes durable (a flush of its
    // volatile write cache).
    virtual int Sync() = 0;

    // Marks the record of key at addr dead without a tombstone, for a record
    // that a newer record of the same key on disk, or RemoveTenant, already
    // outdates. The store counts dead records per key: a tombstone is
    // collected only once no dead record that it may hide is left.
    virtual int Release(const DiskAddr& addr, const RecordKey& key) = 0;

    // Removes every record of the tenant written so far, with one tombstone;
    // the engine releases the tenant's addresses it holds.
    virtual int RemoveTenant(uint32_t tenant) = 0;

    // Copies the live records of up to maxSegments segments whose live share is
    // at most maxLiveRatio (0..1) elsewhere and frees them. Returns kDiskOk and
    // sets reclaimed to the bytes freed.
    virtual int Compact(const RelocateFn& fn, uint32_t maxSegments, double maxLiveRatio, uint64_t& reclaimed) = 0;

    virtual DiskSpace Space() const = 0;
    virtual std::vector<DeviceUsage> Devices() const = 0;
    // Records that Open and AddDevice skipped because their CRC failed.
    virtual uint64_t SkippedRecords() const = 0;
    uint64_t Capacity() const { return Space().capacity; }
    uint64_t Used() const { return Space().used; }
    uint64_t Live() const { return Space().live; }

    // Largest object one record can hold.
    virtual uint64_t MaxObjectSize() const = 0;

    // The segment that holds addr, as one number (device and segment): records
    // with the same number are reclaimed together, so a segment whose records
    // all left is freed without moving any. UINT64_MAX when addr names none.
    virtual uint64_t SegmentOf(const DiskAddr& addr) const = 0;

    // Canonical path of the device an address names; empty when unknown.
    virtual std::string DevicePath(const DiskAddr& addr) const = 0;
    virtual std::vector<std::string> DevicePaths() const = 0;
};

}  // namespace tarn::kiv::disk

#endif
