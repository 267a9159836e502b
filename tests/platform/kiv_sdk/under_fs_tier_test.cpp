// The under-file-system tier on its own: what it decides without the
// engine. The index is played by the test (one cache whose entries the test
// puts in place, and a host that deletes them), the store by an in-memory
// fake that answers reads as told, and the disk by a disk tier on a file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_log_capture.h"
#include "kiv_temp_dir.h"
#include "memory_tier.h"
#include "under_fs_tier.h"

namespace tarn::kiv::engine {
namespace {

using tarn::kiv::test::LogCapture;

constexpr uint32_t kTenant = 7;
constexpr uint64_t kSegment = 1ull << 20;
constexpr uint64_t kObject = 240ull << 10;  // four records to a segment, not five

// A store that holds nothing written and answers every read with result.
class FakeStore : public UnderFs {
public:
    std::atomic<int> readResult{KIV_ERR_IO};
    std::string readData = "fetched";  // set before reads begin

    void WriteAsync(const UnderFsKey&, const void*, uint64_t, uint64_t, Done done) override { done(KIV_ERR_IO); }
    void RemoveAsync(const UnderFsKey&, uint64_t, Done done) override { done(KIV_ERR_IO); }
    int Read(const UnderFsKey&, std::string& data, uint64_t& stamp) override
    {
        data = readData;
        stamp = 1;
        return readResult.load();
    }
    int Stat(const UnderFsKey&, uint64_t&, uint64_t&) override { return readResult.load(); }
    int List(uint32_t, uint32_t, const std::function<void(const UnderFsName&, uint64_t, uint64_t)>&) override
    {
        return readResult.load();
    }
    int RemoveCache(uint32_t, uint32_t) override { return KIV_OK; }
    int ReadCatalogue(std::string& text, uint64_t& version) override
    {
        text.clear();
        version = 0;
        return KIV_OK;
    }
    int WriteCatalogue(const std::string&, uint64_t) override { return KIV_OK; }
};

// The engine's index, played on one cache over the disk tier: deletes take
// the entry out and remove its record, and are recorded in order.
class FakeHost : public UnderFsTier::Host {
public:
    explicit FakeHost(DiskTier& disk) : mDisk(disk) {}

    std::shared_ptr<Cache> cache = std::make_shared<Cache>(kTenant, KivCacheAttr{}, 1);
    std::vector<std::string> deleted;

    std::shared_ptr<Cache> CacheOf(uint32_t tenant) override { return tenant == kTenant ? cache : nullptr; }
    void VisitObjects(const std::function<void(const Cache&, const IndexEntry&)>& fn) override
    {
        for (Cache::Shard& shard : cache->Shards()) {
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.index.ForEach([&](const IndexEntry* entry) { fn(*cache, *entry); });
        }
    }
    int DeleteObject(Target& target, bool) override
    {
        Cache::Shard& shard = target.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = shard.index.Find(target.partition, target.key, target.hash);
        if (entry == nullptr) {
            return KIV_ERR_NOT_FOUND;
        }
        if (!entry->InMemory()) {
            mDisk.Store()->Remove(entry->Disk());
        }
        deleted.emplace_back(target.key);
        shard.index.Erase(entry, target.hash);
        IndexEntry::Destroy(entry);
        return KIV_OK;
    }
    void KickEvictor() override {}

private:
    DiskTier& mDisk;
};

// A disk tier whose records the test indexes itself: nothing to recover on a
// new disk, and no puts through it.
DiskTier::IndexHooks NoIndexHooks()
{
    DiskTier::IndexHooks hooks;
    hooks.recover = [](disk::DiskStore&, const DiskTier::IndexHooks::RecordSource& source, bool) {
        return source([](const disk::RecordMeta&, const disk::DiskAddr&) {});
    };
    hooks.install = [](DiskTier::PutRecord&, const disk::DiskAddr&) { return KIV_ERR_INVALID_ARG; };
    hooks.relocate = [](const disk::RecordMeta&, const disk::DiskAddr&, const disk::DiskAddr&) { return false; };
    return hooks;
}

class UnderFsTierTest : public testing::Test {
protected:
    void SetUp() override
    {
        mOptions.memCap = 1ull << 20;
        mOptions.underFs.type = "ceph";
        mOptions.underFs.ioTimeout = std::chrono::milliseconds(200);
        mOptions.segmentSize = kSegment;
        mOptions.diskEvictLevel = [] { return uint64_t{90}; };
        ASSERT_EQ(mDataDir.Open(mDir.Path(), false), KIV_OK);
        auto store = std::make_unique<FakeStore>();
        mStore = store.get();
        mTier = std::make_unique<UnderFsTier>(
            std::move(store), mOptions, mHost, mMemory, mDisk, mDataDir, [](uint16_t, uint64_t) {}, mStopping);
    }
    void TearDown() override
    {
        if (mTier) {
            mTier->Stop();
        }
        mDisk.Close();
    }

