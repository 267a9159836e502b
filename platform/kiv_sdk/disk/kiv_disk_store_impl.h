#ifndef KIV_DISK_STORE_IMPL_H
#define KIV_DISK_STORE_IMPL_H

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv_aligned_buffer.h"
#include "kiv_disk_device.h"
#include "kiv_disk_format.h"
#include "kiv_disk_io.h"
#include "kiv_disk_store.h"

namespace tarn::kiv::disk {

constexpr size_t kMaxDevices = 64;

enum class SegmentState : uint8_t { Free, Open, Sealed };

// Run-time state of one segment; guarded by the store lock.
struct Segment {
    SegmentState state = SegmentState::Free;
    uint64_t epoch = 0;
    uint32_t writeBlock = 0;  // next block to hand out, from the segment start
    uint32_t pending = 0;     // appends reserved and not yet written
    uint32_t liveBlocks = 0;
    std::vector<uint64_t> live;  // one bit per block: a live record starts here

    bool IsLive(uint32_t block) const { return !live.empty() && (live[block / 64] >> (block % 64)) & 1; }
    void SetLive(uint32_t block, bool on);
};

struct DeviceState {
    std::unique_ptr<Device> device;
    uint64_t formatId = 0;
    uint64_t segmentSize = 0;
    uint32_t blocksPerSegment = 0;
    std::vector<Segment> segments;
    std::deque<uint32_t> freeSegments;  // reused oldest-freed last
    int64_t openSegment = -1;
    bool failed = false;  // a write failed: no more appends here

    uint64_t SegmentOffset(uint32_t segment) const { return kDataStart + segment * segmentSize; }
    uint32_t FirstBlock(uint32_t segment) const { return static_cast<uint32_t>(SegmentOffset(segment) / kBlockSize); }
};

// Whose write asks for room: free segments are held back so that a full
// store can still take tombstones (deletes shrink it), and compaction can
// always move the live records of a segment elsewhere.
enum class Room : uint8_t { kObject, kTombstone, kCompaction };

// One record to write, and where it went.
struct RecordWrite {
    RecordWrite(RecordType t, const RecordMeta* m, const void* d, uint64_t l, uint64_t tg)
        : type(t), meta(m), data(d), length(l), target(tg)
    {
    }
    RecordType type;
    const RecordMeta* meta;
    const void* data;
    uint64_t length;
    uint64_t target;
    uint64_t keepSequence = 0;    // non-zero: a compaction copy keeps its original's sequence
    std::optional<uint32_t> crc;  // of data, when known
    // out
    uint64_t sequence = 0;
    DiskAddr addr;
    int result = kDiskOk;
};

// A record found by a scan.
struct ScanEntry {
    RecordHeader header;
    std::string key;
    DiskAddr addr;
};

// An object record's key, as the dead-record counts know it.
struct DeadKey {
    uint32_t tenant = 0;
    uint64_t hash = 0;
};
DeadKey DeadKeyOf(uint32_t tenant, uint16_t partition, std::string_view key);

// A used segment whose record headers are being walked at open.
struct SegmentWalk {
    uint32_t segment = 0;
    uint64_t epoch = 0;
    uint32_t block = 1;       // next block to look at
    uint32_t frontier = 1;    // block after the last record found
    uint32_t readBlocks = 1;  // size of the next read
    AlignedBuffer window;
};

// Where an append goes.
struct Slot {
    DeviceState* device = nullptr;
    uint16_t deviceIndex = 0;
    uint32_t segment = 0;
    uint32_t block = 0;  // within the segment
    uint64_t epoch = 0;
    uint64_t sequence = 0;
};

// One device write of an append: the records [begin, end) of a batch, one
// after the other from slot.
struct AppendRun {
    Slot slot;
    size_t begin = 0;
    size_t end = 0;
    uint64_t blocks = 0;
};

// An append between its reservation and its write.
struct AppendPlan::State {
    std::span<AppendItem> items;
    std::vector<RecordWrite> writes;  // of the valid items, in their order
    std::vector<AppendRun> runs;
    int invalid = kDiskOk;   // first item refused before the reservation
    int reserved = kDiskOk;  // why the items after the last run got no place
};

// The metadata a record header carries.
RecordMeta MetaOf(const RecordHeader& header, const std::string& key);

class DiskStoreImpl final : public DiskStore {
public:
    DiskStoreImpl(const DiskStoreOptions& options, std::unique_ptr<IoBackend> io);
    ~DiskStoreImpl() override;

    int OpenDevices();

