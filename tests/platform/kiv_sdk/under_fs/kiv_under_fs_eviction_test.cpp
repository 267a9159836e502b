// The disk tier in front of the cluster: clean objects make room for new
// ones, so puts of several times the local capacity all succeed and read
// back; a dirty object is never dropped.
#include <atomic>
#include <thread>

#include "ceph_fixture.h"
#include "test_scale.h"

namespace tarn::kiv::test {
namespace {

class CleanEvictionTest : public CephEngineTest {
protected:
    static EngineSetup SmallDisk()
    {
        EngineSetup setup;
        setup.memCap = 4 << 20;
        setup.devFileBytes = 32ull << 20;
        setup.diskEvictLevel = 70;
        return setup;
    }
};

TEST_F(CleanEvictionTest, SeveralTimesTheDiskAllSucceedAndReadBack)
{
    Start(SmallDisk());
    constexpr int kObjects = 480;  // 120 MiB through a 32 MiB disk
    constexpr size_t kSize = 256 << 10;
    for (int i = 0; i < kObjects; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), kSize)), KIV_OK) << Key(i);
    }
    EXPECT_LT(Resources().diskObjectCount, static_cast<uint64_t>(kObjects)) << "nothing left the disk";
    for (int i = 0; i < kObjects; ++i) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), kSize)) << Key(i) << " result " << result;
    }
    EXPECT_TRUE(Eventually([&] {
        for (int i = 0; i < kObjects; i += 37) {
            int result = 0;
            if (mProbe->Read(1, Key(i), result) != Value(Key(i), kSize)) {
                return false;
            }
        }
        return true;
    }));
}

TEST_F(CleanEvictionTest, SustainedStreamOfTenTimesTheDiskKeepsGoing)
{
    // Several putting threads write 64 KiB objects of ten times the disk at
    // the default water level, with disk segments of the default size: the
    // disk is full of records most of the time, its last free segments go
    // to tombstones, and dropping, compaction and (with a disk read share
    // and a reader of older keys) admission of fetched objects all need
    // room at once. Every put must be acknowledged (the cluster takes every
    // write) and read back byte for byte.
    constexpr size_t kSize = 64 << 10;
    constexpr int kPutters = 4;
    // 320 MiB through a 32 MiB disk; 96 MiB in sanitizer and unoptimised
    // builds, where the stream looks for memory and thread faults.
    constexpr int kObjects = kReducedScale ? 1536 : 5120;
    const struct {
        const char* what;
        int64_t diskReadRatio;
        bool reader;
    } cases[] = {
        {"puts alone", 0, false},
        {"puts beside reads admitted to the disk", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mProbe->Clear();
        EngineSetup setup;
        setup.memCap = 64ull << 20;
        setup.devFileBytes = 32ull << 20;
        setup.segmentSize = 4 << 20;
        setup.diskReadRatio = c.diskReadRatio;
        setup.diskWriteRatio = 8;
        setup.memReadRatio = c.diskReadRatio;
        setup.memWriteRatio = 8;
        Start(setup);
        LogCapture log;
        std::atomic<int> next{0};
        std::atomic<bool> putsDone{false};
        std::vector<std::atomic<int>> results(kObjects);
        for (auto& result : results) {
            result.store(-1);
        }
        std::vector<std::thread> threads;
        // A refused put ends the stream: each later one would wait the
        // I/O time-out too.
        std::atomic<bool> refusedAny{false};
        for (int t = 0; t < kPutters; ++t) {
            threads.emplace_back([&] {
                for (int i = next++; i < kObjects && !refusedAny.load(); i = next++) {
                    results[i] = Put(Key(i), Value(Key(i), kSize));
                    refusedAny = refusedAny.load() || results[i].load() != KIV_OK;
                }
            });
        }
        std::atomic<int> readsWrong{0};
        if (c.reader) {
            // Reads acknowledged keys put a while ago: most have left the
            // disk, so they are read through and queued for admission.
            threads.emplace_back([&] {
                for (int round = 0; round < 100000 && !putsDone.load(); ++round) {
                    const int upTo = std::min(next.load(), kObjects) - 4 * kPutters;
                    const int i = upTo > 0 ? round * 7919 % upTo : 0;
                    if (upTo <= 0 || results[i].load() != KIV_OK) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    int result = -1;
                    if (!Holds(Get(Key(i), result), Key(i), kSize)) {
                        ++readsWrong;
                    }
                }
            });
        }
        for (int t = 0; t < kPutters; ++t) {
            threads[t].join();
        }
        putsDone.store(true);
        for (size_t t = kPutters; t < threads.size(); ++t) {
            threads[t].join();
        }
        int unacknowledged = 0;
        int first = -1;
        for (int i = 0; i < kObjects; ++i) {
            if (results[i].load() != KIV_OK) {
                first = unacknowledged++ == 0 ? i : first;
            }
        }
        ASSERT_EQ(unacknowledged, 0) << "first: " << Key(first) << " result " << results[first].load();
        EXPECT_EQ(readsWrong.load(), 0) << "a read during the stream returned other bytes";
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_ERROR, "refused"), 0u);
        for (int i = 0; i < kObjects; ++i) {
            int result = -1;
            ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), kSize)) << Key(i) << " result " << result;
        }
        WipeLocalTiers();  // the next case starts empty
    }
}

}  // namespace
}  // namespace tarn::kiv::test
