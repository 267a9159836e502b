// The store's front: opening, addresses, reads (one and batched), removals
// and their tombstones, dead-record counts, and the space and devices it
// reports. Appends are in kiv_disk_store_append.cpp.

#include "kiv_disk_store.h"

#include <algorithm>
#include <cstring>

#include "kiv_crc32c.h"
#include "kiv_disk_store_impl.h"

namespace tarn::kiv::disk {

const char* DiskResultText(int result)
{
    switch (result) {
        case kDiskOk:
            return "ok";
        case kDiskNoSpace:
            return "no space";
        case kDiskBusy:
            return "busy";
        case kDiskInvalidArgument:
            return "invalid argument";
        case kDiskNotFound:
            return "not found";
        case kDiskIoError:
            return "I/O error";
        case kDiskCorrupt:
            return "corrupt record";
        case kDiskDeviceInUse:
            return "device in use";
        case kDiskDuplicateDevice:
            return "device already in the store";
        case kDiskForeignDevice:
            return "device holds foreign data";
        case kDiskTooSmall:
            return "device too small";
        case kDiskTooLarge:
            return "object larger than a segment";
        case kDiskNoMemory:
            return "out of memory";
        case kDiskUnsupported:
            return "io_uring unavailable";
        default:
            return "unknown";
    }
}

// Matching is exact and case-sensitive; on false, engine keeps whatever value it held.
bool ParseIoEngine(const std::string& text, IoEngine& engine)
{
    if (text == "sync") {
        engine = IoEngine::Sync;
        return true;
    }
    if (text == "io_uring") {
        engine = IoEngine::IoUring;
        return true;
    }
    return false;
}

// The key comes in separately because the header holds only its length; the key bytes follow the
// header in the record's block.
RecordMeta MetaOf(const RecordHeader& header, const std::string& key)
{
    RecordMeta meta;
    meta.tenant = header.tenant;
    meta.partition = header.partition;
    meta.key = key;
    meta.length = header.length;
    meta.putTime = header.putTime;
    meta.sequence = header.sequence;
    return meta;
}

// Each word of live holds 64 blocks: block 70 is bit 6 of word 1.
void Segment::SetLive(uint32_t block, bool on)
{
    const uint64_t bit = 1ull << (block % 64);
    if (on) {
        live[block / 64] |= bit;
    } else {
        live[block / 64] &= ~bit;
    }
}

// On any failure, error is set and nothing is returned. When OpenDevices fails, the half-built
// store is destroyed here, which runs its destructor.
std::unique_ptr<DiskStore> DiskStore::Open(const DiskStoreOptions& options, int& error)
{
    // The segment size must be a whole number of blocks between 1 MiB and 1 GiB, and the device
    // count must not exceed kMaxDevices.
    if (options.segmentSize % kBlockSize != 0 || options.segmentSize < (1u << 20) || options.segmentSize > (1u << 30) ||
        options.devicePaths.size() > kMaxDevices) {
        error = kDiskInvalidArgument;
        return nullptr;
    }
    auto io = IoBackend::Create(options.engine, options.readThreads, options.readWindow, error);
    if (io == nullptr) {
        return nullptr;
    }
    auto store = std::make_unique<DiskStoreImpl>(options, std::move(io));
    error = store->OpenDevices();
    if (error != kDiskOk) {
        return nullptr;
    }
    return store;
}

DiskStoreImpl::DiskStoreImpl(const DiskStoreOptions& options, std::unique_ptr<IoBackend> io)
    : mOptions(options), mIo(std::move(io))
{
}

// The SyncAll result is dropped, since a destructor cannot report it.
DiskStoreImpl::~DiskStoreImpl()
{
    SyncAll();
    mIo.reset();  // joins the read threads before the devices close
}

// Every device is synced even after one fails; the first failure in index order wins. For example,
// ok, IoError, ok gives IoError.
int DiskStoreImpl::SyncAll() const
{
    int rc = kDiskOk;
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        const int one = mDevices[i].load()->device->Sync();
        rc = rc == kDiskOk ? one : rc;
    }
    return rc;
}

// The count and the slot are atomics read without mLock; an index at or past the count gives null.
DeviceState* DiskStoreImpl::DeviceAt(uint16_t index) const
{
    return index < mDeviceCount.load() ? mDevices[index].load() : nullptr;
}

