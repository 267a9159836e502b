// Memory and disk tiers: eviction, batch reads, restart, corruption, failing
// devices, statistics and added disks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "engine_fixture.h"
#include "kiv_loop_device.h"
#include "kiv_run_command.h"

namespace tarn::kiv::test {
namespace {

using TierTest = EngineTest;

TEST_F(TierTest, EvictionFollowsTheWaterLevelChangedAtRunTime)
{
    EngineSetup setup;
    setup.memCap = 4ull << 20;
    // Level 100 keeps every object in memory at first, so the test can later see the evictor react
    // to a lower level.
    setup.memEvictLevel = 100;
    Start(setup);
    constexpr int kObjects = 48;  // 3 MiB of 64 KiB objects, within the write cache
    for (int i = 0; i < kObjects; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 64 << 10)), KIV_OK);
    }
    // The pause gives the background disk writes time to land before the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(DiskPathOf(Key(0)), DiskFile(0));  // written to disk by its put
    // All 48 objects still count as memory objects and none as disk objects, even though Key(0)
    // already has a disk path.
    EXPECT_EQ(Resources().memObjectCount, static_cast<uint64_t>(kObjects));
    EXPECT_EQ(Resources().diskObjectCount, 0u);

    // Lower the level: the evictor moves objects until the level holds.
    gTestMemEvictLevel = 25;
    // The bound is 4 MiB / 4 = 1 MiB, room for 16 of the 64 KiB objects. The wait ends once the
    // evictor has moved the rest out.
    ASSERT_TRUE(Eventually([] { return Resources().wCacheMemUsedSize <= (4ull << 20) / 4; }));
    EXPECT_FALSE(InMemory(Key(0)));  // the oldest went first
    EXPECT_TRUE(InMemory(Key(kObjects - 1)));
    // Every object is still returned whole, whether it is read from memory or from disk.
    for (int i = 0; i < kObjects; ++i) {
        int result = -1;
        ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), 64 << 10)) << i << " result " << result;
    }
}

TEST_F(TierTest, PutsBeyondMemoryGoToDiskThroughTheEvictor)
{
    EngineSetup setup;
    setup.memCap = 2ull << 20;
    setup.segmentSize = 4 << 20;
    Start(setup);
    for (int i = 0; i < 64; ++i) {  // 8 MiB through a 2 MiB write cache
        int result = KIV_ERR_NO_SPACE_RETRY;
        // NO_SPACE_RETRY means the write cache is full until the evictor frees room. The put is
        // repeated until it is accepted or fails with another code.
        while (result == KIV_ERR_NO_SPACE_RETRY) {
            result = Put(Key(i), Value(Key(i), 128 << 10));
        }
        ASSERT_EQ(result, KIV_OK) << i;
    }
    for (int i = 0; i < 64; ++i) {
        int result = -1;
        ASSERT_TRUE(Holds(Get(Key(i), result), Key(i), 128 << 10)) << i << " result " << result;
    }
    // Objects larger than the write cache are written through.
    ASSERT_EQ(Put("large", Value("large", 3 << 20)), KIV_OK);
    // 3 MiB is more than the whole 2 MiB cap, so the object goes straight to the disk file.
    EXPECT_EQ(DiskPathOf("large"), DiskFile(0));
    int result = -1;
    EXPECT_TRUE(Holds(Get("large", result), "large", 3 << 20));
}

TEST_F(TierTest, FullMemoryWithoutDiskRefusesPuts)
{
    EngineSetup setup;
    setup.memCap = 1ull << 20;
    // With no disk files there is no tier to evict into, so memory is the only place data can go.
    setup.devFiles = 0;
    Start(setup);
    ASSERT_EQ(Put("first", Value("first", 600 << 10)), KIV_OK);
    // 600 KiB + 600 KiB exceeds the 1 MiB cap, and nothing can be evicted, so the result is
    // NO_SPACE rather than the retry code.
    EXPECT_EQ(Put("second", Value("second", 600 << 10)), KIV_ERR_NO_SPACE);
    // A 2 MiB object is larger than the whole cap, so it is refused outright.
    EXPECT_EQ(Put("huge", Value("huge", 2 << 20)), KIV_ERR_NO_SPACE);
    int result = -1;
    EXPECT_TRUE(Holds(Get("first", result), "first", 600 << 10));  // nothing acknowledged was dropped
    ASSERT_EQ(KivDelete(kTenant, "first", Pt(1)), KIV_OK);
    // Deleting "first" frees its 600 KiB, and the same put now succeeds.
    EXPECT_EQ(Put("second", Value("second", 600 << 10)), KIV_OK);
}

