// Appending records: a place in an open segment of a healthy device (free
// segments held back for tombstones and compaction), records laid out one
// after the other and written with one device write per run, sequences
// taken in order. Objects, tombstones and compaction copies all come here.

#include <algorithm>
#include <cstring>

#include "kiv_crc32c.h"
#include "kiv_disk_store_impl.h"
#include "kiv_logger.h"

namespace tarn::kiv::disk {

// Writes a one-block segment header at the segment's start and only then marks the segment open in
// memory, so a failed write leaves its in-memory state untouched. The epoch comes from the same
// counter as record sequences and is taken even when the write fails. The live bitmap gets one bit
// per block, rounded up to whole words: 1000 blocks per segment give (1000 + 63) / 64 = 16 words.
int DiskStoreImpl::OpenSegment(DeviceState& state, uint32_t segment)
{
    AlignedBuffer block(kBlockSize);
    if (block.empty()) {
        return kDiskNoMemory;
    }
    Segment& seg = state.segments[segment];
    SegmentHeader sh{};
    sh.magic = kSegmentMagic;
    sh.version = kFormatVersion;
    sh.formatId = state.formatId;
    sh.epoch = mSequence++;
    sh.segmentIndex = segment;
    SealSegmentHeader(sh);
    std::memcpy(block.data(), &sh, sizeof(sh));
    const int rc = RunIo(*mIo, state.device->Fd(), block.data(), kBlockSize, state.SegmentOffset(segment), true);
    if (rc != kDiskOk) {
        return rc;
    }
    seg.state = SegmentState::Open;
    seg.epoch = sh.epoch;
    // Block 0 holds the segment header, so records start at block 1.
    seg.writeBlock = 1;
    seg.pending = 0;
    seg.liveBlocks = 0;
    seg.live.assign((state.blocksPerSegment + 63) / 64, 0);
    return kDiskOk;
}

namespace {

// Free segments a write of room leaves to others. Objects leave two free
// segments, tombstones one: compaction always has room to move into, and
// deletes can still shrink a full store. Each also stays out of the open
// segment while fewer free segments are left than it leaves: objects once
// tombstones took the second last one (filling it would leave tombstones no
// room, so nothing could be dropped and no segment would get emptier), and
// both once compaction took the last one (the room it counted on to finish
// moving a segment; a move stopped half way leaves no free segment, and the
// store could never shrink again).
uint64_t HeldBack(Room room, uint64_t totalSegments)
{
    // The result is capped at totalSegments - 1. For objects, 10 segments give 2, 2 segments give
    // 1, and 1 segment gives 0. Compaction holds nothing back.
    const uint64_t held = room == Room::kObject ? 2 : room == Room::kTombstone ? 1 : 0;
    return std::min<uint64_t>(held, totalSegments > 0 ? totalSegments - 1 : 0);
}

// Takes blocks from d's open segment; false when it has none or they do not fit.
bool TakeFromOpen(DeviceState& d, uint16_t index, uint32_t blocks, Slot& slot)
{
    // A negative openSegment means the device has no open segment yet.
    if (d.openSegment < 0) {
        return false;
    }
    Segment& open = d.segments[d.openSegment];
    // Segment of 14 blocks with writeBlock 10: 4 blocks fit (10 + 4 = 14), 5 do not.
    if (open.writeBlock + blocks > d.blocksPerSegment) {
        return false;
    }
    slot = Slot{&d, index, static_cast<uint32_t>(d.openSegment), open.writeBlock, open.epoch, 0};
    open.writeBlock += blocks;
    return true;
}

}  // namespace

// Segments of failed devices count toward totalSegments and fitsSomewhere but add no free
// segments. Because of the header block, the test is strict: a record fits only if it is at most
// blocksPerSegment - 1 blocks.
DiskStoreImpl::RoomSurvey DiskStoreImpl::SurveyRoom(uint32_t blocks) const
{
    RoomSurvey survey;
    const uint32_t count = mDeviceCount.load();
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceState& d = *mDevices[i].load();
        survey.totalFree += d.failed ? 0 : d.freeSegments.size();
        survey.totalSegments += d.segments.size();
        survey.fitsSomewhere = survey.fitsSomewhere || blocks < d.blocksPerSegment;
        survey.anyHealthy = survey.anyHealthy || !d.failed;
    }
    return survey;
}