// Addresses are absolute device blocks; the data area starts at kDataStart. With blocksPerSegment
// 1024, a block 1030 past the first data block is segment 1, block 6. Relative block 0 of a
// segment never holds a record, so it is rejected, as is any segment past the device's row.
bool DiskStoreImpl::Locate(const DeviceState& state, const DiskAddr& addr, uint32_t& segment, uint32_t& block) const
{
    const uint64_t first = kDataStart / kBlockSize;
    if (addr.block < first) {
        return false;
    }
    const uint64_t rel = addr.block - first;
    segment = static_cast<uint32_t>(rel / state.blocksPerSegment);
    block = static_cast<uint32_t>(rel % state.blocksPerSegment);
    return segment < state.segments.size() && block > 0;
}

// Checks an address without any I/O, and state is set even when the check fails. An inline record
// is one block, with length at most a block. Otherwise the record is the header block plus
// BlocksFor(length) data blocks. A record with 3 data blocks at relative block 1021 of a
// 1024-block segment needs blocks up to 1025, past 1024, so it is NotFound.
int DiskStoreImpl::CheckAddress(const DiskAddr& addr, DeviceState*& state) const
{
    state = DeviceAt(addr.device);
    uint32_t segment = 0;
    uint32_t block = 0;
    if (addr.valid != 1 || state == nullptr || !Locate(*state, addr, segment, block)) {
        return kDiskNotFound;
    }
    const bool isInline = (addr.flags & kRecordInline) != 0;
    const uint64_t blocks = isInline ? 1 : 1 + BlocksFor(addr.length);
    if ((isInline && addr.length > kBlockSize) || block + blocks > state->blocksPerSegment) {
        return kDiskNotFound;
    }
    return kDiskOk;
}

// Reads only the header block. For an inline record the data lies in that block, so its CRC is
// checked too; a non-inline record's data is neither read nor checked here.
int DiskStoreImpl::ReadHeader(const DiskAddr& addr, RecordHeader& header, std::string& key)
{
    DeviceState* state = nullptr;
    int rc = CheckAddress(addr, state);
    if (rc != kDiskOk) {
        return rc;
    }
    AlignedBuffer block(kBlockSize, false);
    if (block.empty()) {
        return kDiskNoMemory;
    }
    rc = RunIo(*mIo, state->device->Fd(), block.data(), kBlockSize, static_cast<uint64_t>(addr.block) * kBlockSize,
               false);
    if (rc != kDiskOk) {
        return rc;
    }
    // A header of another formatId is a record from an earlier format of the device, not this
    // store's.
    if (!ParseRecordHeader(block.data(), header) || header.formatId != state->formatId) {
        return kDiskCorrupt;
    }
    key.assign(reinterpret_cast<const char*>(block.data() + sizeof(RecordHeader)), header.keyLength);
    if ((header.flags & kRecordInline) != 0) {
        const unsigned char* data = block.data() + sizeof(RecordHeader) + header.keyLength;
        if (Crc32c(data, header.length) != header.dataCrc) {
            return kDiskCorrupt;
        }
    }
    return kDiskOk;
}

