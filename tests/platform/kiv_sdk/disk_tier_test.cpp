// The disk tier on its own, on disk files: group commits installed in record
// order and kept across a reopen (except what the index refused), compaction
// that moves live records under the index's eyes while puts go on, the
// disk-full report, and disks added at run time. The index is played by the
// test: a map from key to record address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_log_capture.h"
#include "data_directory.h"
#include "disk_tier.h"
#include "kiv_crc32c.h"
#include "kiv_loop_device.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::engine {
namespace {

using test::LogCapture;
using test::LoopDevice;
using test::LoopDeviceOptions;
using test::TempDir;

// Tenant id placed in every RecordKey, both for puts and for releasing old records.
constexpr uint32_t kTenant = 7;

// Byte i is key[i % key.size()] + round + i / 4096, so the bytes change with the key, the round
// and every 4 KiB: "k1" in round 3 gives '1' + 3 + 1 at byte 4097. key must not be empty.
std::string Value(const std::string& key, int round, size_t size)
{
    std::string value(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        value[i] = static_cast<char>(key[i % key.size()] + round + i / 4096);
    }
    return value;
}

// A tier over disk files and the index it reports to.
class DiskTierTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        mOptions.segmentSize = 1 << 20;
        // The tier reads this level through a function; here it always returns 90.
        mOptions.diskEvictLevel = [] { return uint64_t{90}; };
    }

    // Makes a sparse file of bytes length (16 MiB by default); without O_TRUNC, reusing a name
    // keeps what an earlier tier wrote there.
    std::string DiskFile(const std::string& name, uint64_t bytes = 16ull << 20)
    {
        const std::string path = mDir.File(name);
        const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        close(fd);
        return path;
    }

    // Drops any old tier before clearing the index, so after a reopen the index holds only what
    // recovery reports.
    void Make(bool waitsForWriteBack = false)
    {
        mTier.reset();
        mIndex.clear();
        mLastSequence = 0;
        DiskTier::IndexHooks hooks;
        // Recovery passes each record's key and address into mIndex; a later record of the same
        // key overwrites an earlier one.
        hooks.recover = [this](disk::DiskStore&, const DiskTier::IndexHooks::RecordSource& source, bool) {
            return source([this](const disk::RecordMeta& meta, const disk::DiskAddr& addr) {
                std::lock_guard<std::mutex> guard(mLock);
                mIndex[meta.key] = addr;
            });
        };
        hooks.install = [this](DiskTier::PutRecord& put, const disk::DiskAddr& addr) { return Install(put, addr); };
        // Same rule as the engine: move only a key still found at from, and count each accepted
        // move in mRelocated.
        hooks.relocate = [this](const disk::RecordMeta& meta, const disk::DiskAddr& from, const disk::DiskAddr& to) {
            std::lock_guard<std::mutex> guard(mLock);
            auto it = mIndex.find(meta.key);
            if (it == mIndex.end() || !(it->second == from)) {
                return false;
            }
            it->second = to;
            ++mRelocated;
            return true;
        };
        mTier = std::make_unique<DiskTier>(mOptions, mDataDir, std::move(hooks), waitsForWriteBack);
    }

    // Reads the record's meta back from the disk to get its sequence, then checks under the lock
    // that sequences strictly rise across all threads.
    int Install(DiskTier::PutRecord& put, const disk::DiskAddr& addr)
    {
        disk::RecordMeta meta;
        EXPECT_EQ(mTier->Store()->ReadRecordMeta(addr, meta), disk::kDiskOk);
        std::lock_guard<std::mutex> guard(mLock);
        // Installs come in the order of their records.
        EXPECT_GT(meta.sequence, mLastSequence);
        mLastSequence = meta.sequence;
        const std::string key(put.key.key);
        // The refused key is turned away before the index sees it, so Put reports
        // KIV_ERR_NO_MEMORY for it.
        if (key == mRefusedKey) {
            return KIV_ERR_NO_MEMORY;
        }
        auto it = mIndex.find(key);
        if (it != mIndex.end()) {
            // A key put again releases its previous record before pointing at the new one, which
            // leaves the old record dead for compaction.
            mTier->Store()->Release(it->second, disk::RecordKey{kTenant, 0, key});
        }
        mIndex[key] = addr;
        return KIV_OK;
    }

    int Put(const std::string& key, const std::string& value)
    {
        DiskTier::PutRecord put;
        put.key = disk::RecordKey{kTenant, 0, key};
        put.data = value.data();
        put.length = value.size();
        // Stamps rise atomically across writer threads; the CRC-32C is taken over exactly the
        // bytes handed to Commit.
        put.stamp = ++mStamp;
        put.crc = Crc32c(value.data(), value.size());
        mTier->Commit(put);
        // Commit fills in put.result; the test returns it unchanged.
        return put.result;
    }

    // Whether the index names a record of key that holds value.
    testing::AssertionResult Holds(const std::string& key, const std::string& value)
    {
        const std::string data = Read(key);
        if (data == value) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure()
               << key << " holds " << data.size() << " other bytes than the " << value.size() << " put";
    }

    // The bytes the index names for key; empty when it names none.
    std::string Read(const std::string& key)
    {
        disk::DiskAddr addr;
        {
            // Only the address is copied under the lock; the disk read runs outside it.
            std::lock_guard<std::mutex> guard(mLock);
            auto it = mIndex.find(key);
            if (it == mIndex.end()) {
                return {};
            }
            addr = it->second;
        }
        std::string data(addr.length, '\0');
        uint64_t read = 0;
        EXPECT_EQ(mTier->Store()->Read(addr, 0, addr.length, data.data(), read), disk::kDiskOk) << key;
        // The string keeps only the bytes the store reports as read, so a short read shows up as a
        // size mismatch in Holds.
        data.resize(read);
        return data;
    }

    TempDir mDir{"kiv_disk_tier"};
    EngineOptions mOptions;
    DataDirectory mDataDir;  // not kept: no checkpoint
    std::unique_ptr<DiskTier> mTier;
    std::mutex mLock;
    std::map<std::string, disk::DiskAddr> mIndex;
    uint64_t mLastSequence = 0;
    std::string mRefusedKey;
    std::atomic<uint64_t> mStamp{0};
    int mRelocated = 0;
};

