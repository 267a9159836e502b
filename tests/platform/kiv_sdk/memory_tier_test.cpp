// The memory tier on its own: charges within each cache's capacity, the
// water levels, and which copies leave first (oldest first, copies held only
// in memory never, a recently read copy once spared, a copy awaiting the
// write-back ending the evictor's pass). The index is played by the test:
// its drop function records each copy handed over and lets go of it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "memory_tier.h"

namespace tarn::kiv::engine {
namespace {

constexpr uint64_t kCopy = 100;  // bytes of every copy

EngineOptions Options(uint64_t memCap, int64_t readRatio, int64_t writeRatio, uint64_t writeLevel, uint64_t readLevel)
{
    EngineOptions options;
    options.memCap = memCap;
    options.memReadRatio = readRatio;
    options.memWriteRatio = writeRatio;
    options.memEvictLevel = [writeLevel] { return writeLevel; };
    options.rcacheMemEvictLevel = readLevel;
    return options;
}

// A tier, the copies the test holds (as the index would) and the drops seen.
class MemoryTierTest : public testing::Test {
protected:
    // A new tier; the copies of the previous one are let go.
    void Make(const EngineOptions& options)
    {
        LetGo();
        mDropped.clear();
        mKinds.clear();
        mTier = std::make_unique<MemoryTier>(options, mStopping);
    }

    // A copy named key, charged, linked as the newest and held by the test;
    // onDisk: its object has a record on disk, so the copy may be dropped.
    MemObject* Add(CopyKind kind, const std::string& key, bool onDisk = true)
    {
        EXPECT_TRUE(mTier->Charge(kind, kCopy)) << key;
        MemObject* copy = mTier->NewCopy(kind, 1, 0, key, nullptr, kCopy);
        EXPECT_NE(copy, nullptr);
        copy->diskAddr.valid = onDisk ? 1 : 0;
        mTier->Link(kind, copy);
        mHeld[key] = {copy, kind};
        return copy;
    }
    void AddWrites(int from, int to)
    {
        for (int i = from; i < to; ++i) {
            Add(CopyKind::kWrite, "k" + std::to_string(i));
        }
    }

    // What the engine's index does with a copy the tier hands over.
    MemoryTier::DropFn Drop()
    {
        return [this](MemObject* copy, CopyKind kind) {
            EXPECT_FALSE(copy->inList) << copy->Key();
            mDropped.push_back(copy->Key());
            mKinds.push_back(kind);
            mHeld.erase(copy->Key());
            copy->Unpin();  // the index's reference
            copy->Unpin();  // the tier's pin
        };
    }

    void LetGo()
    {
        for (auto& [key, held] : mHeld) {
            mTier->Unlink(held.second, held.first);
            held.first->Unpin();
        }
        mHeld.clear();
    }
    void TearDown() override { LetGo(); }

    std::atomic<bool> mStopping{false};
    std::unique_ptr<MemoryTier> mTier;
    std::map<std::string, std::pair<MemObject*, CopyKind>> mHeld;
    std::vector<std::string> mDropped;
    std::vector<CopyKind> mKinds;
};

using Keys = std::vector<std::string>;

TEST_F(MemoryTierTest, CapacityIsSplitByRatioAndChargesStayWithinIt)
{
    const struct {
        int64_t readRatio, writeRatio;
        uint64_t readCap, writeCap;
    } cases[] = {{1, 3, 250, 750}, {0, 1, 0, 1000}, {0, 0, 0, 1000}, {1, 0, 1000, 0}, {-2, 1, 0, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.readRatio << ":" << c.writeRatio);
        Make(Options(1000, c.readRatio, c.writeRatio, 90, 90));
        EXPECT_EQ(mTier->Capacity(CopyKind::kRead), c.readCap);
        EXPECT_EQ(mTier->Capacity(CopyKind::kWrite), c.writeCap);
        for (CopyKind kind : {CopyKind::kWrite, CopyKind::kRead}) {
            const uint64_t cap = mTier->Capacity(kind);
            EXPECT_FALSE(mTier->Charge(kind, cap + 1));
            EXPECT_EQ(mTier->Used(kind), 0u);
            EXPECT_TRUE(mTier->Charge(kind, cap));
            EXPECT_FALSE(mTier->Charge(kind, 1));  // full to the byte
            EXPECT_EQ(mTier->Used(kind), cap);
        }
    }
}

TEST_F(MemoryTierTest, CopiesGiveTheirChargeBackWhenTheyGo)
{
    Make(Options(1000, 1, 1, 90, 90));
    ASSERT_TRUE(mTier->Charge(CopyKind::kRead, 300));
    const std::string data(300, 'd');
    MemObject* copy = mTier->NewCopy(CopyKind::kRead, 7, 3, "key", data.data(), data.size());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Tenant(), 7u);
    EXPECT_EQ(copy->Partition(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->Data()), data.size()), data);
    EXPECT_EQ(mTier->Used(CopyKind::kRead), 300u);
    EXPECT_EQ(mTier->Used(CopyKind::kWrite), 0u);
    copy->Pin();
    copy->Unpin();
    EXPECT_EQ(mTier->Used(CopyKind::kRead), 300u);  // still referenced
    copy->Unpin();
    EXPECT_EQ(mTier->Used(CopyKind::kRead), 0u);