namespace {

// One read of a record's bytes: straight into the caller's buffer when it is
// aligned and takes whole blocks, through a bounce buffer otherwise.
struct PendingRead {
    // Null bounce means the device reads straight into request->buffer.
    ReadRequest* request = nullptr;
    unsigned char* bounce = nullptr;
};

// Direct I/O needs a block-aligned buffer and whole blocks. The data must start at object byte 0,
// and the caller's buffer must hold the whole object, which must be a block multiple so the read
// does not overrun it. An aligned 8192-byte request for an 8192-byte object reads direct; asking
// for 8000 bytes goes through a bounce buffer.
bool ReadsDirect(const ReadRequest& r)
{
    return (r.addr.flags & kRecordInline) == 0 && r.offset == 0 && r.length >= r.addr.length &&
           r.addr.length % kBlockSize == 0 && reinterpret_cast<uintptr_t>(r.buffer) % kBlockSize == 0;
}

// Checks the bytes read against the address and copies the wanted part out.
int FinishRead(const PendingRead& pending, int ioResult)
{
    ReadRequest& r = *pending.request;
    // Cleared first, so every failure reports zero bytes.
    r.readLength = 0;
    if (ioResult != kDiskOk) {
        return ioResult;
    }
    const unsigned char* data = pending.bounce != nullptr ? pending.bounce : static_cast<unsigned char*>(r.buffer);
    // Inline records never read direct, so their header block is in bounce. The header is checked
    // against the address again because the block may now hold another record.
    if ((r.addr.flags & kRecordInline) != 0) {
        RecordHeader h;
        if (!ParseRecordHeader(pending.bounce, h) || h.type != kRecordObject || h.length != r.addr.length ||
            h.dataCrc != r.addr.crc) {
            return kDiskCorrupt;
        }
        data = pending.bounce + sizeof(RecordHeader) + h.keyLength;
    }
    // The CRC covers the whole object even when only part of it is wanted.
    if (Crc32c(data, r.addr.length) != r.addr.crc) {
        return kDiskCorrupt;
    }
    // For an object of 10000 bytes, offset 9000 and length 4096, this gives 1000; an offset equal
    // to the object's length gives 0.
    const uint64_t wanted = std::min<uint64_t>(r.length, r.addr.length - r.offset);
    if (pending.bounce != nullptr && wanted > 0) {
        std::memcpy(r.buffer, data + r.offset, wanted);
    }
    r.readLength = wanted;
    return kDiskOk;
}

}  // namespace

// A batch of one; the batch's own result only says whether it ran, so the request's result is
// returned.
int DiskStoreImpl::Read(const DiskAddr& addr, uint64_t offset, uint64_t length, void* buffer, uint64_t& readLength)
{
    ReadRequest request;
    request.addr = addr;
    request.offset = offset;
    request.length = length;
    request.buffer = buffer;
    const int rc = ReadBatch(std::span<ReadRequest>(&request, 1));
    readLength = request.readLength;
    return rc != kDiskOk ? rc : request.result;
}

// Splits the requests into windows, checks each request, and packs every bounce region of a window
// into one pooled scratch buffer. The reads then run together. Requests that fail their checks
// take no slot in the window. The return value is always kDiskOk; each request carries its own
// result.
int DiskStoreImpl::ReadBatch(std::span<ReadRequest> requests)
{
    // A readWindow of 0 is treated as 1.
    const size_t window = std::max<uint32_t>(mOptions.readWindow, 1);
    std::vector<PendingRead> pending;
    std::vector<IoOp> ops;
    // Offsets rather than pointers, because the bounce buffer is allocated only once the window's
    // total is known.
    std::vector<size_t> bounceAt;  // per pending read: offset in the bounce buffer, or kDirect
    constexpr size_t kDirect = SIZE_MAX;
    size_t next = 0;
    while (next < requests.size()) {
        // One window: at most readWindow reads and readWindowBytes bytes.
        pending.clear();
        ops.clear();
        bounceAt.clear();
        uint64_t windowBytes = 0;
        uint64_t bounceBytes = 0;
        for (; next < requests.size() && pending.size() < window; ++next) {
            ReadRequest& r = requests[next];
            DeviceState* state = nullptr;
            r.readLength = 0;
            r.result = CheckAddress(r.addr, state);
            if (r.result == kDiskOk && (r.buffer == nullptr || r.offset > r.addr.length)) {
                r.result = kDiskInvalidArgument;
            }
            if (r.result != kDiskOk) {
                continue;
            }
            const bool isInline = (r.addr.flags & kRecordInline) != 0;
            IoOp op;
            op.fd = state->device->Fd();
            // An inline read takes the header block; other reads skip the header and take only the
            // data blocks.
            op.offset = static_cast<uint64_t>(isInline ? r.addr.block : r.addr.block + 1) * kBlockSize;
            op.length = isInline ? kBlockSize : BlocksFor(r.addr.length) * kBlockSize;
            // The first read of a window is always admitted, so one read larger than
            // readWindowBytes still runs alone. On break, next stays put, so that request is
            // checked again at the head of the next window.
            if (!pending.empty() && windowBytes + op.length > mOptions.readWindowBytes) {
                break;
            }
            windowBytes += op.length;
            if (ReadsDirect(r)) {
                op.buffer = r.buffer;
                bounceAt.push_back(kDirect);
            } else {
                bounceAt.push_back(bounceBytes);
                bounceBytes += op.length;
            }
            pending.push_back(PendingRead{&r, nullptr});
            ops.push_back(op);
        }
        AlignedBuffer bounce = bounceBytes > 0 ? mScratch.Take(bounceBytes) : AlignedBuffer();
        if (bounceBytes > 0 && bounce.empty()) {
            // A failed allocation fails every read of the window, direct ones too; the loop then
            // moves on to the next window.
            for (auto& p : pending) {
                p.request->result = kDiskNoMemory;
            }
            continue;
        }
        for (size_t i = 0; i < pending.size(); ++i) {
            if (bounceAt[i] != kDirect) {
                pending[i].bounce = bounce.data() + bounceAt[i];
                ops[i].buffer = pending[i].bounce;
            }
        }
        // The completion callback checks and copies each read. The bounce buffer goes back to the
        // pool only after RunMany has returned.
        mIo->RunMany(ops, [&](size_t i) { pending[i].request->result = FinishRead(pending[i], ops[i].result); });
        mScratch.Give(std::move(bounce));
    }
    return kDiskOk;
}

