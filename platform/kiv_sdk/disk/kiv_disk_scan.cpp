// Scanning a device at open: every segment header, then the record headers of
// each used segment, hopping from one header to the next without reading
// object data. Many segments are walked at once (one read of each per round)
// so that the device sees parallel reads. A segment whose header is damaged
// is read whole and recovered from its records.

#include <algorithm>
#include <cstring>

#include "kiv_crc32c.h"
#include "kiv_disk_store_impl.h"
#include "kiv_logger.h"

namespace tarn::kiv::disk {
namespace {

// Example: 16 blocks of 4 KiB make a 64 KiB read per segment per round.
constexpr uint32_t kWindowBlocks = 16;    // blocks read after a small record (neighbours are likely small too)
constexpr size_t kSegmentsPerRound = 64;  // segments walked at once
// Newest object records whose data is checked: the writes a crash may have
// torn. Counted among object records only, so that tombstones written while
// puts were in flight cannot push those puts out of the check; it must exceed
// the puts a group commit keeps in flight (3 batches of up to 256).
constexpr size_t kVerifiedTail = 1024;

bool AllZero(const unsigned char* p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// The record whose header block p is, at block (of its device) on device index.
ScanEntry EntryOf(const unsigned char* p, const RecordHeader& h, uint32_t block, uint16_t index)
{
    // The key is copied out of the block buffer, so the entry stays valid after the buffer is
    // reused. The address records the device-wide block number and the data CRC, for later reads.
    ScanEntry entry;
    entry.header = h;
    entry.key.assign(reinterpret_cast<const char*>(p + sizeof(RecordHeader)), h.keyLength);
    entry.addr.block = block;
    entry.addr.length = static_cast<uint32_t>(h.length);
    entry.addr.crc = h.dataCrc;
    entry.addr.device = index;
    entry.addr.flags = h.flags;
    entry.addr.valid = 1;
    return entry;
}

}  // namespace

// Finds the used segments of one device and collects their records into entries. It reads every
// segment header in batches of up to 1024, then walks the matching segments 64 at a time, then
// recovers damaged ones one by one. At the end, the free list is rebuilt from the segment states.
int DiskStoreImpl::ScanDevice(DeviceState& state, uint16_t index, std::vector<ScanEntry>& entries)
{
    const Device& device = *state.device;
    const auto count = static_cast<uint32_t>(state.segments.size());
    // Segment headers, in parallel.
    std::vector<SegmentWalk> walks;
    std::vector<uint32_t> damaged;
    {
        // One buffer of at most 1024 blocks is reused for every batch: with 3000 segments, the
        // batches are 1024, 1024 and 952.
        AlignedBuffer headers(static_cast<size_t>(std::min<uint32_t>(count, 1024)) * kBlockSize, false);
        if (headers.empty()) {
            return kDiskNoMemory;
        }
        for (uint32_t first = 0; first < count; first += 1024) {
            const uint32_t n = std::min<uint32_t>(1024, count - first);
            std::vector<IoOp> ops(n);
            for (uint32_t i = 0; i < n; ++i) {
                ops[i] = IoOp{device.Fd(), headers.data() + static_cast<uint64_t>(i) * kBlockSize,
                              kBlockSize,  state.SegmentOffset(first + i),
                              false,       kDiskOk};
            }
            mIo->RunMany(ops, [](size_t) {});
            for (uint32_t i = 0; i < n; ++i) {
                if (ops[i].result != kDiskOk) {
                    return ops[i].result;
                }
                const unsigned char* p = headers.data() + static_cast<uint64_t>(i) * kBlockSize;
                SegmentHeader sh;
                std::memcpy(&sh, p, sizeof(sh));
                const uint32_t s = first + i;
                // The header must also name its own segment index, so a header that has landed in
                // the wrong segment is not taken as that segment's.
                if (SegmentHeaderValid(sh) && sh.formatId == state.formatId && sh.segmentIndex == s) {
                    SegmentWalk walk;
                    walk.segment = s;
                    walk.epoch = sh.epoch;
                    walks.push_back(std::move(walk));
                } else if (!AllZero(p, kBlockSize)) {  // a wiped segment's header is all zero
                    // A header that is non-zero but does not match may still have a newer record
                    // trail behind it, so the whole segment is searched later.
                    damaged.push_back(s);
                }
            }
        }
    }
    for (size_t first = 0; first < walks.size(); first += kSegmentsPerRound) {
        const size_t end = std::min(walks.size(), first + kSegmentsPerRound);
        const int rc = WalkSegments(state, index, std::span<SegmentWalk>(walks.data() + first, end - first), entries);
        if (rc != kDiskOk) {
            return rc;
        }
    }
    for (uint32_t s : damaged) {
        const int rc = RecoverDamagedSegment(state, index, s, entries);
        if (rc != kDiskOk) {
            return rc;
        }
    }
    // Segments that were neither walked nor recovered keep the state they had before the scan, and
    // those still Free are listed again.
    state.freeSegments.clear();
    for (uint32_t s = 0; s < count; ++s) {
        if (state.segments[s].state == SegmentState::Free) {
            state.freeSegments.push_back(s);
        }
    }
    return kDiskOk;
}

// Walks several segments at once. Each round issues one read per active segment: a window of up to
// 16 blocks, or a single block after a record with separate data. Every record header found in the
// read is parsed. A walk ends when it passes the segment's last block, and its segment is then
// sealed with writeBlock just behind the last good record.
int DiskStoreImpl::WalkSegments(DeviceState& state, uint16_t index, std::span<SegmentWalk> walks,
                                std::vector<ScanEntry>& entries)
{
    const Device& device = *state.device;
    const uint32_t bps = state.blocksPerSegment;
    for (SegmentWalk& walk : walks) {
        walk.window = AlignedBuffer(kWindowBlocks * kBlockSize, false);
        if (walk.window.empty()) {
            return kDiskNoMemory;
        }
        // The first window is capped by the bps - 1 blocks that follow the header block, so a
        // small segment is never read past its end.
        walk.readBlocks = std::min(kWindowBlocks, bps - 1);
    }
    std::vector<SegmentWalk*> active;
    for (SegmentWalk& walk : walks) {
        active.push_back(&walk);
    }
    while (!active.empty()) {
        std::vector<IoOp> ops(active.size());
        for (size_t i = 0; i < active.size(); ++i) {
            const SegmentWalk& w = *active[i];
            ops[i] = IoOp{device.Fd(),
                          w.window.data(),
                          static_cast<uint64_t>(w.readBlocks) * kBlockSize,
                          state.SegmentOffset(w.segment) + static_cast<uint64_t>(w.block) * kBlockSize,
                          false,
                          kDiskOk};
        }
        mIo->RunMany(ops, [](size_t) {});
        std::vector<SegmentWalk*> next;
        for (size_t i = 0; i < active.size(); ++i) {
            if (ops[i].result != kDiskOk) {
                return ops[i].result;
            }
            SegmentWalk& w = *active[i];
            // Parse the records that start within the window.
            const uint32_t windowStart = w.block;
            bool more = false;
            while (w.block < windowStart + w.readBlocks) {
                const unsigned char* p = w.window.data() + static_cast<uint64_t>(w.block - windowStart) * kBlockSize;
                RecordHeader h;
                // Blocks that fail to parse, or belong to another format or epoch, are stepped
                // over one at a time; they are not counted as records.
                if (!ParseRecordHeader(p, h) || h.formatId != state.formatId || h.epoch != w.epoch) {
                    // Only a block that is evidently a record of this segment's current use is
                    // warned about and counted as skipped; leftovers from earlier uses pass
                    // silently.
                    if (h.magic == kRecordMagic && h.formatId == state.formatId && h.epoch == w.epoch) {
                        KIV_SVC_LOG(KIV_LOG_WARN, "Skip record with a corrupt header, path:"
                                                      << device.Path() << ", segment:" << w.segment
                                                      << ", block:" << w.block << ".");
                        ++mSkipped;
                    }
                    ++w.block;  // torn, corrupt or left from an earlier use: look at the next block
                    continue;
                }
                const bool isInline = (h.flags & kRecordInline) != 0;
                // A header whose data would run past the segment's last block is taken as damage
                // and stepped over. Example: with 256 blocks per segment, a header at block 250
                // allows at most 5 blocks of data.
                if (!isInline && h.length > static_cast<uint64_t>(bps - w.block - 1) * kBlockSize) {
                    ++w.block;
                    continue;
                }
                // Inline data lies in the window and is checked here. The data of a non-inline
                // record is not read at all; VerifyTail checks it only for the newest records.
                if (isInline && Crc32c(p + sizeof(RecordHeader) + h.keyLength, h.length) != h.dataCrc) {
                    KIV_SVC_LOG(KIV_LOG_WARN, "Skip record with corrupt data, path:" << device.Path()
                                                                                     << ", segment:" << w.segment
                                                                                     << ", block:" << w.block << ".");
                    ++mSkipped;
                    ++w.block;
                    continue;
                }
                entries.push_back(EntryOf(p, h, state.FirstBlock(w.segment) + w.block, index));
                // Example: 10000 bytes of separate data take 1 + 3 = 4 blocks, so the next header
                // is 4 blocks on.
                const auto blocks = static_cast<uint32_t>(isInline ? 1 : 1 + BlocksFor(h.length));
                w.block += blocks;
                // Only a good record moves the frontier, so garbage after the last record does not
                // push the write position forward.
                w.frontier = w.block;
                if (!isInline) {
                    more = true;  // the next header lies behind data: read it alone
                    break;
                }
            }
            if (w.block < bps) {
                // After an inline record, the next read is a full window again, cut short at the
                // segment's end.
                w.readBlocks = more ? 1 : std::min(kWindowBlocks, bps - w.block);
                next.push_back(&w);
            }
        }
        active.swap(next);
    }
    for (SegmentWalk& walk : walks) {
        Segment& seg = state.segments[walk.segment];
        seg.state = SegmentState::Sealed;
        seg.epoch = walk.epoch;
        seg.writeBlock = walk.frontier;
        // The live bitmap holds one bit per block, rounded up to 64-bit words: 256 blocks give 4
        // words. It is all clear until Resolve marks the live ones.
        seg.live.assign((bps + 63) / 64, 0);
        walk.window = AlignedBuffer();
    }
    return kDiskOk;
}

// Reads the whole segment and takes the newest epoch among its parseable headers of this format as
// its last use. It then steps through every block and keeps records of that epoch whose data CRC
// matches. Non-inline data is checked here too, since the whole segment is in memory.
int DiskStoreImpl::RecoverDamagedSegment(DeviceState& state, uint16_t index, uint32_t s,
                                         std::vector<ScanEntry>& entries)
{
    const Device& device = *state.device;
    // This needs a buffer the size of a whole segment, up to 1 GiB, for the duration of the call.
    AlignedBuffer image(state.segmentSize, false);
    if (image.empty()) {
        return kDiskNoMemory;
    }
    const int rc = RunIo(*mIo, device.Fd(), image.data(), state.segmentSize, state.SegmentOffset(s), false);
    if (rc != kDiskOk) {
        return rc;
    }
    // The records of the segment's last use carry the newest epoch found in it.
    uint64_t epoch = 0;
    for (uint32_t b = 1; b < state.blocksPerSegment; ++b) {
        RecordHeader h;
        if (ParseRecordHeader(image.data() + static_cast<uint64_t>(b) * kBlockSize, h) &&
            h.formatId == state.formatId) {
            epoch = std::max(epoch, h.epoch);
        }
    }
    // With no record of this format, the segment keeps its state from before the scan, so it is
    // listed as free again.
    if (epoch == 0) {
        KIV_SVC_LOG(KIV_LOG_WARN, "Segment header damaged and no record found, segment taken as free, path:"
                                      << device.Path() << ", segment:" << s << ".");
        return kDiskOk;
    }
    KIV_SVC_LOG(KIV_LOG_ERROR, "Segment header damaged, records recovered from the segment, path:"
                                   << device.Path() << ", segment:" << s << ", epoch:" << epoch << ".");
    ++mDamagedSegments;
    const uint32_t bps = state.blocksPerSegment;
    uint32_t block = 1;
    uint32_t frontier = 1;
    while (block < bps) {
        const unsigned char* p = image.data() + static_cast<uint64_t>(block) * kBlockSize;
        RecordHeader h;
        if (!ParseRecordHeader(p, h) || h.formatId != state.formatId || h.epoch != epoch) {
            ++block;
            continue;
        }
        const bool isInline = (h.flags & kRecordInline) != 0;
        const uint64_t blocks = isInline ? 1 : 1 + BlocksFor(h.length);
        const unsigned char* data = isInline ? p + sizeof(RecordHeader) + h.keyLength : p + kBlockSize;
        // A record is dropped if its blocks would run past the segment or its data fails its CRC.
        // The search then goes on one block later, in case a good header follows.
        if (block + blocks > bps || Crc32c(data, h.length) != h.dataCrc) {
            ++mSkipped;
            ++block;
            continue;
        }
        entries.push_back(EntryOf(p, h, state.FirstBlock(s) + block, index));
        block += static_cast<uint32_t>(blocks);
        frontier = block;
    }
    Segment& seg = state.segments[s];
    seg.state = SegmentState::Sealed;  // never reused before compaction moved what it holds
    seg.epoch = epoch;
    seg.writeBlock = frontier;
    seg.live.assign((bps + 63) / 64, 0);
    return kDiskOk;
}

// Checks the data of the newest non-inline object records on devices not closed cleanly. Records
// whose read ends in kDiskCorrupt are dropped, and entries is compacted in place, keeping the
// order of the rest. Any other read error aborts.
int DiskStoreImpl::VerifyTail(std::vector<ScanEntry>& entries, const std::vector<uint32_t>& tokens)
{
    // An entry's device is past the end of tokens, or has token 0, when nothing vouches that its
    // last writes completed.
    const auto mayBeTorn = [&tokens](const ScanEntry& e) {
        return e.header.type == kRecordObject && (e.addr.device >= tokens.size() || tokens[e.addr.device] == 0);
    };
    std::vector<uint64_t> sequences;
    for (const auto& e : entries) {
        if (mayBeTorn(e)) {
            sequences.push_back(e.header.sequence);
        }
    }
    uint64_t from = 0;  // records above it are checked
    // Example: for 3000 distinct sequences 1..3000, nth_element puts 1976 at index 1975, so the
    // checked records are 1977..3000, which is 1024 of them. With 1024 or fewer, from stays 0 and
    // all are checked.
    if (sequences.size() > kVerifiedTail) {
        auto nth = sequences.end() - kVerifiedTail - 1;
        std::nth_element(sequences.begin(), nth, sequences.end());
        from = *nth;
    }
    std::vector<size_t> checked;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ScanEntry& e = entries[i];
        // Inline records are left out, because their data CRC was already checked when their
        // segment was walked.
        if (mayBeTorn(e) && (e.addr.flags & kRecordInline) == 0 && e.header.sequence > from) {
            checked.push_back(i);
        }
    }
    std::vector<bool> torn(entries.size(), false);
    for (size_t first = 0; first < checked.size(); first += kSegmentsPerRound) {
        const size_t n = std::min(kSegmentsPerRound, checked.size() - first);
        std::vector<ReadRequest> reads(n);
        std::vector<AlignedBuffer> buffers;
        for (size_t k = 0; k < n; ++k) {
            const ScanEntry& e = entries[checked[first + k]];
            // Buffers are rounded up to whole blocks for direct I/O, while the read itself asks
            // for the record's exact length.
            buffers.emplace_back(BlocksFor(e.addr.length) * kBlockSize, false);
            if (buffers.back().empty()) {
                return kDiskNoMemory;
            }
            reads[k].addr = e.addr;
            reads[k].length = e.addr.length;
            reads[k].buffer = buffers.back().data();
        }
        // The reads of one batch of up to 64 records run together, so their buffers must stay
        // alive until ReadBatch returns.
        ReadBatch(reads);
        for (size_t k = 0; k < n; ++k) {
            if (reads[k].result == kDiskCorrupt) {
                torn[checked[first + k]] = true;
            } else if (reads[k].result != kDiskOk) {
                return reads[k].result;
            }
        }
    }
    // A stable compaction: survivors keep their order, so no later step sees entries reordered.
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (torn[i]) {
            KIV_SVC_LOG(KIV_LOG_WARN, "Skip record whose data was not completely written, device:"
                                          << entries[i].addr.device << ", block:" << entries[i].addr.block << ".");
            ++mSkipped;
            continue;
        }
        if (kept != i) {
            entries[kept] = std::move(entries[i]);
        }
        ++kept;
    }
    entries.resize(kept);
    return kDiskOk;
}

}  // namespace tarn::kiv::disk
