#include "kiv_disk_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kiv_disk_test_devices.h"

namespace tarn::kiv::disk::test {
namespace {

constexpr uint64_t kSegment = 1ull << 20;
constexpr uint64_t kDeviceSize = 8ull << 20;  // 7 segments after the first MiB

struct Param {
    IoEngine engine;
    Medium medium;
};

std::string ParamName(const testing::TestParamInfo<Param>& info)
{
    return std::string(info.param.engine == IoEngine::Sync ? "Sync" : "IoUring") +
           (info.param.medium == Medium::File ? "File" : "Loop");
}

struct Stored {
    RecordMeta meta;
    DiskAddr addr;
    std::vector<unsigned char> data;
};

// Compaction's callback for a test that keeps the live objects by key: the
// moved record is taken when it is the one the test knows.
RelocateFn FollowMoves(std::map<std::string, Stored>& live)
{
    return [&live](const RecordMeta& meta, const DiskAddr& from, const DiskAddr& to) {
        auto it = live.find(meta.key);
        if (it == live.end() || !(it->second.addr == from)) {
            return false;
        }
        it->second.addr = to;
        return true;
    };
}

// Fills the store with objects of about a sixteenth of a segment until it
// refuses one; returns them oldest first.
std::vector<Stored> FillStore(DiskStore& store, const std::string& prefix)
{
    std::vector<Stored> all;
    for (int i = 0; i < 1000; ++i) {
        Stored s;
        s.meta.tenant = 1;
        s.meta.key = prefix + std::to_string(i);
        s.data = Pattern(i, 60000);
        const int rc = store.Append(s.meta, s.data.data(), s.data.size(), s.addr);
        if (rc != kDiskOk) {
            EXPECT_EQ(rc, kDiskNoSpace) << DiskResultText(rc);
            break;
        }
        all.push_back(s);
    }
    return all;
}

class DiskStoreTest : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        std::string reason;
        if (GetParam().medium == Medium::Loop && !tarn::kiv::test::LoopDevice::CanCreate(reason)) {
            GTEST_SKIP() << reason;
        }
    }

    std::string AddDevice(uint64_t size = kDeviceSize)
    {
        std::string error;
        const std::string path = mDevices.Add(size, error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    }

    DiskStoreOptions Options() const
    {
        DiskStoreOptions options;
        options.devicePaths = mDevices.Paths();
        options.segmentSize = kSegment;
        options.engine = GetParam().engine;
        options.readThreads = 4;
        options.readWindow = 8;
        options.readWindowBytes = 256u << 10;  // windows end by bytes too
        return options;
    }

    // A store on one fresh device, filled by FillStore (all its objects).
    std::unique_ptr<DiskStore> OpenFullStore(std::vector<Stored>& all)
    {
        AddDevice();
        auto store = OpenStore();
        if (store != nullptr) {
            all = FillStore(*store, "fill");
            EXPECT_GT(all.size(), 50u);
        }
        return store;
    }

    std::unique_ptr<DiskStore> OpenStore()
    {
        int error = -1;
        auto store = DiskStore::Open(Options(), error);
        EXPECT_EQ(error, kDiskOk) << DiskResultText(error);
        return store;
    }

    Stored Put(DiskStore& store, const std::string& key, size_t length, uint64_t seed, uint32_t tenant = 1)
    {
        Stored s;
        s.meta.tenant = tenant;
        s.meta.partition = 3;
        s.meta.key = key;
        s.meta.putTime = 1700000000 + seed;
        s.data = Pattern(seed, length);
        EXPECT_EQ(store.Append(s.meta, s.data.data(), length, s.addr), kDiskOk) << key;
        return s;
    }

    static void ExpectReads(DiskStore& store, const Stored& s)
    {
        std::vector<unsigned char> got(s.data.size() + 1, 0xEE);
        uint64_t readLength = 0;
        ASSERT_EQ(store.Read(s.addr, 0, s.data.size(), got.data(), readLength), kDiskOk) << s.meta.key;
        ASSERT_EQ(readLength, s.data.size());
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), got.begin())) << s.meta.key;
        EXPECT_EQ(got[s.data.size()], 0xEE) << "wrote past the requested length";
    }

    // The whole record in one read: the meta Append was given and assigned,
    // and exactly the object's bytes (data starts longer, so a short copy shows).
    static void ExpectReadsWhole(DiskStore& store, const Stored& s)
    {
        RecordMeta meta;
        std::string data(s.data.size() + 5, 'x');
        ASSERT_EQ(store.ReadRecord(s.addr, meta, data), kDiskOk) << s.meta.key;
        EXPECT_EQ(meta.key, s.meta.key);
        EXPECT_EQ(meta.tenant, s.meta.tenant);
        EXPECT_EQ(meta.partition, s.meta.partition);
        EXPECT_EQ(meta.putTime, s.meta.putTime);
        EXPECT_EQ(meta.sequence, s.meta.sequence);
        EXPECT_EQ(meta.length, s.data.size());
        ASSERT_EQ(data.size(), s.data.size()) << s.meta.key;
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), reinterpret_cast<const unsigned char*>(data.data())))
            << s.meta.key;
    }

    // Recovered objects by key.
    static std::map<std::string, std::pair<RecordMeta, DiskAddr>> Recovered(DiskStore& store)
    {
        std::map<std::string, std::pair<RecordMeta, DiskAddr>> found;
        store.Recover([&](const RecordMeta& meta, const DiskAddr& addr) {
            EXPECT_TRUE(found.emplace(meta.key, std::make_pair(meta, addr)).second) << "twice: " << meta.key;
        });
        return found;
    }

    TestDevices mDevices{GetParam().medium};
};