// Confirms from the header that the address still names an object record. removedUpTo is set
// before the tombstone is written, so it is filled even when that write fails.
int DiskStoreImpl::Remove(const DiskAddr& addr, uint64_t* removedUpTo)
{
    RecordHeader header;
    std::string key;
    const int rc = ReadObjectHeader(addr, header, key);
    if (rc != kDiskOk) {
        return rc;
    }
    if (removedUpTo != nullptr) {
        *removedUpTo = header.sequence;
    }
    return RemoveRecord(addr, header, key);
}

int DiskStoreImpl::ReadRecordMeta(const DiskAddr& addr, RecordMeta& meta)
{
    RecordHeader header;
    std::string key;
    const int rc = ReadObjectHeader(addr, header, key);
    if (rc == kDiskOk) {
        // meta is left untouched on failure.
        meta = MetaOf(header, key);
    }
    return rc;
}

namespace {

// Checks a whole object record read from addr (header block first) and
// copies its meta and bytes out. A header that does not match the address is
// another record now, as ReadObjectHeader judges it.
int ParseObjectRecord(const unsigned char* record, uint64_t formatId, const DiskAddr& addr, RecordMeta& meta,
                      std::string& data)
{
    // A mismatch means the address names another record now, so the result is NotFound rather than
    // Corrupt.
    RecordHeader header;
    if (!ParseRecordHeader(record, header) || header.formatId != formatId || header.type != kRecordObject ||
        header.length != addr.length || header.dataCrc != addr.crc) {
        return kDiskNotFound;
    }
    const unsigned char* key = record + sizeof(RecordHeader);
    // Non-inline data starts at the record's second block.
    const unsigned char* bytes = (addr.flags & kRecordInline) != 0 ? key + header.keyLength : record + kBlockSize;
    // Key and data of an inline record must both fit in the header block, or the CRC would read
    // past it.
    if ((addr.flags & kRecordInline) != 0 && sizeof(RecordHeader) + header.keyLength + addr.length > kBlockSize) {
        return kDiskNotFound;
    }
    if (Crc32c(bytes, addr.length) != addr.crc) {
        return kDiskCorrupt;
    }
    meta = MetaOf(header, std::string(reinterpret_cast<const char*>(key), header.keyLength));
    data.assign(reinterpret_cast<const char*>(bytes), addr.length);
    return kDiskOk;
}

}  // namespace

// Reads the header and data blocks in one device read. The scratch buffer returns to the pool on
// every path after Take succeeds.
int DiskStoreImpl::ReadRecord(const DiskAddr& addr, RecordMeta& meta, std::string& data)
{
    DeviceState* state = nullptr;
    int rc = CheckAddress(addr, state);
    if (rc != kDiskOk) {
        return rc;
    }
    const uint64_t blocks = (addr.flags & kRecordInline) != 0 ? 1 : 1 + BlocksFor(addr.length);
    AlignedBuffer record = mScratch.Take(blocks * kBlockSize);
    if (record.empty()) {
        return kDiskNoMemory;
    }
    rc = RunIo(*mIo, state->device->Fd(), record.data(), blocks * kBlockSize,
               static_cast<uint64_t>(addr.block) * kBlockSize, false);
    if (rc == kDiskOk) {
        rc = ParseObjectRecord(record.data(), state->formatId, addr, meta, data);
    }
    mScratch.Give(std::move(record));
    return rc;
}