TEST_F(TierTest, BatchGetServesMemoryWithoutCopyAndDiskInParallel)
{
    EngineSetup setup;
    setup.memEvictLevel = 100;
    Start(setup);
    constexpr uint32_t kItems = 6;
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < kItems; ++i) {
        keys.push_back(Key(static_cast<int>(i)));
        // Each item gets a different size, 4096 + i, so each buffer's length shows which object it
        // holds.
        ASSERT_EQ(Put(keys.back(), Value(keys.back(), 4096 + i)), KIV_OK);
    }
    // Items 0 to 2 are read from disk, 3 to 5 from memory.
    DropMemoryCopies(100);
    // Items 3 to 5 are put again after the memory copies were dropped, which leaves exactly three
    // objects in memory.
    for (uint32_t i = 3; i < kItems; ++i) {
        ASSERT_EQ(Put(keys[i], Value(keys[i], 4096 + i)), KIV_OK);
    }
    ASSERT_EQ(Resources().memObjectCount, 3u);

    std::vector<const char*> keyPointers;
    for (const auto& key : keys) {
        keyPointers.push_back(key.c_str());
    }
    // The extra key is never stored. It gets a per-item NOT_FOUND while the call as a whole still
    // returns OK.
    keyPointers.push_back("missing");
    const uint32_t count = kItems + 1;
    std::vector<uint64_t> offsets(count, 0);
    std::vector<uint64_t> lengths(count, 8192);
    std::vector<ObjLocation> locations(count, Pt(1));
    std::vector<char> own(8192);
    std::vector<void*> buffers(count, nullptr);
    // A non-null entry is used as given. Null entries are filled with buffers from the engine.
    buffers[1] = own.data();  // a disk item into the caller's buffer
    buffers[4] = nullptr;
    std::vector<uint64_t> readLengths(count, 0);
    std::vector<int32_t> results(count, 0);
    ASSERT_EQ(KivBatchGet(kTenant, keyPointers.data(), count, offsets.data(), lengths.data(), locations.data(),
                          buffers.data(), readLengths.data(), results.data()),
              KIV_OK);
    for (uint32_t i = 0; i < kItems; ++i) {
        ASSERT_EQ(results[i], KIV_OK) << i;
        ASSERT_EQ(readLengths[i], 4096 + i) << i;
        ASSERT_NE(buffers[i], nullptr);
        EXPECT_TRUE(Holds(std::string(static_cast<char*>(buffers[i]), readLengths[i]), keys[i], 4096 + i)) << i;
    }
    // The caller's buffer pointer comes back unchanged.
    EXPECT_EQ(buffers[1], own.data());
    EXPECT_EQ(results[kItems], KIV_ERR_NOT_FOUND);

    // Memory data stays pinned after the object is deleted, until released.
    ASSERT_EQ(KivDelete(kTenant, keys[5].c_str(), Pt(1)), KIV_OK);
    // The memory buffer for item 5 still holds the value after the delete, because it stays pinned
    // until released.
    EXPECT_TRUE(Holds(std::string(static_cast<char*>(buffers[5]), readLengths[5]), keys[5], 4096 + 5));

    // The release nulls every engine-supplied entry and leaves the caller's buffer in place.
    ASSERT_EQ(KivBatchGetFree(kTenant, buffers.data(), count), KIV_OK);
    EXPECT_EQ(buffers[0], nullptr);
    EXPECT_EQ(buffers[1], own.data());  // the caller's buffer is left alone
    EXPECT_EQ(buffers[5], nullptr);
    EXPECT_EQ(KivBatchGetFree(kTenant, buffers.data(), count), KIV_OK);  // a second release frees nothing
}