    // A disk store of segments on a file in the test's folder.
    void OpenDisk(uint64_t bytes)
    {
        const std::string path = mDir.File("disk");
        const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        close(fd);
        ASSERT_EQ(mDisk.Open({path}), KIV_OK);
    }

    // An object on disk, in the index, put at putTime; returns its segment.
    uint64_t AddOnDisk(const std::string& key, uint32_t putTime)
    {
        const std::string data(kObject, 'x');
        disk::RecordMeta meta;
        meta.tenant = kTenant;
        meta.key = key;
        meta.putTime = putTime;
        disk::DiskAddr addr;
        EXPECT_EQ(mDisk.Store()->Append(meta, data.data(), data.size(), addr), disk::kDiskOk) << key;
        Cache& cache = *mHost.cache;
        const uint64_t hash = HashKey(0, key);
        Cache::Shard& shard = cache.ShardOf(hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        IndexEntry* entry = IndexEntry::Create(0, key);
        EXPECT_TRUE(shard.index.Insert(entry, hash));
        entry->SetDisk(addr);
        entry->putTime = putTime;
        return mDisk.Store()->SegmentOf(addr);
    }
    // key outlives the target, which points at it.
    Target TargetOf(const std::string& key) { return Target{mHost.cache.get(), 0, key, HashKey(0, key)}; }

    tarn::kiv::test::TempDir mDir{"kiv_under_fs_tier"};
    EngineOptions mOptions;
    std::atomic<bool> mStopping{false};
    MemoryTier mMemory{mOptions, mStopping};
    DataDirectory mDataDir;
    DiskTier mDisk{mOptions, mDataDir, NoIndexHooks(), true};
    FakeHost mHost{mDisk};
    FakeStore* mStore = nullptr;
    std::unique_ptr<UnderFsTier> mTier;
};

// A store that does not answer is said once, not at every read, and again
// only after a read succeeded in between; whatever the kind of read.
TEST_F(UnderFsTierTest, AStoreThatDoesNotAnswerIsSaidOnceUntilAReadSucceeds)
{
    mTier->StartWriteBack();
    LogCapture log;
    const std::string failing = "Reads from the under-file-system fail";
    const std::string answering = "Reads from the under-file-system answer again";
    std::string key = "k";
    auto readEach = [&] {
        Target target = TargetOf(key);
        std::string data;
        ObjInfo info;
        std::vector<ObjInfo> found;
        const int results[] = {mTier->Fetch(target, data), mTier->Stat(target, info),
                               mTier->ListStoreOnly(*mHost.cache, "", found)};
        return std::set<int>(std::begin(results), std::end(results));
    };

    EXPECT_EQ(readEach(), std::set<int>{KIV_ERR_IO});
    EXPECT_EQ(readEach(), std::set<int>{KIV_ERR_IO});
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, failing), 1u);
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_INFO, answering), 0u);

    mStore->readResult = KIV_ERR_NOT_FOUND;  // an answer: absent
    EXPECT_EQ(readEach(), std::set<int>{KIV_ERR_NOT_FOUND});
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_INFO, answering), 1u);

    mStore->readResult = KIV_ERR_IO;
    EXPECT_EQ(readEach(), std::set<int>{KIV_ERR_IO});
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, failing), 2u);
}

