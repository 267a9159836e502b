// Cache lifecycle and single-object operations through the C interface.
#include <semaphore.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "engine_fixture.h"
#include "kiv_service.h"

namespace tarn::kiv::test {
namespace {

using ObjectTest = EngineTest;

TEST_F(ObjectTest, CacheLifecycle)
{
    Start();
    // Start leaves a cache for kTenant in place, so creating it again is refused with
    // KIV_ERR_EXISTS whatever attributes are passed.
    EXPECT_EQ(KivCreateCache(kTenant, KivCacheAttr{1, 1}), KIV_ERR_EXISTS);
    // The second attribute value, 6, is what ListCache reports below as this cache's strategy.
    ASSERT_EQ(KivCreateCache(9, KivCacheAttr{5, 6}), KIV_OK);
    uint64_t id = 0;
    ASSERT_EQ(KivGetCache(9, &id), KIV_OK);
    EXPECT_EQ(id, 9u);  // the cache id is the tenant id
    // Tenant 10 was never created, so the lookup reports NO_CACHE. A null out pointer is refused
    // as invalid even for a tenant whose cache exists.
    EXPECT_EQ(KivGetCache(10, &id), KIV_ERR_NO_CACHE);
    EXPECT_EQ(KivGetCache(9, nullptr), KIV_ERR_INVALID_ARG);

    // The indexing below relies on the kTenant cache from Start coming first and tenant 9 second.
    const std::vector<CacheInfo> caches = KivService::ListCache();
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_EQ(caches[0].tenantId, kTenant);
    EXPECT_EQ(caches[0].affinity, 3u);
    EXPECT_EQ(caches[1].tenantId, 9u);
    EXPECT_EQ(caches[1].strategy, 6u);

    // The object put here is what the re-created cache must not show. After the destroy, a second
    // destroy and any put to tenant 9 both report NO_CACHE.
    ASSERT_EQ(KivPut(9, "k", "v", 1, Pt(0)), KIV_OK);
    ASSERT_EQ(KivDestroyCache(9), KIV_OK);
    EXPECT_EQ(KivDestroyCache(9), KIV_ERR_NO_CACHE);
    EXPECT_EQ(KivPut(9, "k", "v", 1, Pt(0)), KIV_ERR_NO_CACHE);
    // A new cache of the same tenant starts empty.
    ASSERT_EQ(KivCreateCache(9, KivCacheAttr{0, 0}), KIV_OK);
    char buffer[4];
    uint64_t readLength = 0;
    // Offset 0 and length 4 fit the 4-byte buffer, so NOT_FOUND can only come from the missing
    // object.
    EXPECT_EQ(KivGet(9, "k", 0, 4, Pt(0), buffer, &readLength), KIV_ERR_NOT_FOUND);
    // Object tenants above 32 bits name no cache.
    EXPECT_EQ(KivPut((1ull << 32) | kTenant, "k", "v", 1, Pt(0)), KIV_ERR_NO_CACHE);
}

TEST_F(ObjectTest, PutGetStatDelete)
{
    Start();
    // The 10000-byte value is large enough for the range reads below. before is in whole seconds,
    // so it bounds the stat time from below.
    const std::string value = Value("obj", 10000);
    const time_t before = std::time(nullptr);
    ASSERT_EQ(Put("obj", value), KIV_OK);
    int result = -1;
    // Get is the fixture helper: it returns the bytes read and stores the call's code in result.
    EXPECT_TRUE(Get("obj", result) == value);
    EXPECT_EQ(result, KIV_OK);

    // A range, and a length beyond the end that yields only what exists.
    std::string part(100, '\0');
    uint64_t readLength = 0;
    // Offset 9950 with length 100 on a 10000-byte object leaves only bytes 9950 to 9999, so
    // readLength is 50 and only the first 50 bytes of part are compared.
    ASSERT_EQ(KivGet(kTenant, "obj", 9950, 100, Pt(1), part.data(), &readLength), KIV_OK);
    EXPECT_EQ(readLength, 50u);
    EXPECT_TRUE(part.substr(0, 50) == value.substr(9950));
    // Offset 10001 lies past the 10000-byte object, so the call is refused as invalid rather than
    // returning zero bytes.
    EXPECT_EQ(KivGet(kTenant, "obj", 10001, 1, Pt(1), part.data(), &readLength), KIV_ERR_INVALID_ARG);

    ObjInfo info{};
    // The stat time must fall between the time taken before the put and the current time, so it is
    // on the same seconds clock as std::time.
    ASSERT_EQ(KivStat(kTenant, "obj", Pt(1), &info), KIV_OK);
    EXPECT_STREQ(info.key, "obj");
    EXPECT_EQ(info.size, 10000u);
    EXPECT_GE(info.time, before);
    EXPECT_LE(info.time, std::time(nullptr));

    // Overwrite, then delete.
    ASSERT_EQ(Put("obj", "short"), KIV_OK);
    // The 5-byte value replaces the whole 10000-byte object, not just its first bytes.
    EXPECT_EQ(Get("obj", result), "short");
    ASSERT_EQ(KivDelete(kTenant, "obj", Pt(1)), KIV_OK);
    // Deleting an object that is already gone reports NOT_FOUND, not OK.
    EXPECT_EQ(KivDelete(kTenant, "obj", Pt(1)), KIV_ERR_NOT_FOUND);
    // Only the result code matters here; the returned bytes are ignored.
    Get("obj", result);
    EXPECT_EQ(result, KIV_ERR_NOT_FOUND);
    EXPECT_EQ(KivStat(kTenant, "obj", Pt(1), &info), KIV_ERR_NOT_FOUND);

    // An empty object exists with size 0.
    ASSERT_EQ(KivPut(kTenant, "empty", nullptr, 0, Pt(1)), KIV_OK);
    ASSERT_EQ(KivStat(kTenant, "empty", Pt(1), &info), KIV_OK);
    EXPECT_EQ(info.size, 0u);
}

TEST_F(ObjectTest, ObjectsLiveInTheirPartition)
{
    Start();
    // Both words start at 99, so the test shows that KivCalcLocation overwrites each of them.
    ObjLocation location{{99, 99}};
    // 4 * 1000 + 3 = 4003, and 4003 % 4 = 3, which lands in words[0] while words[1] is cleared.
    ASSERT_EQ(KivCalcLocation(kTenant, 4 * 1000 + 3, &location), KIV_OK);
    EXPECT_EQ(location.words[0], 3u);  // seed % ptsCount (4)
    EXPECT_EQ(location.words[1], 0u);
    EXPECT_EQ(KivLocationPartition(location), 3);
    EXPECT_EQ(KivCalcLocation(kTenant, 1, nullptr), KIV_ERR_INVALID_ARG);

    // The same key in partitions 3 and 2 makes two separate objects. Each get sees only its own
    // partition's value, and partition 0 holds none.
    ASSERT_EQ(Put("same", "in three", Pt(3)), KIV_OK);
    ASSERT_EQ(Put("same", "in two", Pt(2)), KIV_OK);
    int result = -1;
    EXPECT_EQ(Get("same", result, Pt(3)), "in three");
    EXPECT_EQ(Get("same", result, Pt(2)), "in two");
    Get("same", result, Pt(0));
    EXPECT_EQ(result, KIV_ERR_NOT_FOUND);
}

TEST_F(ObjectTest, InvalidArgumentsAreRefused)
{
    Start();
    // maxKey is accepted and longKey, one character longer, is refused, so KIV_MAX_KEY_LEN is an
    // inclusive limit.
    const std::string longKey(KIV_MAX_KEY_LEN + 1, 'k');
    const std::string maxKey(KIV_MAX_KEY_LEN, 'k');
    // Each row drives both a put and a get, and both must return the expected code.
    struct Case {
        const char* name;
        const char* key;
        ObjLocation location;
        int expected;
    } cases[] = {
        {"null key", nullptr, Pt(0), KIV_ERR_INVALID_ARG},
        {"empty key", "", Pt(0), KIV_ERR_INVALID_ARG},
        {"key too long", longKey.c_str(), Pt(0), KIV_ERR_INVALID_ARG},
        {"longest key", maxKey.c_str(), Pt(0), KIV_OK},
        {"partition beyond the count", "k", Pt(4), KIV_ERR_INVALID_ARG},
        {"second word set", "k", ObjLocation{{0, 1}}, KIV_ERR_INVALID_ARG},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KivPut(kTenant, c.key, "v", 1, c.location), c.expected) << c.name;
        char buffer[1];
        uint64_t readLength = 0;
        // The get reads 1 byte at offset 0. For the longest key it succeeds because the put just
        // before stored "v".
        const int get = KivGet(kTenant, c.key, 0, 1, c.location, buffer, &readLength);
        EXPECT_EQ(get, c.expected) << c.name;
    }
    // A null data pointer with a nonzero length is refused. This differs from the accepted empty
    // put with length 0.
    EXPECT_EQ(KivPut(kTenant, "k", nullptr, 5, Pt(0)), KIV_ERR_INVALID_ARG);
    char buffer[1];
    // A null readLength for KivGet and a null info for KivStat are both refused as invalid.
    EXPECT_EQ(KivGet(kTenant, "k", 0, 1, Pt(0), buffer, nullptr), KIV_ERR_INVALID_ARG);
    EXPECT_EQ(KivStat(kTenant, "k", Pt(0), nullptr), KIV_ERR_INVALID_ARG);
}

TEST_F(ObjectTest, BatchExist)
{
    Start();
    ASSERT_EQ(Put("a", "1"), KIV_OK);
    ASSERT_EQ(Put("c", "3"), KIV_OK);
    const char* keys[] = {"a", "b", "c"};
    const ObjLocation locations[] = {Pt(1), Pt(1), Pt(2)};
    // Every slot starts at 9, so each one is shown to be overwritten: nonzero for a present key, 0
    // for an absent one.
    uint8_t exists[3] = {9, 9, 9};
    // "c" was put without a location and is asked for in partition 2, so it reports absent, the
    // same as "b", which was never put.
    ASSERT_EQ(KivBatchExist(kTenant, keys, locations, 3, exists), KIV_OK);
    EXPECT_NE(exists[0], 0);
    EXPECT_EQ(exists[1], 0);
    EXPECT_EQ(exists[2], 0);  // "c" lives in partition 1

    // A batch of KIV_MAX_BATCH_EXIST keys is the largest one accepted. One key more is refused as
    // invalid.
    std::vector<const char*> many(KIV_MAX_BATCH_EXIST + 1, "a");
    std::vector<ObjLocation> manyLocations(many.size(), Pt(1));
    std::vector<uint8_t> flags(many.size());
    EXPECT_EQ(KivBatchExist(kTenant, many.data(), manyLocations.data(), KIV_MAX_BATCH_EXIST, flags.data()), KIV_OK);
    EXPECT_EQ(KivBatchExist(kTenant, many.data(), manyLocations.data(), KIV_MAX_BATCH_EXIST + 1, flags.data()),
              KIV_ERR_INVALID_ARG);
    // An unknown tenant fails the whole call with NO_CACHE, even for a single key.
    EXPECT_EQ(KivBatchExist(kTenant + 1, keys, locations, 1, exists), KIV_ERR_NO_CACHE);
}

TEST_F(ObjectTest, ListAllByPrefix)
{
    Start();
    // log/2 is put first and into a different partition than log/1. The listing still returns
    // log/1 first, and it covers both partitions.
    ASSERT_EQ(Put("log/2", "bb", Pt(2)), KIV_OK);
    ASSERT_EQ(Put("log/1", "a", Pt(0)), KIV_OK);
    ASSERT_EQ(Put("data/1", "ccc"), KIV_OK);
    ObjInfo* objs = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(KivListAll(kTenant, "log/", &objs, &count), KIV_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(objs[0].key, "log/1");
    EXPECT_EQ(objs[0].size, 1u);
    EXPECT_STREQ(objs[1].key, "log/2");
    EXPECT_EQ(objs[1].size, 2u);
    // Freeing the list also sets the caller's pointer to null.
    EXPECT_EQ(KivFreeListResources(&objs), KIV_OK);
    EXPECT_EQ(objs, nullptr);

    // A prefix that matches nothing still succeeds, with count 0, and freeing that result is
    // accepted.
    ASSERT_EQ(KivListAll(kTenant, "nothing", &objs, &count), KIV_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(KivFreeListResources(&objs), KIV_OK);
    // The empty prefix matches all three keys put in this test.
    ASSERT_EQ(KivListAll(kTenant, "", &objs, &count), KIV_OK);
    EXPECT_EQ(count, 3u);
    KivFreeListResources(&objs);
    // A null prefix is refused, unlike the empty one.
    EXPECT_EQ(KivListAll(kTenant, nullptr, &objs, &count), KIV_ERR_INVALID_ARG);
}

// Shared between the test thread and OnLoaded. sem wakes the waiter, calls counts how many times
// the callback ran, and result and thread hold what the last call delivered.
struct LoadWaiter {
    sem_t sem;
    std::atomic<int> calls{0};
    int result = -1;
    std::thread::id thread;
};

// Completion callback for KivLoad, where context is the LoadWaiter passed with the request. Every
// field is written before sem_post, so the thread that returns from sem_wait reads them complete.
void OnLoaded(void* context, int32_t result)
{
    auto* waiter = static_cast<LoadWaiter*>(context);
    waiter->result = result;
    waiter->thread = std::this_thread::get_id();
    waiter->calls.fetch_add(1);
    sem_post(&waiter->sem);
}

TEST_F(ObjectTest, LoadCompletesOnceOnAnEngineThread)
{
    Start();
    ASSERT_EQ(Put("present", Value("present", 5000)), KIV_OK);
    struct Case {
        const char* key;
        int delivered;
    } cases[] = {{"present", KIV_OK}, {"absent", KIV_ERR_NOT_FOUND}};
    for (const Case& c : cases) {
        LoadWaiter waiter;
        // The semaphore starts at 0 and is shared only between threads of this process.
        sem_init(&waiter.sem, 0, 0);
        // The call returns OK for the absent key too. NOT_FOUND arrives only through the callback.
        ASSERT_EQ(KivLoad(kTenant, c.key, 0, 5000, Pt(1), OnLoaded, &waiter), KIV_OK);
        sem_wait(&waiter.sem);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second call would show up here
        EXPECT_EQ(waiter.calls.load(), 1) << c.key;
        EXPECT_EQ(waiter.result, c.delivered) << c.key;
        // The callback ran on a thread other than the test's, so KivLoad completes asynchronously
        // rather than inside the call.
        EXPECT_NE(waiter.thread, std::this_thread::get_id());
        sem_destroy(&waiter.sem);
    }
    // A refused request never calls back.
    LoadWaiter refused;
    EXPECT_EQ(KivLoad(kTenant + 1, "present", 0, 1, Pt(1), OnLoaded, &refused), KIV_ERR_NO_CACHE);
    EXPECT_EQ(KivLoad(kTenant, "present", 0, 1, Pt(1), nullptr, &refused), KIV_ERR_INVALID_ARG);
    // Neither refused call touched the waiter, so its counter is still 0.
    EXPECT_EQ(refused.calls.load(), 0);
}

TEST_F(ObjectTest, OperationsWithoutARunningEngine)
{
    // Before Start, puts and cache creation return NOT_STARTED, and ListCache returns nothing.
    EXPECT_EQ(KivPut(kTenant, "k", "v", 1, Pt(0)), KIV_ERR_NOT_STARTED);
    EXPECT_EQ(KivCreateCache(kTenant, KivCacheAttr{0, 0}), KIV_ERR_NOT_STARTED);
    EXPECT_TRUE(KivService::ListCache().empty());
    void* buffers[2] = {nullptr, nullptr};
    // Releasing an array of null buffers succeeds even though no engine is running.
    EXPECT_EQ(KivBatchGetFree(kTenant, buffers, 2), KIV_OK);
    Start();
    // Once the engine runs, a second KivInitialize is refused with EXISTS.
    EXPECT_EQ(KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{}), KIV_ERR_EXISTS);
}

TEST_F(ObjectTest, UpgradeHoldsWritesUntilFinished)
{
    EngineSetup setup;
    setup.memEvictLevel = 100;  // nothing leaves memory on its own
    Start(setup);
    for (int i = 0; i < 20; ++i) {
        // Level 100 keeps the 20 objects of 4096 bytes in memory, so the prepare step has data
        // left to flush.
        ASSERT_EQ(Put("u" + std::to_string(i), Value("u", 4096)), KIV_OK);
    }
    EXPECT_EQ(KivCheckUpgradeReady(kTenant), KIV_ERR_INVALID_ARG);  // nothing prepared
    ASSERT_EQ(KivNotifyUpgradePrepare(kTenant), KIV_OK);
    // Writes are held from the moment of the prepare call: a put returns BUSY while the flush is
    // still running.
    EXPECT_EQ(Put("late", "x"), KIV_ERR_BUSY);
    // Readiness is polled because the flush to disk completes in the background.
    EXPECT_TRUE(Eventually([] { return KivCheckUpgradeReady(kTenant) == KIV_OK; }));
    EXPECT_FALSE(DiskPathOf("u0").empty());  // flushed to disk
    ASSERT_EQ(KivNotifyUpgradeFinish(kTenant), KIV_OK);
    EXPECT_EQ(Put("late", "x"), KIV_OK);
    // Preparing an upgrade for a tenant with no cache reports NO_CACHE.
    EXPECT_EQ(KivNotifyUpgradePrepare(kTenant + 1), KIV_ERR_NO_CACHE);
}

}  // namespace
}  // namespace tarn::kiv::test