// Sizes around the layout's edges: empty, inline in the header block, exactly
// one block, a block and a byte, many blocks, the largest object.
TEST_P(DiskStoreTest, AppendReadRoundTripsAtLayoutEdges)
{
    AddDevice();
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const std::vector<size_t> sizes = {
        0, 1, 3000, 4096 - 72 - 4, 4096, 4097, 65536, 300000, static_cast<size_t>(store->MaxObjectSize())};
    std::vector<Stored> stored;
    for (size_t i = 0; i < sizes.size(); ++i) {
        stored.push_back(Put(*store, "key" + std::to_string(i), sizes[i], i));
        ExpectReads(*store, stored.back());
        ExpectReadsWhole(*store, stored.back());
    }
    // Every object in one batch, into plain and into block-aligned buffers.
    std::vector<ReadRequest> batch(stored.size());
    std::vector<void*> buffers(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_EQ(posix_memalign(&buffers[i], 4096, std::max<size_t>(stored[i].data.size(), 1) + 4096), 0);
        batch[i].addr = stored[i].addr;
        batch[i].length = stored[i].data.size();
        batch[i].buffer = static_cast<char*>(buffers[i]) + (i % 2 == 0 ? 0 : 8);
    }
    ASSERT_EQ(store->ReadBatch(batch), kDiskOk);
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(batch[i].result, kDiskOk) << i;
        EXPECT_EQ(batch[i].readLength, stored[i].data.size());
        const auto* got = static_cast<const unsigned char*>(batch[i].buffer);
        EXPECT_TRUE(std::equal(stored[i].data.begin(), stored[i].data.end(), got)) << i;
        std::free(buffers[i]);
    }
    uint8_t big = 0;
    DiskAddr addr;
    RecordMeta meta;
    meta.key = "too-big";
    std::vector<unsigned char> tooBig(store->MaxObjectSize() + 1);
    EXPECT_EQ(store->Append(meta, tooBig.data(), tooBig.size(), addr), kDiskTooLarge);
    meta.key.clear();
    EXPECT_EQ(store->Append(meta, &big, 1, addr), kDiskInvalidArgument);
}

TEST_P(DiskStoreTest, PartialReadsCutAtTheObjectEnd)
{
    AddDevice();
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const Stored small = Put(*store, "small", 1000, 1);
    const Stored large = Put(*store, "large", 20000, 2);
    struct Case {
        const Stored* s;
        uint64_t offset;
        uint64_t length;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {&small, 0, 10, 10},
        {&small, 990, 100, 10},
        {&small, 1000, 5, 0},
        {&large, 4095, 2, 2},
        {&large, 12288, 100000, 20000 - 12288},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> got(c.length + 1);
        uint64_t readLength = 0;
        ASSERT_EQ(store->Read(c.s->addr, c.offset, c.length, got.data(), readLength), kDiskOk);
        ASSERT_EQ(readLength, c.expected);
        EXPECT_EQ(0, std::memcmp(got.data(), c.s->data.data() + c.offset, c.expected));
    }
    std::vector<unsigned char> got(10);
    uint64_t readLength = 0;
    EXPECT_EQ(store->Read(small.addr, 1001, 1, got.data(), readLength), kDiskInvalidArgument);
    DiskAddr bogus = small.addr;
    bogus.device = 9;
    EXPECT_EQ(store->Read(bogus, 0, 1, got.data(), readLength), kDiskNotFound);
}