// Takes the front free segment but pops it only after its header is written. A failed open leaves
// the segment listed as free and marks the whole device failed. The old open segment is sealed in
// memory only, and any blocks it had left go unused.
bool DiskStoreImpl::TakeFromFresh(DeviceState& d, uint16_t index, uint32_t blocks, Slot& slot)
{
    if (d.freeSegments.empty()) {
        return false;
    }
    const uint32_t fresh = d.freeSegments.front();
    const int rc = OpenSegment(d, fresh);
    if (rc != kDiskOk) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Open segment failed, device stops taking writes, path:"
                                       << d.device->Path() << ", segment:" << fresh << ".");
        d.failed = true;
        return false;
    }
    d.freeSegments.pop_front();
    if (d.openSegment >= 0) {
        d.segments[d.openSegment].state = SegmentState::Sealed;
    }
    d.openSegment = fresh;
    Segment& open = d.segments[fresh];
    slot = Slot{&d, index, fresh, open.writeBlock, open.epoch, 0};
    open.writeBlock += blocks;
    return true;
}

// Runs under mLock, which its callers hold. Open segments may be filled while the free count
// equals the amount held back, but a fresh one is opened only while the free count exceeds it. For
// an object with 2 segments held back: 3 free allows both, 2 free allows only the open segment,
// and 1 free allows neither, giving NoSpace.
int DiskStoreImpl::Reserve(uint32_t blocks, Room room, Slot& slot)
{
    const uint32_t count = mDeviceCount.load();
    const RoomSurvey survey = SurveyRoom(blocks);
    if (!survey.fitsSomewhere) {
        return count == 0 ? kDiskNoSpace : kDiskTooLarge;
    }
    const uint64_t reserve = HeldBack(room, survey.totalSegments);
    const bool openUsable = survey.totalFree >= reserve;
    const bool freshUsable = survey.totalFree > reserve;
    // Round robin over the devices, each tried at most once per call, resuming after the device
    // that took the last reservation attempt.
    for (uint32_t tries = 0; tries < count; ++tries) {
        const uint32_t index = mNextDevice++ % count;
        DeviceState& d = *mDevices[index].load();
        if (d.failed || blocks >= d.blocksPerSegment) {
            continue;
        }
        const auto deviceIndex = static_cast<uint16_t>(index);
        if ((openUsable && TakeFromOpen(d, deviceIndex, blocks, slot)) ||
            (freshUsable && TakeFromFresh(d, deviceIndex, blocks, slot))) {
            return kDiskOk;
        }
    }
    // NoSpace while some device is healthy. IoError once every device has failed.
    return survey.anyHealthy ? kDiskNoSpace : kDiskIoError;
}

// Single-record form of WriteRecords. out and sequence are set only on success.
int DiskStoreImpl::WriteRecord(RecordType type, const RecordMeta& meta, const void* data, uint64_t length,
                               uint64_t target, Room room, uint64_t keepSequence, DiskAddr& out, uint64_t& sequence)
{
    RecordWrite write(type, &meta, data, length, target);
    write.keepSequence = keepSequence;
    const int rc = WriteRecords(std::span<RecordWrite>(&write, 1), room);
    if (rc == kDiskOk) {
        out = write.addr;
        sequence = write.sequence;
    }
    return rc;
}