// Windows of batch reads, one after another or overlapping, on both I/O
// engines: every setting returns the bytes of every object, into engine
// buffers and into the caller's buffers, aligned or not, whole or in part.
TEST_F(TierTest, BatchGetFromDiskReturnsTheSameBytesForEveryWindowAndDepth)
{
    // One batch read setting: the keys and MiB in each window, and how many windows are in flight.
    // Each value goes into EngineSetup.
    struct Windows {
        int32_t keys;
        int32_t bytesMb;
        int32_t depth;
    };
    // The settings range from one key per window at depth 1 up to windows larger than all 30
    // objects together.
    const Windows settings[] = {{1, 1, 1}, {3, 1, 1}, {3, 1, 4}, {5, 1, 64}, {128, 64, 4}, {1024, 1024, 1}};
    // Sizes around the 4 KiB block and the 1 MiB window, and a small object
    // that shares its header block.
    const size_t sizes[] = {1, 100, 4095, 4096, 4097, 65536, 300000, 700000, 1 << 20, 12288};
    // The 30 objects cycle through the 10 sizes, so each size is stored three times.
    constexpr int kObjects = 30;
    // Every window setting runs on both I/O engines, each with a fresh engine.
    for (const char* ioEngine : {"sync", "io_uring"}) {
        for (const Windows& windows : settings) {
            SCOPED_TRACE(std::string(ioEngine) + " window keys " + std::to_string(windows.keys) + " MiB " +
                         std::to_string(windows.bytesMb) + " depth " + std::to_string(windows.depth));
            EngineSetup setup;
            setup.ioEngine = ioEngine;
            setup.devFileBytes = 128ull << 20;
            setup.segmentSize = 4 << 20;  // holds the 1 MiB objects
            setup.batchReadWindowKeys = windows.keys;
            setup.batchReadWindowBytesMb = windows.bytesMb;
            setup.batchReadPipelineDepth = windows.depth;
            ASSERT_NO_FATAL_FAILURE(Start(setup));
            std::vector<std::string> keys;
            std::vector<const char*> keyPointers;
            for (int i = 0; i < kObjects; ++i) {
                keys.push_back(Key(i));
                ASSERT_EQ(Put(keys.back(), Value(keys.back(), sizes[i % std::size(sizes)])), KIV_OK);
            }
            for (const auto& key : keys) {
                keyPointers.push_back(key.c_str());
            }
            DropMemoryCopies(90);
            // Even items into the engine's buffers; odd ones into one caller
            // block at odd offsets, every third of them from byte 7 on.
            std::vector<uint64_t> offsets(kObjects, 0);
            // Engine-buffer items ask for 2 MiB, which is more than the largest object (1 MiB), so
            // each returns its whole object.
            std::vector<uint64_t> lengths(kObjects, 1 << 21);
            std::vector<ObjLocation> locations(kObjects, Pt(1));
            // Each item gets a slot of 1 MiB + 8 bytes. The shift of up to 3 bytes by i % 4
            // misaligns the start and still leaves room for a 1 MiB read.
            std::vector<char> own(kObjects * ((1 << 20) + 8));
            std::vector<void*> buffers(kObjects, nullptr);
            for (int i = 1; i < kObjects; i += 2) {
                // For example, i = 3 starts at 3 * (1 MiB + 8) + 3 and reads from offset 7,
                // because 3 % 3 == 0.
                buffers[i] = own.data() + static_cast<size_t>(i) * ((1 << 20) + 8) + (i % 4);
                offsets[i] = i % 3 == 0 ? 7 : 0;
                lengths[i] = 1 << 20;
            }
            std::vector<uint64_t> readLengths(kObjects, 0);
            std::vector<int32_t> results(kObjects, -1);
            ASSERT_EQ(KivBatchGet(kTenant, keyPointers.data(), kObjects, offsets.data(), lengths.data(),
                                  locations.data(), buffers.data(), readLengths.data(), results.data()),
                      KIV_OK);
            for (int i = 0; i < kObjects; ++i) {
                const size_t size = sizes[i % std::size(sizes)];
                // skip is the offset clamped to the size. For i = 21 the size is 100 and the
                // offset 7, so readLength must be 93.
                const size_t skip = std::min<size_t>(offsets[i], size);
                ASSERT_EQ(results[i], KIV_OK) << i;
                ASSERT_EQ(readLengths[i], size - skip) << i;
                EXPECT_EQ(std::string(static_cast<char*>(buffers[i]), readLengths[i]),
                          Value(keys[i], size).substr(skip))
                    << i;
            }
            ASSERT_EQ(KivBatchGetFree(kTenant, buffers.data(), kObjects), KIV_OK);
            KivShutdown();
            // The disk file is removed after shutdown so the next setting does not start on this
            // run's data.
            std::remove(DiskFile(0).c_str());
        }
    }
}

