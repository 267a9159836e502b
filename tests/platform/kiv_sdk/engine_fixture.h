#ifndef KIV_ENGINE_FIXTURE_H
#define KIV_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_setup.h"
#include "kiv_sdk_host_options.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {

// Starts the engine on temporary files with options built from an
// EngineSetup, and stops it at the end of the test.
class EngineTest : public ::testing::Test {
protected:
    static constexpr uint32_t kTenant = 7;

    void TearDown() override { KivShutdown(); }

    // Starts the engine; creates cache kTenant unless it survived from an
    // earlier start.
    void Start(const EngineSetup& setup = EngineSetup())
    {
        mSetup = setup;
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        std::vector<std::string> devFilePaths;
        for (int i = 0; i < setup.devFiles; ++i) {
            devFilePaths.push_back(DiskFile(i));
        }
        engine::EngineOptions options;
        ASSERT_EQ(MakeTestEngineOptions(setup, mDir.Path(), devFilePaths, options), KIV_OK);
        // What tests of the host set in its holder comes through the host's
        // mapping: the under-file-system (the Ceph tests point it at their
        // cluster) and the recording of added disks beside mConfPath.
        const engine::EngineOptions host = EngineOptionsFromConfig(KivConfig::Instance(),
                                                                   KivHostOptions{mDir.Path(), mConfPath});
        options.underFs = host.underFs;
        options.addedDisks = host.addedDisks;
        ASSERT_EQ(engine::StartEngine(options), KIV_OK);
        uint64_t id = 0;
        if (KivGetCache(kTenant, &id) != KIV_OK) {
            ASSERT_EQ(KivCreateCache(kTenant, KivCacheAttr{3, 4}), KIV_OK);
        }
    }

    void Restart()
    {
        KivShutdown();
        Start(mSetup);
    }

    std::string DiskFile(int i) const { return mDir.File("disk" + std::to_string(i)); }

    static std::string Key(int i) { return "key" + std::to_string(i); }

    static ObjLocation Pt(uint64_t partition) { return ObjLocation{{partition, 0}}; }

    // Distinct contents per key and size.
    static std::string Value(const std::string& key, size_t size)
    {
        std::string value(size, '\0');
        const size_t seed = std::hash<std::string>{}(key);
        for (size_t i = 0; i < size; ++i) {
            value[i] = static_cast<char>((seed >> ((i % 8) * 8)) + i * 131);
        }
        return value;
    }

    // True when got is Value(key, size); keeps binary data out of failure messages.
    static bool Holds(const std::string& got, const std::string& key, size_t size) { return got == Value(key, size); }

    static int Put(const std::string& key, const std::string& value, ObjLocation location = Pt(1))
    {
        return KivPut(kTenant, key.c_str(), value.data(), value.size(), location);
    }

    // The whole object, or the failure code in result.
    static std::string Get(const std::string& key, int& result, ObjLocation location = Pt(1), size_t max = 1 << 22)
    {
        std::string buffer(max, '\0');
        uint64_t readLength = 0;
        result = KivGet(kTenant, key.c_str(), 0, max, location, buffer.data(), &readLength);
        buffer.resize(result == KIV_OK ? readLength : 0);
        return buffer;
    }

    // Disk path of key; empty while it is held only in memory (no disk).
    static std::string DiskPathOf(const std::string& key, ObjLocation location = Pt(1))
    {
        const char* keys[] = {key.c_str()};
        KeyDiskAddr addr{};
        EXPECT_EQ(KivBatchGetKeyDiskAddr(kTenant, keys, &location, 1, &addr), KIV_OK);
        EXPECT_EQ(addr.ret, KIV_OK);
        return addr.count != 0 ? std::string(addr.path) : std::string();
    }

    // Waits (bounded) until condition holds; the result says whether it did.
    static bool Eventually(const std::function<bool()>& condition,
                           std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Whether a read of key is served from memory (the read counts as a hit).
    static bool InMemory(const std::string& key)
    {
        CacheHitStat before{};
        CacheHitStat after{};
        CacheHitStat* nodes = nullptr;
        uint64_t count = 0;
        EXPECT_EQ(KivShowCacheHitRatio(&before, &nodes, &count), KIV_OK);
        KivFreeCacheHitPtr(&nodes, count);
        int result = -1;
        Get(key, result);
        EXPECT_EQ(KivShowCacheHitRatio(&after, &nodes, &count), KIV_OK);
        KivFreeCacheHitPtr(&nodes, count);
        return after.wcache_mem + after.rcache_mem > before.wcache_mem + before.rcache_mem;
    }

    // Drops every memory copy (each object is on disk since its put) and
    // puts the write-cache water level back to level.
    static void DropMemoryCopies(uint64_t level)
    {
        gTestMemEvictLevel = 0;
        EXPECT_TRUE(Eventually([] { return Resources().memObjectCount == 0; }));
        gTestMemEvictLevel = level;
    }

    static CacheResourceInfo Resources()
    {
        CacheResourceInfo* nodes = nullptr;
        uint64_t count = 0;
        CacheResourceInfo copy{};
        EXPECT_EQ(KivShowCacheResource(&nodes, &count), KIV_OK);
        if (count == 1) {
            copy = nodes[0];
        }
        KivFreeCacheResourcePtr(&nodes, count);
        return copy;
    }

    TempDir mDir{"kiv_sdk_test"};
    std::string mConfPath;
    EngineSetup mSetup;
};

}  // namespace tarn::kiv::test

#endif