namespace {

// Lays one record out at p: header block (with the data when it fits), data
// blocks, zero padding.
void LayOut(unsigned char* p, const RecordWrite& w, uint64_t formatId, uint64_t epoch, uint32_t blocks)
{
    // A record is inline exactly when it takes one block. The header is copied before the key and
    // data and sealed last, once every byte of the header block is in place.
    const RecordMeta& meta = *w.meta;
    const size_t keyLength = meta.key.size();
    const bool isInline = blocks == 1;
    RecordHeader h{};
    h.magic = kRecordMagic;
    h.type = w.type;
    h.flags = isInline ? kRecordInline : 0;
    h.keyLength = static_cast<uint16_t>(keyLength);
    h.tenant = meta.tenant;
    h.partition = meta.partition;
    h.formatId = formatId;
    h.epoch = epoch;
    h.sequence = w.sequence;
    h.putTime = meta.putTime;
    h.length = w.length;
    h.target = w.target;
    // The data CRC was computed by ReserveRuns before the store lock was taken.
    h.dataCrc = w.addr.crc;
    std::memcpy(p, &h, sizeof(h));
    std::memcpy(p + sizeof(h), meta.key.data(), keyLength);
    const size_t headerBytes = sizeof(h) + keyLength;
    if (isInline) {
        if (w.length > 0) {
            std::memcpy(p + headerBytes, w.data, w.length);
        }
        std::memset(p + headerBytes + w.length, 0, kBlockSize - headerBytes - w.length);
    } else {
        std::memset(p + headerBytes, 0, kBlockSize - headerBytes);
        std::memcpy(p + kBlockSize, w.data, w.length);
        // Non-inline data starts at the second block. Were the block size 4096, a 5000-byte object
        // taking 3 blocks would get 2 * 4096 - 5000 = 3192 bytes of zero tail.
        const uint64_t tail = static_cast<uint64_t>(blocks - 1) * kBlockSize - w.length;
        std::memset(p + kBlockSize + w.length, 0, tail);
    }
    SealRecordHeader(p);
}

// Records written with one device write at most.
constexpr uint64_t kMaxRunBytes = 8ull << 20;

}  // namespace

// Places are reserved under the lock and device writes happen outside it. Runs reserved before a
// reservation failure are still written. A write failure is reported ahead of the reservation
// failure.
int DiskStoreImpl::WriteRecords(std::span<RecordWrite> writes, Room room)
{
    std::vector<AppendRun> runs;
    const int reserved = ReserveRuns(writes, room, runs);
    const int written = WriteRuns(writes, runs);
    return written != kDiskOk ? written : reserved;
}

int DiskStoreImpl::ReserveRuns(std::span<RecordWrite> writes, Room room, std::vector<AppendRun>& runs)
{
    for (auto& w : writes) {
        w.addr = DiskAddr{};
        w.addr.crc = w.crc ? *w.crc : Crc32c(w.data, w.length);
        w.addr.length = static_cast<uint32_t>(w.length);
        w.addr.flags = FitsInline(w.meta->key.size(), w.length) ? kRecordInline : 0;
        // Busy marks a record that has not been written yet. Records left without a place are
        // overwritten with the reservation error.
        w.result = kDiskBusy;  // not written yet
    }
    size_t next = 0;
    // The lock is held for the whole loop, so the batch's sequences are consecutive and its runs
    // are placed in order.
    std::lock_guard<std::mutex> guard(mLock);
    while (next < writes.size()) {
        // As many records as fit one after the other in one open segment.
        AppendRun run;
        run.begin = next;
        const auto blocks = static_cast<uint32_t>(RecordBlocks(writes[next].meta->key.size(), writes[next].length));
        // Only the first record of a run goes through Reserve and its room check. Later records
        // extend the same open segment directly through writeBlock.
        const int rc = Reserve(blocks, room, run.slot);
        if (rc != kDiskOk) {
            for (size_t i = next; i < writes.size(); ++i) {
                writes[i].result = rc;
            }
            return rc;
        }
        Segment& seg = run.slot.device->segments[run.slot.segment];
        writes[next].sequence = NextSequence(writes[next]);
        run.blocks = blocks;
        for (run.end = next + 1; run.end < writes.size(); ++run.end) {
            const uint64_t more = RecordBlocks(writes[run.end].meta->key.size(), writes[run.end].length);
            if (seg.writeBlock + more > run.slot.device->blocksPerSegment ||
                (run.blocks + more) * kBlockSize > kMaxRunBytes) {
                break;
            }
            seg.writeBlock += static_cast<uint32_t>(more);
            writes[run.end].sequence = NextSequence(writes[run.end]);
            run.blocks += more;
        }
        // Counts each run once while it is reserved but not yet written. WriteRuns decrements the
        // count after the write.
        ++seg.pending;
        runs.push_back(run);
        next = run.end;
    }
    return kDiskOk;
}