TEST_F(TierTest, FailedBatchGetLeavesNothingToRelease)
{
    Start();
    ASSERT_EQ(Put("a", "aaaa"), KIV_OK);
    const char* keys[] = {"a"};
    uint64_t offsets[] = {0};
    uint64_t lengths[] = {4};
    ObjLocation locations[] = {Pt(1)};
    void* buffers[] = {nullptr};
    uint64_t readLengths[] = {0};
    int32_t results[] = {0};
    // An unknown tenant fails the whole call. The buffer entry stays null, so the release
    // afterwards has nothing to free.
    EXPECT_EQ(KivBatchGet(kTenant + 1, keys, 1, offsets, lengths, locations, buffers, readLengths, results),
              KIV_ERR_NO_CACHE);
    EXPECT_EQ(buffers[0], nullptr);
    EXPECT_EQ(KivBatchGetFree(kTenant, buffers, 1), KIV_OK);
    // A null buffers array is refused as invalid.
    EXPECT_EQ(KivBatchGet(kTenant, keys, 1, offsets, lengths, locations, nullptr, readLengths, results),
              KIV_ERR_INVALID_ARG);
    // A count of 0 with every array null succeeds and reads nothing, and so does releasing it.
    EXPECT_EQ(KivBatchGet(kTenant, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), KIV_OK);
    EXPECT_EQ(KivBatchGetFree(kTenant, nullptr, 0), KIV_OK);
}

TEST_F(TierTest, RestartKeepsCachesAndObjects)
{
    EngineSetup setup;
    setup.memEvictLevel = 100;
    Start(setup);
    ASSERT_EQ(KivCreateCache(11, KivCacheAttr{8, 9}), KIV_OK);
    ASSERT_EQ(KivPut(11, "other", "x", 1, Pt(0)), KIV_OK);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 10000)), KIV_OK);
    }
    // The replacement of Key(3) and the deletion of Key(4) must both survive the restart.
    ASSERT_EQ(Put(Key(3), "replaced"), KIV_OK);
    ASSERT_EQ(KivDelete(kTenant, Key(4).c_str(), Pt(1)), KIV_OK);
    ObjInfo before{};
    // The stat time taken here is compared after the restart, to show it is kept rather than
    // reset.
    ASSERT_EQ(KivStat(kTenant, Key(0).c_str(), Pt(1), &before), KIV_OK);
    // A destroyed cache whose objects were on disk does not come back.
    ASSERT_EQ(KivCreateCache(12, KivCacheAttr{0, 0}), KIV_OK);
    ASSERT_EQ(KivPut(12, "gone", "x", 1, Pt(0)), KIV_OK);
    // The upgrade prepare forces "gone" to disk before the destroy, so the restart meets a disk
    // record of a destroyed cache.
    ASSERT_EQ(KivNotifyUpgradePrepare(12), KIV_OK);
    ASSERT_TRUE(Eventually([] { return KivCheckUpgradeReady(12) == KIV_OK; }));
    ASSERT_EQ(KivDestroyCache(12), KIV_OK);

    Restart();
    uint64_t gone = 0;
    EXPECT_EQ(KivGetCache(12, &gone), KIV_ERR_NO_CACHE);
    uint64_t id = 0;
    EXPECT_EQ(KivGetCache(11, &id), KIV_OK);
    int result = -1;
    for (int i = 0; i < 10; ++i) {
        const std::string got = Get(Key(i), result);
        if (i == 4) {
            EXPECT_EQ(result, KIV_ERR_NOT_FOUND);
        } else {
            EXPECT_TRUE(i == 3 ? got == "replaced" : Holds(got, Key(i), 10000)) << i;
        }
    }
    ObjInfo after{};
    ASSERT_EQ(KivStat(kTenant, Key(0).c_str(), Pt(1), &after), KIV_OK);
    // The restart keeps the object's time exactly.
    EXPECT_EQ(after.time, before.time);
    char one = 0;
    uint64_t readLength = 0;
    // Cache 11 comes back with its object too, not just the kTenant cache.
    EXPECT_EQ(KivGet(11, "other", 0, 1, Pt(0), &one, &readLength), KIV_OK);
    EXPECT_EQ(one, 'x');
}