int DiskStoreImpl::ReadObjectHeader(const DiskAddr& addr, RecordHeader& header, std::string& key)
{
    const int rc = ReadHeader(addr, header, key);
    if (rc != kDiskOk) {
        // A header block failing its checks is taken as overwritten by another record, hence
        // NotFound rather than Corrupt.
        return rc == kDiskCorrupt ? kDiskNotFound : rc;
    }
    if (header.type != kRecordObject || header.length != addr.length || header.dataCrc != addr.crc) {
        return kDiskNotFound;  // the address no longer names this record
    }
    return kDiskOk;
}

// The caller has already checked the address, so state is not null and Locate's result is not
// rechecked. Liveness and the segment's epoch are sampled under mLock, then the tombstone is
// written without it. If the segment's epoch changes in between, MarkDead leaves the block alone,
// and the count of dead records is not raised.
int DiskStoreImpl::RemoveRecord(const DiskAddr& addr, const RecordHeader& header, const std::string& key)
{
    DeviceState* state = DeviceAt(addr.device);
    uint32_t segment = 0;
    uint32_t block = 0;
    Locate(*state, addr, segment, block);
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!state->segments[segment].IsLive(block)) {
            return kDiskNotFound;
        }
        epoch = state->segments[segment].epoch;
    }
    const RecordMeta meta = MetaOf(header, key);
    DiskAddr tombstone;
    uint64_t sequence = 0;
    // Removals may take the reserved segment: a full store must still shrink.
    const int rc = WriteRecord(kRecordTombstone, meta, nullptr, 0, header.sequence, Room::kTombstone, 0, tombstone,
                               sequence);
    if (rc != kDiskOk) {
        return rc;
    }
    const DeadKey dead = DeadKeyOf(header.tenant, header.partition, key);
    // The block count comes from the header's key and data lengths, not from the address.
    MarkDead(*state, segment, block, static_cast<uint32_t>(RecordBlocks(header.keyLength, header.length)), &dead,
             &epoch);
    return kDiskOk;
}

// Mixes tenant and partition into the key's hash, so the same key under another tenant or
// partition gives a different value. Different keys can still share a hash; their counts then
// merge.
DeadKey DeadKeyOf(uint32_t tenant, uint16_t partition, std::string_view key)
{
    uint64_t hash = std::hash<std::string_view>{}(key);
    hash ^= (static_cast<uint64_t>(tenant) << 16 | partition) * 0x9E37'79B9'7F4A'7C15ull;
    return DeadKey{tenant, hash};
}

// Runs under mLock (from MarkDead). Both maps keep only positive counts: a count of 1 with delta
// −1 is erased, and 3 becomes 2. A decrement of an absent id creates the entry and erases it
// again.
void DiskStoreImpl::CountDead(const DeadKey& key, int delta)
{
    auto apply = [delta](auto& counts, auto id) {
        auto it = counts.try_emplace(id, 0).first;
        if (delta < 0 && it->second <= static_cast<uint32_t>(-delta)) {
            counts.erase(it);
        } else {
            it->second += delta;
        }
    };
    apply(mDeadByKey, key.hash);
    apply(mDeadByTenant, key.tenant);
}

// Returns false when the block is already dead, or when an epoch is given and the segment's epoch
// differs. liveBlocks is clamped at zero rather than wrapping.
bool DiskStoreImpl::MarkDead(DeviceState& state, uint32_t segment, uint32_t block, uint32_t blocks, const DeadKey* key,
                             const uint64_t* epoch)
{
    std::lock_guard<std::mutex> guard(mLock);
    Segment& seg = state.segments[segment];
    if (!seg.IsLive(block) || (epoch != nullptr && seg.epoch != *epoch)) {
        return false;
    }
    seg.SetLive(block, false);
    seg.liveBlocks -= std::min(blocks, seg.liveBlocks);
    if (key != nullptr) {
        CountDead(*key, 1);
    }
    return true;
}

