// Opening devices: recognising or formatting them, scanning their segments and
// resolving the records found into the live objects.

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>

#include "kiv_crc32c.h"
#include "kiv_disk_store_impl.h"
#include "kiv_logger.h"

namespace tarn::kiv::disk {
namespace {

bool AllZero(const unsigned char* p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// A format id of 0 is never returned, so a zero field can never match a formatted device.
uint64_t NewFormatId()
{
    uint64_t id = 0;
    while (id == 0) {
        if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
            // If getrandom fails or returns fewer bytes, the clock is used instead; the loop
            // repeats only if that yields 0.
            id = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }
    return id;
}

}  // namespace

// Attaches every configured device in order, stopping at the first failure. If every device
// carries the checkpoint's non-zero token and RestoreState succeeds, the scan is skipped.
// Otherwise each device is scanned, torn tail records are dropped, and the result is resolved into
// mRecovered. Either way, every non-zero token is then cleared on the device.
int DiskStoreImpl::OpenDevices()
{
    std::vector<uint32_t> tokens;
    for (const auto& path : mOptions.devicePaths) {
        std::lock_guard<std::mutex> admin(mAdminLock);
        // The next free slot is the current device count. mAdminLock is held for each device, so
        // AddDevice cannot claim the same index.
        const auto index = static_cast<uint16_t>(mDeviceCount.load());
        if (index >= kMaxDevices) {
            return kDiskInvalidArgument;
        }
        std::unique_ptr<DeviceState> state;
        uint32_t token = 0;
        const int rc = Attach(path, state, token);
        if (rc != kDiskOk) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Open cache device failed, path:" << path << ", ret:" << rc << " ("
                                                                         << DiskResultText(rc) << ").");
            return rc;
        }
        tokens.push_back(token);
        std::lock_guard<std::mutex> guard(mLock);
        Publish(std::move(state), index);
    }
    const CheckpointImage* restore = mOptions.restore;
    // Every device must agree with the checkpoint: a single device with token 0, for example one
    // just formatted, forces a scan of all of them.
    const bool tokensMatch = restore != nullptr && restore->token != 0 && !tokens.empty() &&
                             std::all_of(tokens.begin(), tokens.end(), [&](uint32_t t) { return t == restore->token; });
    if (tokensMatch && RestoreState(restore->image)) {
        mRestored = true;
        KIV_SVC_LOG(KIV_LOG_INFO, "Cache devices opened from the index checkpoint, devices:" << tokens.size() << ".");
    } else {
        if (restore != nullptr) {
            KIV_SVC_LOG(KIV_LOG_WARN, "Index checkpoint does not match the cache devices, scanning them.");
        }
        // tokens holds one entry per device, in the order they were published, so index i names
        // the device published at slot i.
        std::vector<ScanEntry> entries;
        for (uint16_t i = 0; i < tokens.size(); ++i) {
            const int rc = ScanAttached(*mDevices[i].load(), i, entries);
            if (rc != kDiskOk) {
                return rc;
            }
        }
        // A device whose token is non-zero was closed cleanly, so VerifyTail leaves its object
        // records unchecked.
        const int rc = VerifyTail(entries, tokens);
        if (rc != kDiskOk) {
            return rc;
        }
        std::lock_guard<std::mutex> guard(mLock);
        Resolve(entries, mRecovered);
    }
    // From the first write on, the checkpoint no longer describes the devices.
    for (uint16_t i = 0; i < tokens.size(); ++i) {
        // A token of 0 is already cleared on the device, so no write is issued for it.
        if (tokens[i] != 0) {
            const int rc = WriteToken(*mDevices[i].load(), 0);
            if (rc != kDiskOk) {
                return rc;
            }
        }
    }
    return kDiskOk;
}

// Scans one device into entries, then raises mSequence above every sequence found in the new
// entries and every epoch of its segments. Example: a newest record of sequence 41 and a segment
// of epoch 57 make mSequence at least 58.
int DiskStoreImpl::ScanAttached(DeviceState& state, uint16_t index, std::vector<ScanEntry>& entries)
{
    // Only the entries added by this scan are looked at; earlier devices' entries have already
    // raised mSequence.
    const size_t first = entries.size();
    const int rc = ScanDevice(state, index, entries);
    if (rc != kDiskOk) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Scan of cache device failed, path:" << state.device->Path() << ", ret:" << rc
                                                                        << " (" << DiskResultText(rc) << ").");
        return rc;
    }
    std::lock_guard<std::mutex> guard(mLock);
    for (size_t i = first; i < entries.size(); ++i) {
        mSequence = std::max(mSequence, entries[i].header.sequence + 1);
    }
    for (const auto& seg : state.segments) {
        mSequence = std::max(mSequence, seg.epoch + 1);
    }
    return kDiskOk;
}