// Flips one byte of the first occurrence of needle in the file at path.
bool CorruptFile(const std::string& path, const std::string& needle)
{
    // The whole file is read only to find where needle starts. The function returns false when
    // needle is absent.
    const std::string content = TempDir::ReadFile(path);
    const size_t at = content.find(needle);
    if (at == std::string::npos) {
        return false;
    }
    const int fd = open(path.c_str(), O_WRONLY);
    // ~ inverts every bit of the middle byte, so the written byte always differs from the
    // original.
    const char flipped = static_cast<char>(~needle[needle.size() / 2]);
    const bool written = pwrite(fd, &flipped, 1, static_cast<off_t>(at + needle.size() / 2)) == 1;
    close(fd);
    return written;
}

TEST_F(TierTest, CorruptRecordIsNeverReturned)
{
    EngineSetup setup;
    setup.memEvictLevel = 0;  // everything to disk at once
    Start(setup);
    const std::string victim = Value("victim", 20000);
    ASSERT_EQ(Put("victim", victim), KIV_OK);
    ASSERT_EQ(Put("intact", Value("intact", 20000)), KIV_OK);
    // Both records must be on disk before shutdown, or the corruption below could miss the victim.
    ASSERT_TRUE(Eventually([] { return !DiskPathOf("victim").empty() && !DiskPathOf("intact").empty(); }));
    KivShutdown();
    // A 64-byte slice from inside victim's data finds its bytes in the disk file. The middle byte
    // of that slice is flipped while the engine is stopped.
    ASSERT_TRUE(CorruptFile(DiskFile(0), victim.substr(8000, 64)));

    Start(setup);
    int result = -1;
    const std::string got = Get("victim", result);
    // The test does not pin a specific code. It requires only that the get fails and the damaged
    // bytes are never returned.
    EXPECT_NE(result, KIV_OK);
    EXPECT_FALSE(got == victim);
    EXPECT_TRUE(Holds(Get("intact", result), "intact", 20000));
}

TEST_F(TierTest, HitCountersAndResources)
{
    EngineSetup setup;
    setup.memCap = 8ull << 20;
    // With an 8 MiB cap, ratios 2 and 6 give a 2 MiB read cache (8 * 2 / 8) and a 6 MiB write
    // cache (8 * 6 / 8), as checked below.
    setup.memReadRatio = 2;
    setup.memWriteRatio = 6;
    setup.memEvictLevel = 100;
    Start(setup);
    ASSERT_EQ(Put("disk", Value("disk", 1000)), KIV_OK);
    DropMemoryCopies(100);
    ASSERT_EQ(Put("mem", Value("mem", 3000)), KIV_OK);

    CacheHitStat before{};
    CacheHitStat* nodes = nullptr;
    uint64_t nodeCount = 0;
    ASSERT_EQ(KivShowCacheHitRatio(&before, &nodes, &nodeCount), KIV_OK);
    // This is a baseline snapshot. The per-node array is freed with the count it came with.
    KivFreeCacheHitPtr(&nodes, nodeCount);
    int result = -1;
    Get("mem", result);
    Get("mem", result);
    Get("disk", result);
    // Four gets: "mem" twice, "disk" once and a missing key once. That gives total 4, mem 2, disk
    // 1, hits 3 (2 + 1) and backend 1 for the miss.
    Get("none", result);
    CacheHitStat after{};
    ASSERT_EQ(KivShowCacheHitRatio(&after, &nodes, &nodeCount), KIV_OK);
    // There is one node, and its write-cache total equals the aggregate.
    ASSERT_EQ(nodeCount, 1u);
    EXPECT_EQ(nodes[0].wcache_total, after.wcache_total);
    EXPECT_EQ(KivFreeCacheHitPtr(&nodes, nodeCount), KIV_OK);
    EXPECT_EQ(nodes, nullptr);
    EXPECT_EQ(after.wcache_total - before.wcache_total, 4u);
    EXPECT_EQ(after.wcache_mem - before.wcache_mem, 2u);
    EXPECT_EQ(after.wcache_disk - before.wcache_disk, 1u);
    EXPECT_EQ(after.wcache_hit - before.wcache_hit, 3u);
    EXPECT_EQ(after.backend - before.backend, 1u);

    const CacheResourceInfo info = Resources();
    EXPECT_EQ(info.rCacheMemCapacity, 2ull << 20);
    EXPECT_EQ(info.wCacheMemCapacity, 6ull << 20);
    // Only "mem" is held in memory, so memory use is exactly its 3000 bytes. "disk" counts toward
    // at least 1000 bytes of disk use.
    EXPECT_EQ(info.wCacheMemUsedSize, 3000u);
    EXPECT_GT(info.wCacheDiskCapacity, 0u);
    EXPECT_GE(info.wCacheDiskUsedSize, 1000u);
    EXPECT_EQ(info.memObjectCount, 1u);
    EXPECT_EQ(info.diskObjectCount, 1u);

    // A load copies the disk object into the read cache; reads then hit memory there.
    struct Done {
        sem_t sem;
        int result;
    } done{};
    sem_init(&done.sem, 0, 0);
    // The callback lambda captures nothing, so it converts to a plain function pointer, and Done
    // is reached through the context pointer.
    ASSERT_EQ(KivLoad(
                  kTenant, "disk", 0, 1000, Pt(1),
                  [](void* context, int32_t loaded) {
                      static_cast<Done*>(context)->result = loaded;
                      sem_post(&static_cast<Done*>(context)->sem);
                  },
                  &done),
              KIV_OK);
    sem_wait(&done.sem);
    sem_destroy(&done.sem);
    EXPECT_EQ(done.result, KIV_OK);
    // The load copied exactly the 1000 bytes of "disk" into the read cache.
    EXPECT_EQ(Resources().rCacheMemUsedSize, 1000u);
    EXPECT_TRUE(Holds(Get("disk", result), "disk", 1000));
    CacheHitStat last{};
    ASSERT_EQ(KivShowCacheHitRatio(&last, &nodes, &nodeCount), KIV_OK);
    KivFreeCacheHitPtr(&nodes, nodeCount);
    // The get after the load counts one read-cache memory hit.
    EXPECT_EQ(last.rcache_mem - after.rcache_mem, 1u);
}