// Clean eviction empties whole segments, the one with the oldest put first,
// those holding a dirty object after all others, and never drops a dirty
// object, however old.
TEST_F(UnderFsTierTest, CleanEvictionDropsWholeCleanSegmentsOldestFirstAndNeverADirtyObject)
{
    OpenDisk(8 * kSegment);
    mTier->StartWriteBack();
    // Three segments of four objects: "new" put last, "old" put second, and
    // "dirty" put first, with one object not yet written back.
    std::map<std::string, uint64_t> segmentOf;
    const std::pair<std::string, uint32_t> groups[] = {{"new", 300}, {"old", 200}, {"dirty", 100}};
    for (const auto& [name, putTime] : groups) {
        for (int i = 0; i < 4; ++i) {
            const std::string key = name + std::to_string(i);
            segmentOf[key] = AddOnDisk(key, putTime);
        }
    }
    ASSERT_EQ(std::set<uint64_t>({segmentOf["new0"], segmentOf["new3"]}).size(), 1u) << "one segment per group";
    ASSERT_NE(segmentOf["new0"], segmentOf["old0"]);
    ASSERT_NE(segmentOf["old0"], segmentOf["dirty0"]);
    const std::string dirtyKey = "dirty2";
    Target dirty = TargetOf(dirtyKey);
    mTier->NoteChanging(dirty);  // dirty until its change is released

    // One object's worth over the goal: the oldest clean segment leaves whole.
    const uint64_t live = mDisk.Store()->Space().live;
    EXPECT_EQ(mTier->DropCleanFromDisk(live - 1), 4 * kObject);
    EXPECT_EQ(mHost.deleted, (std::vector<std::string>{"old0", "old1", "old2", "old3"}));

    // Down to nothing: the rest of the clean objects, the segment with the
    // dirty object last, and the dirty object stays.
    mHost.deleted.clear();
    mTier->DropCleanFromDisk(0);
    EXPECT_EQ(mHost.deleted, (std::vector<std::string>{"new0", "new1", "new2", "new3", "dirty0", "dirty1", "dirty3"}));
    {
        Cache::Shard& shard = mHost.cache->ShardOf(dirty.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        EXPECT_NE(shard.index.Find(0, dirtyKey, dirty.hash), nullptr);
    }
    mTier->NoteUnchanged(dirty);
}

// Fetched objects go to disk in the order they were read while they fit the
// disk's read share (and under its goal); the rest are dropped, and so is one whose key was
// deleted here after its fetch.
TEST_F(UnderFsTierTest, DiskAdmissionWritesFetchedObjectsWithinTheReadShareOnly)
{
    OpenDisk(16 * kSegment);
    mOptions.diskReadRatio = 1;
    mOptions.diskWriteRatio = 1;
    const uint64_t share = std::min(mDisk.Store()->Space().capacity / 2, mDisk.Goal());
    mStore->readResult = KIV_OK;
    mStore->readData.assign(400ull << 10, 'r');
    mTier->StartWriteBack();
    constexpr int kFetched = 24;  // more than the share
    for (int i = 0; i < kFetched; ++i) {
        const std::string key = "f" + std::to_string(i);
        Target target = TargetOf(key);
        std::string data;
        ASSERT_EQ(mTier->Fetch(target, data), KIV_OK) << key;
    }
    const std::string deletedKey = "f0";
    Target deleted = TargetOf(deletedKey);
    mTier->NoteChanging(deleted);  // a delete under way: the fetched copy is older

    mTier->AdmitQueuedToDisk();

    EXPECT_LE(mDisk.Store()->Space().live, share);
    std::vector<bool> admitted;
    for (int i = 0; i < kFetched; ++i) {
        const std::string key = "f" + std::to_string(i);
        const Target target = TargetOf(key);
        Cache::Shard& shard = mHost.cache->ShardOf(target.hash);
        std::lock_guard<std::mutex> guard(shard.lock);
        const IndexEntry* entry = shard.index.Find(0, key, target.hash);
        admitted.push_back(entry != nullptr && !entry->InMemory() && entry->Size() == mStore->readData.size());
    }
    EXPECT_FALSE(admitted[0]);
    EXPECT_TRUE(admitted[1]);
    // A prefix of the rest: what came after the share was full stays out.
    const auto firstLeftOut = std::find(admitted.begin() + 1, admitted.end(), false);
    EXPECT_NE(firstLeftOut, admitted.end());
    EXPECT_EQ(std::find(firstLeftOut, admitted.end(), true), admitted.end());
    mTier->NoteUnchanged(deleted);
}

// Without a disk clean eviction has nothing to do, whatever the goal.
TEST_F(UnderFsTierTest, CleanEvictionWithoutADiskDropsNothing)
{
    mTier->StartWriteBack();
    EXPECT_EQ(mTier->DropCleanFromDisk(0), 0u);
    EXPECT_TRUE(mHost.deleted.empty());
}

}  // namespace
}  // namespace tarn::kiv::engine