// The recovered list is swapped out under mLock and handed to fn without the lock held, so a
// second call finds it empty.
int DiskStoreImpl::Recover(const RecoverFn& fn)
{
    Recovered recovered;
    {
        std::lock_guard<std::mutex> guard(mLock);
        recovered.swap(mRecovered);
    }
    for (const auto& [meta, addr] : recovered) {
        fn(meta, addr);
    }
    return kDiskOk;
}

// Attaches, scans and accepts a device while other devices stay in use, all under mAdminLock. Only
// after that is the device published, its tail verified and its records resolved. If accept
// returns an error, the device is not published and its token is left as it was.
int DiskStoreImpl::AddDevice(const std::string& path, const RecoverFn& fn, const std::function<int()>& accept)
{
    Recovered recovered;
    {
        std::lock_guard<std::mutex> admin(mAdminLock);
        const auto index = static_cast<uint16_t>(mDeviceCount.load());
        if (index >= kMaxDevices) {
            return kDiskInvalidArgument;
        }
        std::vector<ScanEntry> entries;
        std::unique_ptr<DeviceState> state;
        uint32_t token = 0;
        int rc = Attach(path, state, token);
        if (rc != kDiskOk) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Add cache device failed, path:" << path << ", ret:" << rc << " ("
                                                                        << DiskResultText(rc) << ").");
            return rc;
        }
        rc = ScanAttached(*state, index, entries);
        if (rc == kDiskOk && accept) {
            rc = accept();
        }
        // Cleared before the device can take a write: a crash from then on
        // must leave it unsealed.
        rc = rc == kDiskOk && token != 0 ? WriteToken(*state, 0) : rc;
        if (rc != kDiskOk) {
            return rc;
        }
        KIV_SVC_LOG(KIV_LOG_INFO, "Cache device added, path:" << state->device->Path() << ".");
        {
            // Appends may take the new device's free segments at once; its
            // used segments are addressed by nothing before Resolve.
            std::lock_guard<std::mutex> guard(mLock);
            Publish(std::move(state), index);
        }
        // Every other slot gets token 0, but entries holds only the new device's records, so only
        // its own token decides whether its tail is checked.
        std::vector<uint32_t> tokens(index + 1u, 0);
        tokens[index] = token;
        rc = VerifyTail(entries, tokens);
        if (rc != kDiskOk) {
            return rc;
        }
        std::lock_guard<std::mutex> guard(mLock);
        Resolve(entries, recovered);
    }
    // No lock held: the engine may call back into the store.
    for (const auto& [meta, addr] : recovered) {
        fn(meta, addr);
    }
    return kDiskOk;
}

// The pointer is stored before the count, so a reader that sees the new count also finds the slot
// filled. mOwned keeps the state alive for the life of the store.
void DiskStoreImpl::Publish(std::unique_ptr<DeviceState> state, uint16_t index)
{
    mDevices[index].store(state.get());
    mOwned.push_back(std::move(state));
    mDeviceCount.store(index + 1u);
}