    int Recover(const RecoverFn& fn) override;
    bool Restored() const override { return mRestored; }
    std::string StateImage() const override;
    int SealCheckpoint(uint32_t token) override;
    int AddDevice(const std::string& path, const RecoverFn& fn, const std::function<int()>& accept) override;
    int Append(RecordMeta& meta, const void* data, uint64_t length, DiskAddr& out) override;
    int AppendBatch(std::span<AppendItem> items) override;
    void ReserveAppend(std::span<AppendItem> items, AppendPlan& plan) override;
    int WriteAppend(AppendPlan& plan) override;
    int Read(const DiskAddr& addr, uint64_t offset, uint64_t length, void* buffer, uint64_t& readLength) override;
    int ReadBatch(std::span<ReadRequest> requests) override;
    int Remove(const DiskAddr& addr, uint64_t* removedUpTo) override;
    int ReadRecordMeta(const DiskAddr& addr, RecordMeta& meta) override;
    int ReadRecord(const DiskAddr& addr, RecordMeta& meta, std::string& data) override;
    int Sync() override { return SyncAll(); }
    int Release(const DiskAddr& addr, const RecordKey& key) override;
    int RemoveTenant(uint32_t tenant) override;
    int Compact(const RelocateFn& fn, uint32_t maxSegments, double maxLiveRatio, uint64_t& reclaimed) override;
    DiskSpace Space() const override;
    std::vector<DeviceUsage> Devices() const override;
    uint64_t SkippedRecords() const override { return mSkipped.load(); }
    uint64_t MaxObjectSize() const override;
    uint64_t SegmentOf(const DiskAddr& addr) const override;
    std::string DevicePath(const DiskAddr& addr) const override;
    std::vector<std::string> DevicePaths() const override;

private:
    using Recovered = std::vector<std::pair<RecordMeta, DiskAddr>>;

    // Recovery (kiv_disk_recovery.cpp)
    // Opens (or formats) the device; token receives its checkpoint token.
    int Attach(const std::string& path, std::unique_ptr<DeviceState>& state, uint32_t& token);
    // Scans a device (ScanDevice) that appends do not use yet, and keeps the
    // sequence past what it holds.
    int ScanAttached(DeviceState& state, uint16_t index, std::vector<ScanEntry>& entries);
    // Checkpoint (kiv_disk_checkpoint.cpp). Applies an image that matches the
    // published devices; false (nothing changed) otherwise.
    bool RestoreState(std::string_view image);
    int WriteToken(DeviceState& state, uint32_t token);
    int Format(DeviceState& state);
    // Scanning (kiv_disk_scan.cpp): the records of every used segment.
    int ScanDevice(DeviceState& state, uint16_t index, std::vector<ScanEntry>& entries);
    int WalkSegments(DeviceState& state, uint16_t index, std::span<SegmentWalk> walks, std::vector<ScanEntry>& entries);
    int RecoverDamagedSegment(DeviceState& state, uint16_t index, uint32_t segment, std::vector<ScanEntry>& entries);
    // Drops the newest records whose data fails its CRC: writes that a crash
    // cut short. Not on a device whose token (tokens[device index]) is set:
    // its last close sealed it after every write had completed, so a record
    // there that fails its CRC was damaged later and stays, for a read to
    // report as corrupt. Their devices must be published.
    int VerifyTail(std::vector<ScanEntry>& entries, const std::vector<uint32_t>& tokens);
    // Keeps the newest record of every key not removed by a tombstone; marks
    // the kept records and all tombstones live. Under the store lock.
    void Resolve(std::vector<ScanEntry>& entries, Recovered& live);
    // Makes the device visible to addresses and appends. Under the store lock.
    void Publish(std::unique_ptr<DeviceState> state, uint16_t index);