    ASSERT_TRUE(mTier->Charge(CopyKind::kWrite, 10));
    copy = mTier->NewCopy(CopyKind::kWrite, 7, 3, "key", nullptr, 10);
    ASSERT_NE(copy, nullptr);
    mTier.reset();  // a copy may outlive the tier
    copy->Unpin();
}

TEST_F(MemoryTierTest, WaterLevelsArePassedOnlyAboveThem)
{
    uint64_t writeLevel = 50;
    EngineOptions options = Options(1000, 0, 1, 0, 30);
    options.memEvictLevel = [&writeLevel] { return writeLevel; };
    Make(options);
    ASSERT_TRUE(mTier->Charge(CopyKind::kWrite, 500));
    EXPECT_FALSE(mTier->OverLevel(CopyKind::kWrite));  // at the level
    ASSERT_TRUE(mTier->Charge(CopyKind::kWrite, 1));
    EXPECT_TRUE(mTier->OverLevel(CopyKind::kWrite));
    writeLevel = 60;  // read at each use
    EXPECT_FALSE(mTier->OverLevel(CopyKind::kWrite));
    writeLevel = 0;
    EXPECT_TRUE(mTier->OverLevel(CopyKind::kWrite));
    EXPECT_FALSE(mTier->OverLevel(CopyKind::kRead));  // no read cache, nothing in it

    Make(Options(1000, 1, 0, 90, 30));
    ASSERT_TRUE(mTier->Charge(CopyKind::kRead, 300));
    EXPECT_FALSE(mTier->OverLevel(CopyKind::kRead));
    ASSERT_TRUE(mTier->Charge(CopyKind::kRead, 1));
    EXPECT_TRUE(mTier->OverLevel(CopyKind::kRead));
}

TEST_F(MemoryTierTest, PassesDropOldestFirstDownToTheLevel)
{
    Make(Options(1000, 0, 1, 50, 90));  // level: 5 copies
    AddWrites(0, 8);
    EXPECT_TRUE(mTier->TrimWrite(0, true, Drop()));
    EXPECT_EQ(mDropped, (Keys{"k0", "k1", "k2"}));
    EXPECT_EQ(mKinds, std::vector<CopyKind>(3, CopyKind::kWrite));
    EXPECT_EQ(mTier->Used(CopyKind::kWrite), 500u);
    EXPECT_TRUE(mTier->TrimWrite(0, true, Drop()));  // at the level: nothing more leaves
    EXPECT_EQ(mDropped.size(), 3u);

    Make(Options(1000, 1, 0, 90, 50));
    for (int i = 0; i < 7; ++i) {
        Add(CopyKind::kRead, "r" + std::to_string(i));
    }
    mTier->TrimRead(Drop());
    EXPECT_EQ(mDropped, (Keys{"r0", "r1"}));
    EXPECT_EQ(mKinds, std::vector<CopyKind>(2, CopyKind::kRead));
    EXPECT_EQ(mTier->Used(CopyKind::kRead), 500u);
}