// Every run is attempted even after an earlier one fails, and the first failure is returned.
// Reserved blocks stay used whether or not the write succeeds.
int DiskStoreImpl::WriteRuns(std::span<RecordWrite> writes, const std::vector<AppendRun>& runs)
{
    int first = kDiskOk;
    for (const AppendRun& run : runs) {
        const Slot& slot = run.slot;
        AlignedBuffer buffer = mScratch.Take(run.blocks * kBlockSize);
        const uint64_t offset = slot.device->SegmentOffset(slot.segment) +
                                static_cast<uint64_t>(slot.block) * kBlockSize;
        int rc = kDiskOk;
        if (buffer.empty()) {
            rc = kDiskNoMemory;
        } else {
            uint64_t at = 0;
            for (size_t i = run.begin; i < run.end; ++i) {
                const auto blocks = static_cast<uint32_t>(RecordBlocks(writes[i].meta->key.size(), writes[i].length));
                // Records are laid out back to back in the same order and with the same block
                // counts that ReserveRuns used, so each lands on its reserved block.
                LayOut(buffer.data() + at * kBlockSize, writes[i], slot.device->formatId, slot.epoch, blocks);
                at += blocks;
            }
            const int fd = slot.device->device->Fd();
            rc = RunIo(*mIo, fd, buffer.data(), run.blocks * kBlockSize, offset, true);
            if (rc == kDiskOk && mOptions.verifyLoopWrites && slot.device->device->Loop()) {
                rc = VerifyWrite(fd, buffer.data(), run.blocks * kBlockSize, offset);
            }
        }
        mScratch.Give(std::move(buffer));

        std::lock_guard<std::mutex> guard(mLock);
        Segment& seg = slot.device->segments[slot.segment];
        --seg.pending;
        // Running out of memory is local to this process, so it does not fail the device. Any
        // other write or verify error stops further appends to this device.
        if (rc != kDiskOk && rc != kDiskNoMemory && !slot.device->failed) {
            KIV_SVC_LOG(KIV_LOG_ERROR,
                        "Write failed, device stops taking writes, path:" << slot.device->device->Path() << ".");
            slot.device->failed = true;
        }
        uint32_t block = slot.block;
        for (size_t i = run.begin; i < run.end; ++i) {
            RecordWrite& w = writes[i];
            const auto blocks = static_cast<uint32_t>(RecordBlocks(w.meta->key.size(), w.length));
            w.result = rc;
            if (rc == kDiskOk) {
                // The live bit goes on the header block only, while liveBlocks counts every block.
                // With slot.block 1 and records of 1 and 3 blocks, bits 1 and 2 are set and
                // liveBlocks grows by 4.
                seg.SetLive(block, true);
                seg.liveBlocks += blocks;
                // The address holds the block from the start of the device, not from the segment.
                w.addr.block = slot.device->FirstBlock(slot.segment) + block;
                w.addr.device = slot.deviceIndex;
                w.addr.valid = 1;
            }
            block += blocks;
        }
        first = first == kDiskOk ? rc : first;
    }
    return first;
}

uint64_t DiskStoreImpl::NextSequence(const RecordWrite& write)
{
    // A compaction copy reuses its original sequence without advancing the counter.
    if (write.keepSequence != 0) {
        return write.keepSequence;
    }
    return mSequence++;
}