    // Writing (kiv_disk_store_append.cpp). Reserve gives blocks a place in
    // an open segment, opening a free one where the room held back allows,
    // trying the healthy devices in turn. Under the store lock.
    int Reserve(uint32_t blocks, Room room, Slot& slot);
    // What the devices offer a reservation of blocks.
    struct RoomSurvey {
        uint64_t totalFree = 0;  // free segments of the healthy devices
        uint64_t totalSegments = 0;
        bool fitsSomewhere = false;  // a device's segments are larger than blocks
        bool anyHealthy = false;
    };
    RoomSurvey SurveyRoom(uint32_t blocks) const;
    // Opens a free segment of d for blocks (sealing its open one); false when
    // d has none, or when opening failed (d then takes no more writes).
    bool TakeFromFresh(DeviceState& d, uint16_t index, uint32_t blocks, Slot& slot);
    int OpenSegment(DeviceState& state, uint32_t segment);
    int ValidateAppend(const RecordMeta& meta, const void* data, uint64_t length) const;
    // Writes records in order, those sharing a segment with one device write;
    // returns the first failure (each write carries its own result).
    int WriteRecords(std::span<RecordWrite> writes, Room room);
    // The two steps of WriteRecords: places and sequences (the records that
    // get none carry the failure, which is returned), then the device writes.
    int ReserveRuns(std::span<RecordWrite> writes, Room room, std::vector<AppendRun>& runs);
    int WriteRuns(std::span<RecordWrite> writes, const std::vector<AppendRun>& runs);
    // keepSequence: as in RecordWrite. sequence receives the record's.
    int WriteRecord(RecordType type, const RecordMeta& meta, const void* data, uint64_t length, uint64_t target,
                    Room room, uint64_t keepSequence, DiskAddr& out, uint64_t& sequence);
    // Reads a write back: a loop device may complete a write it took only in
    // part (when its backing file system is full).
    int VerifyWrite(int fd, const unsigned char* written, size_t length, uint64_t offset);
    // Marks the record at addr removed after its tombstone is written.
    int RemoveRecord(const DiskAddr& addr, const RecordHeader& header, const std::string& key);
    // Clears the live mark of a record; false when it was not live. An object
    // record (key given) is counted dead until its segment is wiped. With
    // epoch, only while the segment has that epoch: a record seen live before
    // a slow step (a tombstone's write) may have moved meanwhile, and its
    // segment been wiped and reused by another record at the same block.
    bool MarkDead(DeviceState& state, uint32_t segment, uint32_t block, uint32_t blocks, const DeadKey* key,
                  const uint64_t* epoch = nullptr);
    // Dead object records per key and per tenant. Under the store lock.
    void CountDead(const DeadKey& key, int delta);
    int ReadHeader(const DiskAddr& addr, RecordHeader& header, std::string& key);
    // ReadHeader of a live object record that addr still names; NotFound otherwise.
    int ReadObjectHeader(const DiskAddr& addr, RecordHeader& header, std::string& key);
    // The sequence a record gets. Under the store lock.
    uint64_t NextSequence(const RecordWrite& write);

    // Reading
    DeviceState* DeviceAt(uint16_t index) const;
    // The segment and block within it of an address; false when outside the device.
    bool Locate(const DeviceState& state, const DiskAddr& addr, uint32_t& segment, uint32_t& block) const;
    int CheckAddress(const DiskAddr& addr, DeviceState*& state) const;

    // Compaction (kiv_disk_compaction.cpp)
    int CompactSegment(uint16_t deviceIndex, uint32_t segment, const RelocateFn& fn, AlignedBuffer& buffer,
                       uint64_t& reclaimed);
    // Moves one live record of a segment being compacted; p is its header block
    // in the segment's image.
    int RelocateRecord(DeviceState& state, uint16_t deviceIndex, uint32_t segment, uint32_t block,
                       const unsigned char* p, const std::vector<DeadKey>& wiped, const RelocateFn& fn);
    // Whether a tombstone may go with its segment: no dead record it may hide
    // is left outside the records (wiped) that go with it. Under the store lock.
    bool TombstoneCollectable(const RecordHeader& header, const std::string& key,
                              const std::vector<DeadKey>& wiped) const;
    int SyncAll() const;

    const DiskStoreOptions mOptions;
    std::unique_ptr<IoBackend> mIo;

    mutable std::mutex mLock;  // segments, free lists, sequence
    std::mutex mAdminLock;     // AddDevice
    std::mutex mCompactLock;   // one compaction at a time
    std::array<std::atomic<DeviceState*>, kMaxDevices> mDevices{};
    std::atomic<uint32_t> mDeviceCount{0};
    std::vector<std::unique_ptr<DeviceState>> mOwned;  // under mAdminLock
    uint64_t mSequence = 1;
    std::atomic<uint64_t> mSkipped{0};
    std::atomic<uint64_t> mDamagedSegments{0};
    bool mRestored = false;
    std::unordered_map<uint64_t, uint32_t> mDeadByKey;     // DeadKey::hash -> dead object records
    std::unordered_map<uint32_t, uint32_t> mDeadByTenant;  // tenant -> dead object records
    uint32_t mNextDevice = 0;
    Recovered mRecovered;
    AlignedBufferPool mScratch{4, 8u << 20};  // bounce buffers of reads and writes
};

}  // namespace tarn::kiv::disk

#endif