TEST_F(TierTest, AddDiskRefusesWhatIsNotARawDevice)
{
    Start();
    // A null or empty path is an invalid argument. A missing path or a regular file is a path that
    // is not a usable disk.
    EXPECT_EQ(KivAddDisk(nullptr), KIV_ERR_INVALID_ARG);
    EXPECT_EQ(KivAddDisk(""), KIV_ERR_INVALID_ARG);
    EXPECT_EQ(KivAddDisk(mDir.File("missing").c_str()), KIV_ERR_DISK_INVALID);
    ASSERT_TRUE(mDir.WriteFile("plain", "not a device"));
    EXPECT_EQ(KivAddDisk(mDir.File("plain").c_str()), KIV_ERR_DISK_INVALID);
}

TEST_F(TierTest, AddDiskUsesTheDeviceAndRecordsIt)
{
    std::string reason;
    // The test is skipped where loop devices cannot be created.
    if (!LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << reason;
    }
    LoopDeviceOptions options;
    options.sizeBytes = 32ull << 20;
    auto device = LoopDevice::Create(options, reason);
    ASSERT_TRUE(device) << reason;
    mConfPath = mDir.File("veyra.conf");
    // The configuration names one disk path before the start, and the added device is appended to
    // it.
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "veyra.mem.size_in_gb = 1\nveyra.disk.path = /dev/first\n"));
    EngineSetup setup;
    setup.devFiles = 0;  // the engine starts without a disk
    setup.memEvictLevel = 0;
    Start(setup);
    ASSERT_EQ(KivAddDisk(device->Path().c_str()), KIV_OK);
    // Adding the same device a second time is refused with EXISTS.
    EXPECT_EQ(KivAddDisk(device->Path().c_str()), KIV_ERR_EXISTS);
    ASSERT_EQ(Put("on-device", Value("on-device", 5000)), KIV_OK);
    ASSERT_TRUE(Eventually([] { return !DiskPathOf("on-device").empty(); }));
    EXPECT_EQ(DiskPathOf("on-device"), device->Path());
    // Recorded beside the configuration file for the next start.
    EXPECT_EQ(TempDir::ReadFile(mDir.File("veyra.conf.bak")),
              "veyra.mem.size_in_gb = 1\nveyra.disk.path = /dev/first:" + device->Path() + "\n");
    // The configuration file itself is left untouched. The new path goes into the .bak copy,
    // joined to the old one with a colon.
    EXPECT_EQ(TempDir::ReadFile(mConfPath), "veyra.mem.size_in_gb = 1\nveyra.disk.path = /dev/first\n");
    KivShutdown();
    // The configuration singleton outlives the engine, so the added disk path is cleared here.
    KivConfig::Instance()->mDaemonConfig.diskPaths.clear();
}