// Opens one device and reads its superblock, either taking over its geometry or formatting it.
// token is set only for a recognised device; a freshly formatted one returns 0. On failure, state
// may hold a partly set up device that the caller drops.
int DiskStoreImpl::Attach(const std::string& path, std::unique_ptr<DeviceState>& state, uint32_t& token)
{
    token = 0;
    DeviceIdentity identity;
    int rc = Device::Identify(path, identity);
    if (rc != kDiskOk) {
        return rc;
    }
    // Duplicates are found by identity, not by path, so two names of one device are refused before
    // it is opened a second time.
    for (uint32_t i = 0; i < mDeviceCount.load(); ++i) {
        if (mDevices[i].load()->device->Identity() == identity) {
            return kDiskDuplicateDevice;
        }
    }
    state = std::make_unique<DeviceState>();
    rc = Device::Open(path, state->device);
    if (rc != kDiskOk) {
        return rc;
    }
    const Device& device = *state->device;
    AlignedBuffer block(kBlockSize);
    if (block.empty()) {
        return kDiskNoMemory;
    }
    // This needs at least 2 MiB: the 1 MiB before kDataStart plus room for the smallest allowed
    // segment.
    if (device.Capacity() < kDataStart + (1u << 20)) {
        return kDiskTooSmall;
    }
    rc = RunIo(*mIo, device.Fd(), block.data(), kBlockSize, 0, false);
    if (rc != kDiskOk) {
        return rc;
    }
    SuperBlock sb;
    std::memcpy(&sb, block.data(), sizeof(sb));
    if (!SuperBlockValid(sb)) {
        // An all-zero block 0 is taken as a blank device and formatted. Any other unrecognised
        // content is refused unless formatForeign is set.
        if (!AllZero(block.data(), kBlockSize) && !mOptions.formatForeign) {
            return kDiskForeignDevice;
        }
        return Format(*state);
    }
    // Example: 4 segments of 256 MiB need kDataStart + 1 GiB. A device that has since shrunk below
    // that fails this check.
    if (sb.version != kFormatVersion || sb.blockSize != kBlockSize || sb.dataStart != kDataStart ||
        sb.segmentSize % kBlockSize != 0 || sb.segmentSize < (1u << 20) || sb.segmentSize > (1u << 30) ||
        sb.segmentCount == 0 || kDataStart + sb.segmentCount * sb.segmentSize > device.Capacity() ||
        kDataStart + sb.segmentCount * sb.segmentSize > kMaxDeviceBytes) {
        // Ours once, but not readable by this version or cut short since.
        return mOptions.formatForeign ? Format(*state) : kDiskForeignDevice;
    }
    state->formatId = sb.formatId;
    state->segmentSize = sb.segmentSize;
    state->blocksPerSegment = static_cast<uint32_t>(sb.segmentSize / kBlockSize);
    state->segments.resize(sb.segmentCount);
    // The device keeps the segment size it was formatted with, even when the configured size
    // differs.
    if (sb.segmentSize != mOptions.segmentSize) {
        KIV_SVC_LOG(KIV_LOG_WARN, "Cache device keeps its segment size, path:" << device.Path() << ", segmentSize:"
                                                                               << sb.segmentSize << ".");
    }
    token = sb.checkpointToken;
    return kDiskOk;
}

int DiskStoreImpl::Format(DeviceState& state)
{
    const Device& device = *state.device;
    // Example: a 10 GiB + 1 MiB device with 256 MiB segments gives 10 GiB of usable space and 40
    // segments. Space above 16 TiB is never used.
    const uint64_t usable = std::min<uint64_t>(device.Capacity(), kMaxDeviceBytes) - kDataStart;
    const uint64_t count = usable / mOptions.segmentSize;
    if (count == 0) {
        return kDiskTooSmall;
    }
    // A fresh random format id makes every header left from an earlier use fail to match, so the
    // scan treats those segments as free.
    state.formatId = NewFormatId();
    state.segmentSize = mOptions.segmentSize;
    state.blocksPerSegment = static_cast<uint32_t>(mOptions.segmentSize / kBlockSize);
    // All segments start free. ScanDevice later rebuilds this list from segment states, so it is
    // not the final word.
    state.segments.assign(count, Segment{});
    for (uint32_t s = 0; s < count; ++s) {
        state.freeSegments.push_back(s);
    }
    AlignedBuffer block(kBlockSize);
    if (block.empty()) {
        return kDiskNoMemory;
    }
    // Zero-initialised, so checkpointToken is 0 and the padding is zero before the CRC is taken.
    SuperBlock sb{};
    sb.magic = kSuperMagic;
    sb.version = kFormatVersion;
    sb.blockSize = kBlockSize;
    sb.segmentSize = mOptions.segmentSize;
    sb.segmentCount = static_cast<uint32_t>(count);
    sb.formatId = state.formatId;
    sb.dataStart = kDataStart;
    SealSuperBlock(sb);
    std::memcpy(block.data(), &sb, sizeof(sb));
    const int rc = RunIo(*mIo, device.Fd(), block.data(), kBlockSize, 0, true);
    if (rc != kDiskOk) {
        return rc;
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Cache device formatted, path:" << device.Path() << ", segments:" << count
                                                              << ", segmentSize:" << mOptions.segmentSize << ".");
    // The superblock is made durable before anything is written to segments that depend on it.
    return device.Sync();
}