// A restart finds exactly the live objects: removed ones stay removed, the
// newest of two versions wins, a removed tenant is gone.
TEST_P(DiskStoreTest, RestartRecoversLiveObjectsOnly)
{
    AddDevice();
    AddDevice();
    std::map<std::string, Stored> expected;
    {
        auto store = OpenStore();
        ASSERT_NE(store, nullptr);
        for (int i = 0; i < 20; ++i) {
            Stored s = Put(*store, "obj" + std::to_string(i), 500 + 3000 * i, i);
            expected[s.meta.key] = s;
        }
        for (int i = 0; i < 20; i += 4) {
            ASSERT_EQ(store->Remove(expected["obj" + std::to_string(i)].addr), kDiskOk);
            expected.erase("obj" + std::to_string(i));
        }
        EXPECT_EQ(store->Remove(Put(*store, "gone", 10, 99).addr), kDiskOk);
        // A new version, then the old one is removed: the new one must survive.
        Stored v2 = Put(*store, "obj1", 7777, 1001);
        ASSERT_EQ(store->Remove(expected["obj1"].addr), kDiskOk);
        expected["obj1"] = v2;
        // A new version and the old one released: the newer sequence wins.
        Stored v3 = Put(*store, "obj2", 123, 1002);
        const RecordMeta& old = expected["obj2"].meta;
        const RecordKey oldKey{old.tenant, old.partition, old.key};
        ASSERT_EQ(store->Release(expected["obj2"].addr, oldKey), kDiskOk);
        EXPECT_EQ(store->Release(expected["obj2"].addr, oldKey), kDiskNotFound);
        expected["obj2"] = v3;
        Put(*store, "other-tenant", 100, 5, 2);
        ASSERT_EQ(store->RemoveTenant(2), kDiskOk);
        Stored later = Put(*store, "after-tenant-removal", 100, 6, 2);
        expected[later.meta.key] = later;
        EXPECT_EQ(store->Remove(expected["obj3"].addr), kDiskOk);
        EXPECT_EQ(store->Remove(expected["obj3"].addr), kDiskNotFound);
        expected.erase("obj3");
    }
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const auto found = Recovered(*store);
    ASSERT_EQ(found.size(), expected.size());
    for (const auto& [key, s] : expected) {
        const auto it = found.find(key);
        ASSERT_NE(it, found.end()) << key;
        const RecordMeta& meta = it->second.first;
        EXPECT_EQ(meta.tenant, s.meta.tenant);
        EXPECT_EQ(meta.partition, s.meta.partition);
        EXPECT_EQ(meta.putTime, s.meta.putTime);
        EXPECT_EQ(meta.length, s.data.size());
        EXPECT_EQ(meta.sequence, s.meta.sequence);
        Stored again = s;
        again.addr = it->second.second;
        ExpectReads(*store, again);
        char canonical[PATH_MAX];
        ASSERT_NE(realpath(mDevices.Paths()[again.addr.device].c_str(), canonical), nullptr);
        EXPECT_EQ(store->DevicePath(again.addr), canonical);
    }
    EXPECT_EQ(store->SkippedRecords(), 0u);
    // Appends continue after the recovered records without overwriting them.
    Stored fresh = Put(*store, "fresh", 9000, 77);
    for (const auto& [key, entry] : found) {
        Stored s = expected[key];
        s.addr = entry.second;
        ExpectReads(*store, s);
    }
    ExpectReads(*store, fresh);
}