// No header is read and no tombstone is written: the block count comes from the address, and the
// key comes from the caller. MarkDead gets no epoch here.
int DiskStoreImpl::Release(const DiskAddr& addr, const RecordKey& key)
{
    DeviceState* state = nullptr;
    const int rc = CheckAddress(addr, state);
    if (rc != kDiskOk) {
        return rc;
    }
    uint32_t segment = 0;
    uint32_t block = 0;
    Locate(*state, addr, segment, block);
    const uint64_t blocks = (addr.flags & kRecordInline) != 0 ? 1 : 1 + BlocksFor(addr.length);
    const DeadKey dead = DeadKeyOf(key.tenant, key.partition, key.key);
    return MarkDead(*state, segment, block, static_cast<uint32_t>(blocks), &dead) ? kDiskOk : kDiskNotFound;
}

int DiskStoreImpl::RemoveTenant(uint32_t tenant)
{
    uint64_t upTo = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // The tombstone covers every sequence below mSequence, read under mLock.
        upTo = mSequence - 1;
    }
    RecordMeta meta;
    meta.tenant = tenant;
    DiskAddr tombstone;
    uint64_t sequence = 0;
    return WriteRecord(kRecordTenantTombstone, meta, nullptr, 0, upTo, Room::kTombstone, 0, tombstone, sequence);
}

// used counts every segment that is not on a free list. free skips failed devices, which take no
// appends, while capacity, used and live still count them.
DiskSpace DiskStoreImpl::Space() const
{
    DiskSpace space;
    std::lock_guard<std::mutex> guard(mLock);
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        const DeviceState& d = *mDevices[i].load();
        space.capacity += d.segments.size() * d.segmentSize;
        const uint64_t freeBytes = d.freeSegments.size() * d.segmentSize;
        space.used += d.segments.size() * d.segmentSize - freeBytes;
        space.free += d.failed ? 0 : freeBytes;
        for (const auto& seg : d.segments) {
            space.live += static_cast<uint64_t>(seg.liveBlocks) * kBlockSize;
        }
    }
    return space;
}

// Per-device figures are computed as in Space, under mLock.
std::vector<DeviceUsage> DiskStoreImpl::Devices() const
{
    std::vector<DeviceUsage> devices;
    std::lock_guard<std::mutex> guard(mLock);
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        const DeviceState& d = *mDevices[i].load();
        DeviceUsage usage;
        usage.path = d.device->Path();
        usage.capacity = d.segments.size() * d.segmentSize;
        usage.used = usage.capacity - d.freeSegments.size() * d.segmentSize;
        for (const auto& seg : d.segments) {
            usage.live += static_cast<uint64_t>(seg.liveBlocks) * kBlockSize;
        }
        usage.failed = d.failed;
        devices.push_back(std::move(usage));
    }
    return devices;
}

// The largest segment size among the options and the open devices, less one block for the segment
// header and one for the record header. With 4 MiB segments and 4 KiB blocks this is 4186112.
uint64_t DiskStoreImpl::MaxObjectSize() const
{
    uint64_t segmentSize = mOptions.segmentSize;
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        segmentSize = std::max(segmentSize, mDevices[i].load()->segmentSize);
    }
    return segmentSize - 2 * kBlockSize;  // segment header and record header
}

// Device index in the high 32 bits, segment in the low 32: device 2, segment 5 gives 0x200000005.
uint64_t DiskStoreImpl::SegmentOf(const DiskAddr& addr) const
{
    const DeviceState* state = DeviceAt(addr.device);
    uint32_t segment = 0;
    uint32_t block = 0;
    if (state == nullptr || !Locate(*state, addr, segment, block)) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(addr.device) << 32 | segment;
}

std::string DiskStoreImpl::DevicePath(const DiskAddr& addr) const
{
    const DeviceState* state = DeviceAt(addr.device);
    return state != nullptr ? state->device->Path() : std::string();
}

// In device index order, read without mLock.
std::vector<std::string> DiskStoreImpl::DevicePaths() const
{
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        paths.push_back(mDevices[i].load()->device->Path());
    }
    return paths;
}

}  // namespace tarn::kiv::disk