// Turns scanned records into live objects. Per tenant, partition and key, the highest object
// sequence is kept, along with the highest target of any key or tenant tombstone. An object
// survives only if its sequence is above both. Survivors and all tombstones get their live bit and
// block count set in their segment. Every object record left unmarked is counted dead for its key.
void DiskStoreImpl::Resolve(std::vector<ScanEntry>& entries, Recovered& live)
{
    struct KeyState {
        const ScanEntry* newest = nullptr;
        uint64_t removedUpTo = 0;
    };
    using Key = std::tuple<uint32_t, uint16_t, std::string_view>;
    std::map<Key, KeyState> keys;
    std::map<uint32_t, uint64_t> tenantsRemovedUpTo;
    // Locate turns the record's address into a segment and block. Only the record's first block
    // gets a live bit, but liveBlocks grows by all its blocks: a 10000-byte non-inline record adds
    // 4.
    auto mark = [this](const ScanEntry& e) {
        DeviceState* state = mDevices[e.addr.device].load();
        uint32_t segment = 0;
        uint32_t block = 0;
        Locate(*state, e.addr, segment, block);
        Segment& seg = state->segments[segment];
        seg.SetLive(block, true);
        seg.liveBlocks += static_cast<uint32_t>(RecordBlocks(e.header.keyLength, e.header.length));
    };
    for (const auto& e : entries) {
        if (e.header.type == kRecordTenantTombstone) {
            uint64_t& upTo = tenantsRemovedUpTo[e.header.tenant];
            upTo = std::max(upTo, e.header.target);
            mark(e);
            continue;
        }
        KeyState& k = keys[Key{e.header.tenant, e.header.partition, e.key}];
        if (e.header.type == kRecordTombstone) {
            k.removedUpTo = std::max(k.removedUpTo, e.header.target);
            mark(e);  // kept until no removed record can remain (see compaction)
        } else if (k.newest == nullptr || e.header.sequence > k.newest->header.sequence ||
                   (e.header.sequence == k.newest->header.sequence && e.header.epoch < k.newest->header.epoch)) {
            // On a tie the original wins over a compaction copy (in a newer
            // segment), which a crash may have cut short.
            k.newest = &e;
        }
    }
    for (const auto& [key, k] : keys) {
        const auto tenant = tenantsRemovedUpTo.find(std::get<0>(key));
        // Example: an object of sequence 10 under a key tombstone with target 8 and a tenant
        // tombstone with target 12 is removed, since 10 is not above 12. An object of sequence 15
        // would stay.
        const uint64_t removedUpTo = std::max(k.removedUpTo, tenant != tenantsRemovedUpTo.end() ? tenant->second : 0);
        if (k.newest != nullptr && k.newest->header.sequence > removedUpTo) {
            const ScanEntry& e = *k.newest;
            mark(e);
            // The pointer into entries is still valid here, since nothing has been added to or
            // removed from entries since the first pass.
            live.emplace_back(MetaOf(e.header, e.key), e.addr);
        }
    }
    // Every object record left unmarked is dead: counted until its segment is wiped.
    for (const auto& e : entries) {
        // Tombstones were all marked above, so only object records can be unmarked: older
        // versions, removed ones and tie losers.
        if (e.header.type == kRecordObject) {
            const Segment* seg = nullptr;
            uint32_t segment = 0;
            uint32_t block = 0;
            DeviceState* state = mDevices[e.addr.device].load();
            Locate(*state, e.addr, segment, block);
            seg = &state->segments[segment];
            if (!seg->IsLive(block)) {
                CountDead(DeadKeyOf(e.header.tenant, e.header.partition, e.key), 1);
            }
        }
    }
    // Entries are cleared only after every pointer and view into them has been used.
    entries.clear();
}

}  // namespace tarn::kiv::disk