// Bytes flipped in a record's data, and a record cut short by a crash: both
// are skipped at the next start and reads of them fail, while the records
// around them survive.
TEST_P(DiskStoreTest, CorruptAndTornRecordsAreSkipped)
{
    const std::string path = AddDevice();
    std::vector<Stored> stored;
    {
        auto store = OpenStore();
        ASSERT_NE(store, nullptr);
        for (int i = 0; i < 5; ++i) {
            stored.push_back(Put(*store, "rec" + std::to_string(i), 3 * 4096 + 100, i));
        }
        const unsigned char flip[3] = {0xDE, 0xAD, 0x01};
        // Data of record 1; the tail blocks of record 3, as a torn write leaves them.
        ASSERT_TRUE(PokeDevice(path, (stored[1].addr.block + 2) * 4096ull + 17, flip, sizeof(flip)));
        const std::vector<unsigned char> zeros(2 * 4096);
        ASSERT_TRUE(PokeDevice(path, (stored[3].addr.block + 3) * 4096ull, zeros.data(), zeros.size()));
        std::vector<unsigned char> got(stored[1].data.size());
        uint64_t readLength = 0;
        EXPECT_EQ(store->Read(stored[1].addr, 0, got.size(), got.data(), readLength), kDiskCorrupt);
        EXPECT_EQ(readLength, 0u);
        // A corrupt inline record (header and data share a block).
        Stored tiny = Put(*store, "tiny", 10, 50);
        ASSERT_TRUE(PokeDevice(path, tiny.addr.block * 4096ull + 72 + 4 + 2, flip, 1));
        EXPECT_EQ(store->Read(tiny.addr, 0, 10, got.data(), readLength), kDiskCorrupt);
        // Whole-record reads: damaged bytes are corrupt; a header that does
        // not match the address (another record's now) means it names nothing.
        DiskAddr elsewhere = stored[2].addr;
        elsewhere.crc ^= 1;
        const struct {
            const char* name;
            DiskAddr addr;
            int result;
        } cases[] = {
            {"data flipped", stored[1].addr, kDiskCorrupt},
            {"inline data flipped", tiny.addr, kDiskCorrupt},
            {"another record's address", elsewhere, kDiskNotFound},
        };
        for (const auto& c : cases) {
            RecordMeta meta;
            std::string data;
            EXPECT_EQ(store->ReadRecord(c.addr, meta, data), c.result) << c.name;
        }
    }
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const auto found = Recovered(*store);
    EXPECT_EQ(found.count("rec1"), 0u);
    EXPECT_EQ(found.count("rec3"), 0u);
    EXPECT_EQ(found.count("tiny"), 0u);
    EXPECT_EQ(store->SkippedRecords(), 3u);
    for (int i : {0, 2, 4}) {
        const auto it = found.find("rec" + std::to_string(i));
        ASSERT_NE(it, found.end()) << i;
        Stored s = stored[i];
        s.addr = it->second.second;
        ExpectReads(*store, s);
    }
}

// Whether a newest record whose data fails its CRC was torn by a crash or
// damaged later depends on how the device was last closed: sealed (every
// write had completed) the record stays and reads of it say corrupt; not
// sealed (a crash may have cut the write short) it counts as never written.
TEST_P(DiskStoreTest, NewestRecordDamagedAfterASealedCloseIsCorruptNotTorn)
{
    const std::string path = AddDevice();
    std::unique_ptr<DiskStore> store = OpenStore();
    ASSERT_NE(store, nullptr);
    DiskAddr found;
    // Flips a data byte of record s, then opens the store again: where it
    // finds key "k" now, and how many records it skipped.
    const auto damageAndReopen = [&](const Stored& s, uint64_t skipped) {
        store.reset();
        const unsigned char flip = 0x5A;
        ASSERT_TRUE(PokeDevice(path, (s.addr.block + 2) * 4096ull + 17, &flip, 1));
        store = OpenStore();
        ASSERT_NE(store, nullptr);
        const auto recovered = Recovered(*store);
        ASSERT_EQ(recovered.count("k"), 1u);
        EXPECT_EQ(store->SkippedRecords(), skipped);
        found = recovered.at("k").second;
    };
    Stored older = Put(*store, "k", 3 * 4096, 1);
    ASSERT_NO_FATAL_FAILURE(damageAndReopen(Put(*store, "k", 3 * 4096, 2), 1));
    older.addr = found;
    ExpectReads(*store, older);

    const Stored newest = Put(*store, "k", 3 * 4096, 3);
    ASSERT_EQ(store->SealCheckpoint(7), kDiskOk);
    ASSERT_NO_FATAL_FAILURE(damageAndReopen(newest, 0));
    EXPECT_EQ(found.block, newest.addr.block);
    std::vector<unsigned char> got(newest.data.size());
    uint64_t readLength = 0;
    EXPECT_EQ(store->Read(found, 0, got.size(), got.data(), readLength), kDiskCorrupt);
}