TEST_F(MemoryTierTest, WhichCopiesTheWritePassesSpare)
{
    const struct {
        const char* what;
        bool respectRecency;
        uint64_t bytes;
        Keys dropped;
        bool reached;
    } cases[] = {
        {"the evictor's pass spares a copy read since the last pass", true, 0, {"k2", "k3"}, true},
        {"room for a put ignores recency", false, 300, {"k1", "k2", "k3"}, true},
        {"room past what copies on disk free is not reached", false, 600, {"k1", "k2", "k3", "k4", "k5"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make(Options(600, 0, 1, 70, 90));    // full: 6 copies; level: 420 bytes
        Add(CopyKind::kWrite, "k0", false);  // held only in memory: never dropped
        Add(CopyKind::kWrite, "k1")->Touch();
        AddWrites(2, 6);
        EXPECT_EQ(mTier->TrimWrite(c.bytes, c.respectRecency, Drop()), c.reached);
        EXPECT_EQ(mDropped, c.dropped);
        EXPECT_TRUE(mHeld.contains("k0"));
    }
}

TEST_F(MemoryTierTest, ASecondChanceIsGivenOnce)
{
    Make(Options(600, 0, 1, 0, 90));  // level 0: every copy on disk goes
    Add(CopyKind::kWrite, "k0")->Touch();
    Add(CopyKind::kWrite, "k1");
    Add(CopyKind::kWrite, "k2")->Touch();
    EXPECT_TRUE(mTier->TrimWrite(0, true, Drop()));
    EXPECT_EQ(mDropped, (Keys{"k1", "k0", "k2"}));
}

TEST_F(MemoryTierTest, ACopyAwaitingWriteBackEndsOnlyTheEvictorsPass)
{
    Make(Options(300, 0, 1, 0, 90));
    Add(CopyKind::kWrite, "k0")->AwaitWriteBack();
    AddWrites(1, 3);
    EXPECT_FALSE(mTier->TrimWrite(0, true, Drop()));
    EXPECT_TRUE(mDropped.empty());
    EXPECT_TRUE(mTier->TrimWrite(200, false, Drop()));
    EXPECT_EQ(mDropped, (Keys{"k0", "k1"}));
}

TEST_F(MemoryTierTest, UnlinkingACopyNoListHoldsLeavesTheListsAlone)
{
    // A copy that a pass took out of its list, replaced or deleted meanwhile.
    Make(Options(300, 0, 1, 0, 90));
    AddWrites(0, 3);
    mTier->Unlink(CopyKind::kWrite, mHeld["k1"].first);
    mTier->Unlink(CopyKind::kWrite, mHeld["k1"].first);
    EXPECT_FALSE(mTier->TrimWrite(0, true, Drop()));  // k1 is still charged
    EXPECT_EQ(mDropped, (Keys{"k0", "k2"}));
}

TEST_F(MemoryTierTest, ChargingForAPutDropsCopiesOnDiskForRoom)
{
    Make(Options(400, 0, 1, 100, 90));
    Add(CopyKind::kWrite, "k0", false);
    AddWrites(1, 4);
    EXPECT_FALSE(mTier->ChargeWriteMakingRoom(401, Drop()));  // past the capacity
    EXPECT_TRUE(mDropped.empty());
    EXPECT_TRUE(mTier->ChargeWriteMakingRoom(200, Drop()));
    EXPECT_EQ(mDropped, (Keys{"k1", "k2"}));
    EXPECT_EQ(mTier->Used(CopyKind::kWrite), 400u);
    EXPECT_FALSE(mTier->ChargeWriteMakingRoom(300, Drop()));  // k0 cannot leave
    EXPECT_EQ(mDropped, (Keys{"k1", "k2", "k3"}));
    EXPECT_EQ(mTier->Used(CopyKind::kWrite), 300u);
}

TEST_F(MemoryTierTest, PassesEndOnceStopping)
{
    Make(Options(1000, 1, 1, 0, 0));
    AddWrites(0, 3);
    Add(CopyKind::kRead, "r0");
    mStopping = true;
    EXPECT_FALSE(mTier->TrimWrite(0, true, Drop()));
    mTier->TrimRead(Drop());
    EXPECT_FALSE(mTier->ChargeWriteMakingRoom(500, Drop()));
    EXPECT_TRUE(mDropped.empty());
}

}  // namespace
}  // namespace tarn::kiv::engine