TEST_F(DiskTierTest, GroupCommitsInstallInRecordOrderAndWhatTheIndexRefusedDoesNotComeBack)
{
    const std::string disk = DiskFile("a");
    Make();
    ASSERT_EQ(mTier->Open({disk}), KIV_OK);
    mRefusedKey = "refused";
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            for (int round = 0; round < kRounds; ++round) {
                // round % 5 gives each thread five keys, each written eight times; writes of
                // different threads overlap, so group commits mix them.
                const std::string key = "t" + std::to_string(t) + "k" + std::to_string(round % 5);
                EXPECT_EQ(Put(key, Value(key, round, 3000 + 700 * t)), KIV_OK) << key;
            }
        });
    }
    // The main thread puts the refused key while the writers run.
    EXPECT_EQ(Put("refused", "never acknowledged"), KIV_ERR_NO_MEMORY);
    for (std::thread& writer : writers) {
        writer.join();
    }
    mTier->Close();

    // Make clears the index, so the size and contents checked below come from recovery alone.
    Make();
    ASSERT_EQ(mTier->Open({disk}), KIV_OK);
    EXPECT_EQ(mIndex.count("refused"), 0u);
    EXPECT_EQ(mIndex.size(), size_t{kThreads * 5});
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < 5; ++k) {
            const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
            // A key's last write is round kRounds - 5 + k: for k = 2 that is round 37, the last
            // round with round % 5 == 2.
            EXPECT_TRUE(Holds(key, Value(key, kRounds - 5 + k, 3000 + 700 * t)));
        }
    }
}

TEST_F(DiskTierTest, CompactionMovesLiveRecordsWhilePutsStreamThroughTwiceTheDisk)
{
    // Each round fills about a segment with objects the next round outdates,
    // and leaves one small object that lives on: segments end up almost
    // empty, and compaction must move the survivors to free them.
    Make();
    ASSERT_EQ(mTier->Open({DiskFile("a")}), KIV_OK);
    constexpr int kRounds = 40;
    // Each round writes 9 × 100 KiB plus one 8 KiB keeper; 40 rounds put about 36 MiB through a 16
    // MiB disk.
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < 9; ++k) {
            const std::string key = "k" + std::to_string(k);
            ASSERT_EQ(Put(key, Value(key, round, 100 << 10)), KIV_OK) << key << " round " << round;
        }
        const std::string keeper = "keep" + std::to_string(round);
        ASSERT_EQ(Put(keeper, Value(keeper, round, 8 << 10)), KIV_OK) << keeper;
        mTier->CompactWhenDue();
    }
    // Without any relocation, the segments holding keepers could not be freed.
    EXPECT_GT(mRelocated, 0);
    const disk::DiskSpace space = mTier->Store()->Space();
    EXPECT_LE(space.used, space.capacity);
    for (int k = 0; k < 9; ++k) {
        const std::string key = "k" + std::to_string(k);
        // The k keys must show their round-39 values; each keeper must still hold the value of the
        // round that wrote it.
        EXPECT_TRUE(Holds(key, Value(key, kRounds - 1, 100 << 10)));
    }
    for (int round = 0; round < kRounds; ++round) {
        const std::string keeper = "keep" + std::to_string(round);
        EXPECT_TRUE(Holds(keeper, Value(keeper, round, 8 << 10)));
    }
}