// A put torn by a crash must not shadow the version before it, however many
// tombstones (deletes running beside the put) were written after it.
TEST_P(DiskStoreTest, TornPutBehindManyTombstonesIsStillFoundOut)
{
    const std::string path = AddDevice(16ull << 20);
    constexpr int kDeleted = 1100;
    Stored before;
    {
        auto store = OpenStore();
        ASSERT_NE(store, nullptr);
        std::vector<Stored> doomed;
        for (int i = 0; i < kDeleted; ++i) {
            doomed.push_back(Put(*store, "t" + std::to_string(i), 10, i));
        }
        before = Put(*store, "k", 3 * 4096, 1);
        Stored torn = Put(*store, "k", 3 * 4096, 2);
        for (const Stored& d : doomed) {
            ASSERT_EQ(store->Remove(d.addr), kDiskOk);
        }
        const std::vector<unsigned char> zeros(2 * 4096);
        ASSERT_TRUE(PokeDevice(path, (torn.addr.block + 2) * 4096ull, zeros.data(), zeros.size()));
    }
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const auto found = Recovered(*store);
    ASSERT_EQ(found.size(), 1u);
    const auto it = found.find("k");
    ASSERT_NE(it, found.end());
    Stored s = before;
    s.addr = it->second.second;
    ExpectReads(*store, s);
}

// Filling the store ends in kDiskNoSpace, never in lost data; removing and
// compacting makes room again, and everything live survives compaction and a
// restart after it.
TEST_P(DiskStoreTest, FullStoreRefusesThenCompactionMakesRoom)
{
    AddDevice();
    std::map<std::string, Stored> live;
    {
        auto store = OpenStore();
        ASSERT_NE(store, nullptr);
        std::vector<Stored> all;
        int rc = kDiskOk;
        for (int i = 0; rc == kDiskOk; ++i) {
            Stored s;
            s.meta.tenant = 1;
            s.meta.key = "fill" + std::to_string(i);
            s.data = Pattern(i, 60000);
            rc = store->Append(s.meta, s.data.data(), s.data.size(), s.addr);
            if (rc == kDiskOk) {
                all.push_back(s);
            }
        }
        ASSERT_EQ(rc, kDiskNoSpace);
        ASSERT_GT(all.size(), 50u);
        for (const auto& s : all) {
            ExpectReads(*store, s);
        }
        // Remove three of every four objects.
        for (size_t i = 0; i < all.size(); ++i) {
            if (i % 4 != 0) {
                ASSERT_EQ(store->Remove(all[i].addr), kDiskOk);
            } else {
                live[all[i].meta.key] = all[i];
            }
        }
        const uint64_t liveBefore = store->Live();
        uint64_t reclaimed = 0;
        int relocations = 0;
        ASSERT_EQ(store->Compact(
                      [&](const RecordMeta& meta, const DiskAddr& from, const DiskAddr& to) {
                          auto it = live.find(meta.key);
                          EXPECT_NE(it, live.end()) << "moved a removed record: " << meta.key;
                          if (it == live.end() || !(it->second.addr == from)) {
                              return false;
                          }
                          it->second.addr = to;
                          ++relocations;
                          return true;
                      },
                      16, 0.5, reclaimed),
                  kDiskOk);
        EXPECT_GT(reclaimed, 0u);
        EXPECT_GT(relocations, 0);
        EXPECT_LE(store->Live(), liveBefore);
        for (const auto& [key, s] : live) {
            ExpectReads(*store, s);
        }
        Stored more = Put(*store, "after-compaction", 60000, 4242);
        live[more.meta.key] = more;
    }
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const auto found = Recovered(*store);
    ASSERT_EQ(found.size(), live.size());
    for (const auto& [key, s] : live) {
        const auto it = found.find(key);
        ASSERT_NE(it, found.end()) << key;
        Stored again = s;
        again.addr = it->second.second;
        ExpectReads(*store, again);
    }
}