// Reads the range back into a second pool buffer and compares it byte for byte. A mismatch returns
// IoError, which makes WriteRuns fail the device.
int DiskStoreImpl::VerifyWrite(int fd, const unsigned char* written, size_t length, uint64_t offset)
{
    AlignedBuffer check = mScratch.Take(length);
    if (check.empty()) {
        return kDiskNoMemory;
    }
    int rc = RunIo(*mIo, fd, check.data(), length, offset, false);
    if (rc == kDiskOk && std::memcmp(check.data(), written, length) != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Write was acknowledged but not stored, offset:" << offset << ".");
        rc = kDiskIoError;
    }
    mScratch.Give(std::move(check));
    return rc;
}

int DiskStoreImpl::ValidateAppend(const RecordMeta& meta, const void* data, uint64_t length) const
{
    // The key must be non-empty and at most kDiskMaxKeyLength. Null data is accepted only with
    // zero length.
    if (meta.key.empty() || meta.key.size() > kDiskMaxKeyLength || (data == nullptr && length > 0)) {
        return kDiskInvalidArgument;
    }
    return length > MaxObjectSize() ? kDiskTooLarge : kDiskOk;
}

int DiskStoreImpl::Append(RecordMeta& meta, const void* data, uint64_t length, DiskAddr& out)
{
    const int rc = ValidateAppend(meta, data, length);
    if (rc != kDiskOk) {
        return rc;
    }
    meta.length = length;
    // The new sequence is written straight into meta.sequence, and the address into out.
    return WriteRecord(kRecordObject, meta, data, length, 0, Room::kObject, 0, out, meta.sequence);
}

// Reservation and write run back to back with the same plan.
int DiskStoreImpl::AppendBatch(std::span<AppendItem> items)
{
    AppendPlan plan;
    ReserveAppend(items, plan);
    return WriteAppend(plan);
}

// Each RecordWrite points at its item's meta, so items must stay alive and in place until
// WriteAppend. Invalid items get no write and keep their own result, and only the first refusal is
// kept in state.invalid.
void DiskStoreImpl::ReserveAppend(std::span<AppendItem> items, AppendPlan& plan)
{
    plan.state = std::make_unique<AppendPlan::State>();
    AppendPlan::State& state = *plan.state;
    state.items = items;
    state.writes.reserve(items.size());
    for (auto& item : items) {
        item.result = ValidateAppend(item.meta, item.data, item.length);
        item.addr = DiskAddr{};
        if (item.result != kDiskOk) {
            state.invalid = state.invalid == kDiskOk ? item.result : state.invalid;
            continue;
        }
        item.meta.length = item.length;
        state.writes.emplace_back(kRecordObject, &item.meta, item.data, item.length, 0);
        // A CRC known in advance lets ReserveRuns skip computing it.
        state.writes.back().crc = item.crc;
    }
    state.reserved = ReserveRuns(state.writes, Room::kObject, state.runs);
}

int DiskStoreImpl::WriteAppend(AppendPlan& plan)
{
    AppendPlan::State& state = *plan.state;
    const int written = WriteRuns(state.writes, state.runs);
    size_t w = 0;
    // writes holds only the valid items, in item order, so w advances only past items that were
    // accepted.
    for (auto& item : state.items) {
        if (item.result != kDiskOk) {
            continue;
        }
        item.result = state.writes[w].result;
        if (item.result == kDiskOk) {
            item.addr = state.writes[w].addr;
            item.meta.sequence = state.writes[w].sequence;
        }
        ++w;
    }
    // Precedence is write failure, then reservation failure, then the first invalid item. So a
    // batch whose first item is invalid returns that error even though the other items hold
    // addresses.
    const int rc = written != kDiskOk ? written : state.reserved;
    return rc != kDiskOk ? rc : state.invalid;
}

// Defined here, where AppendPlan::State is complete, because destroying the unique_ptr that owns
// it needs the full type.
AppendPlan::AppendPlan() = default;
AppendPlan::~AppendPlan() = default;

}  // namespace tarn::kiv::disk