TEST_F(DiskTierTest, DiskFullOfLiveDataRefusesPutsAndSaysSoOnce)
{
    // Small objects fill the segments to their ends: the disk is then full
    // at its goal, not earlier.
    constexpr size_t kObject = 16 << 10;
    struct Case {
        bool waitsForWriteBack;
        const char* consequence;
    };
    // Each case uses its own file, so the second starts on an empty disk.
    for (const Case& c :
         {Case{false, "puts are refused until objects are deleted"}, Case{true, "puts wait for the write-back"}}) {
        SCOPED_TRACE(c.consequence);
        LogCapture log;
        Make(c.waitsForWriteBack);
        ASSERT_EQ(mTier->Open({DiskFile(c.waitsForWriteBack ? "b" : "a")}), KIV_OK);
        int stored = 0;
        int refused = 0;
        // Stops after the fifth refusal or after 2000 puts, whichever comes first.
        for (int i = 0; i < 2000 && refused < 5; ++i) {
            const std::string key = "k" + std::to_string(i);
            const int result = Put(key, Value(key, 0, kObject));
            if (result == KIV_OK) {
                ++stored;
            } else {
                EXPECT_EQ(result, KIV_ERR_NO_SPACE) << key;
                ++refused;
            }
        }
        EXPECT_EQ(refused, 5);
        EXPECT_GT(stored, 600);  // 16 MiB of 16 KiB objects, less what is held back
        // Five refusals must log each warning exactly once, not once per refused put.
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, "Disk tier full of live data"), 1u);
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, c.consequence), 1u);
        // Checks keys k0 up to k(stored - 1), so it expects no put to succeed after a refusal.
        for (int i = 0; i < stored; ++i) {
            const std::string key = "k" + std::to_string(i);
            EXPECT_TRUE(Holds(key, Value(key, 0, kObject)));
        }
        mTier->Close();
    }
}

TEST_F(DiskTierTest, AddedDisksAreRefusedWhenKnownAndLeaveNoTraceWhenNotRecorded)
{
    // Disks added at run time pass the survey of a start: block devices.
    std::string reason;
    if (!LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << reason;
    }
    LoopDeviceOptions options;
    options.sizeBytes = 16ull << 20;
    std::vector<std::unique_ptr<LoopDevice>> devices;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(LoopDevice::Create(options, reason));
        ASSERT_TRUE(devices.back()) << reason;
    }
    const std::string& a = devices[0]->Path();
    const std::string& b = devices[1]->Path();
    const std::string& c = devices[2]->Path();
    Make();
    // none answers false for every path; recorded answers true.
    const auto none = [](const std::string&) { return false; };
    const auto recorded = [] { return true; };
    // Without disks, the first added one opens the store.
    ASSERT_EQ(mTier->Store(), nullptr);
    // The first disk added to a tier without a store opens the store, and a put then succeeds.
    ASSERT_EQ(mTier->Add(a, none, recorded), KIV_OK);
    ASSERT_EQ(mTier->DiskCount(), 1u);
    ASSERT_EQ(Put("x", "on a"), KIV_OK);

    // Adding a disk already in use is refused, and so is a disk that the path predicate names.
    EXPECT_EQ(mTier->Add(a, none, recorded), KIV_ERR_EXISTS);
    EXPECT_EQ(mTier->Add(
                  b, [&b](const std::string& path) { return path == b; }, recorded),
              KIV_ERR_EXISTS);
    {
        LogCapture log;
        // A disk for which the third function answers false is refused, logs one error and leaves
        // the count at 1; adding the same disk with recorded afterwards succeeds.
        EXPECT_NE(mTier->Add(c, none, [] { return false; }), KIV_OK);
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_ERROR, "Failed to add disk " + c), 1u);
    }
    EXPECT_EQ(mTier->DiskCount(), 1u);
    EXPECT_EQ(mTier->Add(c, none, recorded), KIV_OK);
    EXPECT_EQ(mTier->DiskCount(), 2u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Put("y" + std::to_string(i), Value("y", i, 64 << 10)), KIV_OK);
    }
    // After the second disk is added and 20 puts of 64 KiB are made, the first object must still
    // read back from the first disk.
    EXPECT_TRUE(Holds("x", "on a"));
    mTier->Close();
}

}  // namespace
}  // namespace tarn::kiv::engine