// Compacting one segment at a time, in whatever order, moves tombstones on
// while records they remove may remain and drops them after: at every
// restart in between exactly the live objects come back.
TEST_P(DiskStoreTest, RemovalsSurviveCompactionInAnyOrder)
{
    AddDevice(12ull << 20);
    std::map<std::string, Stored> live;
    {
        auto store = OpenStore();
        ASSERT_NE(store, nullptr);
        for (int i = 0; i < 60; ++i) {
            Stored s = Put(*store, "o" + std::to_string(i), 40000, i);
            live[s.meta.key] = s;
        }
        for (int i = 0; i < 60; i += 2) {
            ASSERT_EQ(store->Remove(live["o" + std::to_string(i)].addr), kDiskOk);
            live.erase("o" + std::to_string(i));
        }
        for (int i = 60; i < 90; ++i) {  // seals the segment holding the tombstones
            Stored s = Put(*store, "o" + std::to_string(i), 40000, i);
            live[s.meta.key] = s;
        }
    }
    for (int step = 0; step < 8; ++step) {
        auto store = OpenStore();
        ASSERT_NE(store, nullptr);
        const auto found = Recovered(*store);
        ASSERT_EQ(found.size(), live.size()) << "step " << step;
        for (auto& [key, s] : live) {
            const auto it = found.find(key);
            ASSERT_NE(it, found.end()) << key << " step " << step;
            s.addr = it->second.second;
            ExpectReads(*store, s);
        }
        uint64_t reclaimed = 0;
        ASSERT_EQ(store->Compact(FollowMoves(live), 1, 1.0, reclaimed), kDiskOk);
    }
}

// A full store must always take a tombstone, however hard appends press
// between removals: otherwise nothing can be dropped, no segment gets
// emptier, and the store can never shrink again.
TEST_P(DiskStoreTest, FullStoreTakesRemovalsWhileAppendsPress)
{
    std::vector<Stored> all;
    auto store = OpenFullStore(all);
    ASSERT_NE(store, nullptr);
    std::vector<Stored> added;
    for (size_t i = 0; i < all.size(); ++i) {
        for (const Stored& s : FillStore(*store, "new" + std::to_string(i) + "-")) {
            added.push_back(s);
        }
        ASSERT_EQ(store->Remove(all[i].addr), kDiskOk) << "removal " << i << " after " << added.size() << " appends";
    }
    for (const Stored& s : added) {
        ExpectReads(*store, s);
    }
}

// Compaction counts on the room it found when it started moving a segment:
// appends that run meanwhile (the engine's puts and removals do) must not
// take it. Were they to, the move would stop half way with no free segment
// left, and no later compaction could free one.
TEST_P(DiskStoreTest, CompactionKeepsItsRoomWhileOthersAppend)
{
    std::vector<Stored> all;
    auto store = OpenFullStore(all);
    ASSERT_NE(store, nullptr);
    std::map<std::string, Stored> live;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i < 4 && i % 2 == 0) {
            ASSERT_EQ(store->Remove(all[i].addr), kDiskOk);  // the oldest segment has a little dead data
        } else {
            live[all[i].meta.key] = all[i];
        }
    }
    int pressed = 0;
    uint64_t reclaimed = 0;
    const int rc = store->Compact(
        [&](const RecordMeta& meta, const DiskAddr& from, const DiskAddr& to) {
            // Each move meets appends that take what room they can.
            for (const Stored& s : FillStore(*store, "press" + std::to_string(pressed++) + "-")) {
                live[s.meta.key] = s;
            }
            return FollowMoves(live)(meta, from, to);
        },
        1, 0.95, reclaimed);
    EXPECT_EQ(rc, kDiskOk) << DiskResultText(rc);
    EXPECT_GT(reclaimed, 0u);
    EXPECT_GT(pressed, 0);
    // The store can still shrink: every removal is taken, and compaction
    // then makes room for new objects.
    std::vector<Stored> kept;
    for (const auto& [key, s] : live) {
        if (kept.size() < 8) {
            kept.push_back(s);
        } else {
            ASSERT_EQ(store->Remove(s.addr), kDiskOk) << key;
        }
    }
    std::map<std::string, Stored> after;
    for (const Stored& s : kept) {
        after[s.meta.key] = s;
    }
    ASSERT_EQ(store->Compact(FollowMoves(after), 16, 0.95, reclaimed), kDiskOk);
    EXPECT_GT(FillStore(*store, "room").size(), 30u);
    for (const auto& [key, s] : after) {
        ExpectReads(*store, s);
    }
}