// A disk that a start refuses is refused by adddisk too, before anything is
// formatted or recorded: the next start finds the configuration as it was.
// The disk is added to an engine with a disk and to one without any (whose
// store the addition opens).
struct UnfitDiskCase {
    const char* name;
    LoopDeviceOptions options;
    unsigned partition;                                  // the disk to add; 0: the whole device
    std::function<bool(const std::string& path)> spoil;  // what it holds; true when done
};

TEST_F(TierTest, AddDiskRefusesWhatTheStartRefusesAndRecordsNothing)
{
    std::string reason;
    if (!LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << reason;
    }
    LoopDeviceOptions plain;
    plain.sizeBytes = 32ull << 20;
    LoopDeviceOptions shared = plain;
    shared.partitionBytes = {12ull << 20, 0};
    // An ext4 file system is mounted on partition 1 while partition 2 is the disk offered for
    // adding.
    shared.mountExt4 = true;
    shared.mountPartition = 1;
    const auto leaveBlank = [](const std::string&) { return true; };
    const UnfitDiskCase cases[] = {
        {"swap signature", plain, 0,
         [](const std::string& path) {
             // mkswap writes a swap signature onto the device.
             return RunCommand({"mkswap", path}) == 0;
         }},
        {"partition with a mounted sibling", shared, 2, leaveBlank},
        {"foreign bytes without a known signature", plain, 0,
         [](const std::string& path) {
             // Opening with std::ios::in as well stops the ofstream from truncating, so the 4096
             // 'x' bytes overwrite the start of the device.
             std::ofstream out(path, std::ios::binary | std::ios::in);
             out << std::string(4096, 'x');
             return static_cast<bool>(out.flush());
         }},
    };
    // The first MiB is captured before and after, to prove a refused disk is never written.
    const auto firstMiB = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::string data(1 << 20, '\0');
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        return data;
    };
    const std::string conf = "veyra.mem.size_in_gb = 1\nveyra.disk.path = /dev/first\n";
    for (const UnfitDiskCase& c : cases) {
        // Each case runs against an engine with one disk file and against one with none.
        for (const int devFiles : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + (devFiles == 0 ? ", engine without a disk" : ""));
            auto device = LoopDevice::Create(c.options, reason);
            ASSERT_TRUE(device) << reason;
            const std::string path = c.partition == 0 ? device->Path() : device->PartitionPath(c.partition);
            ASSERT_TRUE(c.spoil(path));
            const std::string before = firstMiB(path);
            // Any .bak left by an earlier iteration is removed, so its absence after the refusal
            // means something.
            unlink(mDir.File("veyra.conf.bak").c_str());
            ASSERT_TRUE(mDir.WriteFile("veyra.conf", conf));
            mConfPath = mDir.File("veyra.conf");
            EngineSetup setup;
            setup.devFiles = devFiles;
            Start(setup);

            EXPECT_EQ(KivAddDisk(path.c_str()), KIV_ERR_DISK_INVALID);
            // access returns -1 when no .bak file was written.
            EXPECT_EQ(access(mDir.File("veyra.conf.bak").c_str(), F_OK), -1);
            EXPECT_EQ(TempDir::ReadFile(mDir.File("disks.list")).find(path), std::string::npos);
            EXPECT_EQ(TempDir::ReadFile(mConfPath), conf);
            EXPECT_TRUE(firstMiB(path) == before) << "the refused disk was written to";
            ASSERT_NO_FATAL_FAILURE(Restart());
            // After the restart the disk count is what the setup gave, so the refused disk was not
            // recorded anywhere.
            EXPECT_EQ(Resources().diskNum, static_cast<uint32_t>(devFiles));

            // The start refuses the same disk, also without writing to it.
            KivShutdown();
            // The same disk is now named as a raw disk for the next start, which must refuse it in
            // the same way.
            setup.rawDisks = {path};
            ASSERT_EQ(ConfigureEngine(setup, {}), KIV_OK);
            EXPECT_EQ(KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{mDir.Path(), mConfPath}),
                      KIV_ERR_DISK_INVALID);
            EXPECT_TRUE(firstMiB(path) == before) << "the refused disk was written to";
            // The configuration singleton outlives the engine, so the refused path is cleared
            // before the next case.
            KivConfig::Instance()->mDaemonConfig.diskPaths.clear();
        }
    }
}

}  // namespace
}  // namespace tarn::kiv::test