// A batch runs over segment ends, reports each item's result, and stops at
// a full store without losing what it wrote before.
TEST_P(DiskStoreTest, AppendBatchReportsEachItemAcrossSegments)
{
    AddDevice();
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    std::vector<std::vector<unsigned char>> data;
    std::vector<AppendItem> items(60);
    for (size_t i = 0; i < items.size(); ++i) {
        data.push_back(Pattern(i, i % 3 == 0 ? 100 : 150000));
        items[i].meta.key = "batch" + std::to_string(i);
        items[i].meta.tenant = 4;
        items[i].data = data[i].data();
        items[i].length = data[i].size();
    }
    items[5].meta.key.clear();
    const int rc = store->AppendBatch(items);
    ASSERT_EQ(rc, kDiskNoSpace) << DiskResultText(rc);
    EXPECT_EQ(items[5].result, kDiskInvalidArgument);
    std::map<std::string, Stored> written;
    bool refused = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 5) {
            continue;
        }
        if (items[i].result == kDiskNoSpace) {
            refused = true;
            continue;
        }
        ASSERT_EQ(items[i].result, kDiskOk) << i;
        EXPECT_FALSE(refused) << "written after the store was full: " << i;
        Stored s{items[i].meta, items[i].addr, data[i]};
        ExpectReads(*store, s);
        written[s.meta.key] = s;
    }
    ASSERT_GT(written.size(), 20u);
    store.reset();
    store = OpenStore();
    ASSERT_NE(store, nullptr);
    const auto found = Recovered(*store);
    ASSERT_EQ(found.size(), written.size());
    for (const auto& [key, entry] : found) {
        EXPECT_EQ(entry.first.sequence, written[key].meta.sequence) << key;
    }
}

// A device added to a running store takes appends; reopened with both, the
// objects of both come back.
TEST_P(DiskStoreTest, DeviceAddedAtRunTimeServesAndSurvivesRestart)
{
    AddDevice();
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const uint64_t before = store->Capacity();
    const std::string second = AddDevice();
    int recovered = 0;
    ASSERT_EQ(store->AddDevice(second, [&](const RecordMeta&, const DiskAddr&) { ++recovered; }), kDiskOk);
    EXPECT_EQ(recovered, 0);
    EXPECT_GT(store->Capacity(), before);
    std::vector<Stored> stored;
    for (int i = 0; i < 6; ++i) {
        stored.push_back(Put(*store, "k" + std::to_string(i), 70000, i));
    }
    bool usedSecond = false;
    for (const auto& s : stored) {
        usedSecond = usedSecond || s.addr.device == 1;
    }
    EXPECT_TRUE(usedSecond);
    store.reset();
    store = OpenStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Recovered(*store).size(), stored.size());
    store.reset();

    // A device of a store added to another: its objects come to the callback.
    const std::string lone = mDevices.Paths()[1];
    DiskStoreOptions options = Options();
    options.devicePaths = {mDevices.Paths()[0]};
    int rc = kDiskOk;
    store = DiskStore::Open(options, rc);
    ASSERT_NE(store, nullptr);
    std::map<std::string, DiskAddr> found;
    ASSERT_EQ(store->AddDevice(lone, [&](const RecordMeta& meta, const DiskAddr& addr) { found[meta.key] = addr; }),
              kDiskOk);
    size_t onSecond = 0;
    for (const auto& s : stored) {
        if (s.addr.device != 1) {
            continue;
        }
        ++onSecond;
        ASSERT_EQ(found.count(s.meta.key), 1u) << s.meta.key;
        Stored again = s;
        again.addr = found[s.meta.key];
        ExpectReads(*store, again);
    }
    EXPECT_EQ(found.size(), onSecond);
}

INSTANTIATE_TEST_SUITE_P(Engines, DiskStoreTest,
                         testing::Values(Param{IoEngine::Sync, Medium::File}, Param{IoEngine::IoUring, Medium::File},
                                         Param{IoEngine::Sync, Medium::Loop}, Param{IoEngine::IoUring, Medium::Loop}),
                         ParamName);

}  // namespace
}  // namespace tarn::kiv::disk::test
