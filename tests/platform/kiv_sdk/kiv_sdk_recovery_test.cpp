// Restart paths of the engine: the index checkpoint of a clean stop, the scan
// of the disks when there is none (or when it is damaged or stale), a damaged
// catalogue of caches, a damaged segment header, and a disk full of live
// data.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "engine_fixture.h"

namespace tarn::kiv::test {
namespace {

constexpr uint32_t kOtherTenant = 9;

class RecoveryTest : public EngineTest {
protected:
    static EngineSetup SmallDisk()
    {
        EngineSetup setup;
        setup.memCap = 4ull << 20;
        setup.devFileBytes = 48ull << 20;
        setup.segmentSize = 1 << 20;
        return setup;
    }

    static ObjLocation PtOf(const std::string& key) { return Pt(std::hash<std::string>{}(key) % 4); }

    // Every object of the two caches with the CRC of its bytes, or the result
    // of a failed read (a map that tells differences apart without printing data).
    static std::map<std::string, std::string> Snapshot()
    {
        std::map<std::string, std::string> state;
        for (uint32_t tenant : {kTenant, kOtherTenant}) {
            uint64_t id = 0;
            if (KivGetCache(tenant, &id) != KIV_OK) {
                continue;
            }
            ObjInfo* objs = nullptr;
            uint64_t count = 0;
            EXPECT_EQ(KivListAll(tenant, "", &objs, &count), KIV_OK);
            for (uint64_t i = 0; i < count; ++i) {
                const std::string key = objs[i].key;
                std::string value(objs[i].size, '\0');
                uint64_t readLength = 0;
                const int result =
                    KivGet(tenant, key.c_str(), 0, value.size(), PtOf(key), value.data(), &readLength);
                state[std::to_string(tenant) + "/" + key] =
                    result == KIV_OK ? std::to_string(value.size()) + ":" + std::to_string(std::hash<std::string>{}(value))
                                     : "result " + std::to_string(result);
            }
            KivFreeListResources(&objs);
        }
        return state;
    }

    // Puts, overwrites, deletes and a destroyed and re-created cache, enough
    // to fill the small disk several times over (compaction runs).
    static void Workload(uint32_t seed, int operations)
    {
        std::mt19937 random(seed);
        uint64_t id = 0;
        if (KivGetCache(kOtherTenant, &id) != KIV_OK) {
            ASSERT_EQ(KivCreateCache(kOtherTenant, KivCacheAttr{0, 0}), KIV_OK);
        }
        for (int i = 0; i < operations; ++i) {
            const uint32_t tenant = random() % 4 == 0 ? kOtherTenant : kTenant;
            const std::string key = "k" + std::to_string(random() % 150);
            const int action = static_cast<int>(random() % 10);
            if (action < 7) {
                const size_t sizes[] = {0, 100, 3000, 5000, 70000, 200000};
                const std::string value = Value(key + std::to_string(i), sizes[random() % 6]);
                ASSERT_EQ(KivPut(tenant, key.c_str(), value.data(), value.size(), PtOf(key)), KIV_OK) << i;
            } else if (action < 9) {
                const int result = KivDelete(tenant, key.c_str(), PtOf(key));
                ASSERT_TRUE(result == KIV_OK || result == KIV_ERR_NOT_FOUND) << result;
            } else if (random() % 8 == 0) {
                ASSERT_EQ(KivDestroyCache(kOtherTenant), KIV_OK);
                ASSERT_EQ(KivCreateCache(kOtherTenant, KivCacheAttr{0, 0}), KIV_OK);
            }
        }
    }

    // The keys whose state differs, at most ten, for a readable failure.
    static std::string Differences(const std::map<std::string, std::string>& got,
                                   const std::map<std::string, std::string>& want)
    {
        std::string text;
        int shown = 0;
        std::map<std::string, std::pair<std::string, std::string>> all;
        for (const auto& [key, value] : got) {
            all[key].first = value;
        }
        for (const auto& [key, value] : want) {
            all[key].second = value;
        }
        for (const auto& [key, pair] : all) {
            if (pair.first != pair.second && shown++ < 10) {
                text += key + ": got '" + pair.first + "', want '" + pair.second + "'\n";
            }
        }
        return text;
    }

    std::string CheckpointFile() const { return mDir.File("index.ckpt"); }
};

// The state after a restart is the state before it, whether the start loads
// the checkpoint, scans the disks, or finds a damaged or stale checkpoint.
TEST_F(RecoveryTest, CheckpointAndScanGiveTheSameObjects)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Start(SmallDisk());
        Workload(seed, 1500);
        const auto expected = Snapshot();
        KivShutdown();
        ASSERT_TRUE(std::filesystem::exists(CheckpointFile()));
        const std::filesystem::path stale = mDir.File("stale.ckpt");
        std::filesystem::copy_file(CheckpointFile(), stale, std::filesystem::copy_options::overwrite_existing);

        Start(SmallDisk());
        EXPECT_FALSE(std::filesystem::exists(CheckpointFile()));  // consumed
        EXPECT_EQ(Differences(Snapshot(), expected), "");
        KivShutdown();

        std::filesystem::remove(CheckpointFile());
        Start(SmallDisk());
        EXPECT_EQ(Differences(Snapshot(), expected), "") << "scan";
        KivShutdown();

        {
            std::fstream file(CheckpointFile(), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(40);
            file.put('\x5a');
        }
        Start(SmallDisk());
        EXPECT_EQ(Differences(Snapshot(), expected), "") << "damaged checkpoint";
        Workload(seed + 100, 300);
        const auto later = Snapshot();
        KivShutdown();

        // A checkpoint of an earlier stop describes other disks: not used.
        std::filesystem::copy_file(stale, CheckpointFile(), std::filesystem::copy_options::overwrite_existing);
        Start(SmallDisk());
        EXPECT_EQ(Differences(Snapshot(), later), "") << "stale checkpoint";
        KivShutdown();
        std::filesystem::remove(DiskFile(0));
        std::filesystem::remove(mDir.File("caches.list"));
        std::filesystem::remove(CheckpointFile());
    }
}

// A damaged catalogue of caches is set aside and the caches come back from
// their records: nothing is taken for destroyed, also once the sound file is
// put back. A destroy that the catalogue recorded stays one.
TEST_F(RecoveryTest, DamagedCatalogueRemovesNothing)
{
    const std::string catalogue = mDir.File("caches.list");
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"one bit flipped in a tenant id", [](std::string& text) { text[text.find("cache ") + 6] ^= 0x02; }},
        {"empty", [](std::string& text) { text.clear(); }},
        {"garbage", [](std::string& text) { text = std::string(300, '\x9c'); }},
        {"cut short", [](std::string& text) { text.resize(text.size() / 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(SmallDisk());
        ASSERT_EQ(KivCreateCache(kOtherTenant, KivCacheAttr{0, 0}), KIV_OK);
        ASSERT_EQ(KivCreateCache(kOtherTenant + 1, KivCacheAttr{0, 0}), KIV_OK);
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(Put(Key(i), Value(Key(i), 5000)), KIV_OK);
            ASSERT_EQ(KivPut(kOtherTenant, Key(i).c_str(), "other", 5, PtOf(Key(i))), KIV_OK);
            ASSERT_EQ(KivPut(kOtherTenant + 1, Key(i).c_str(), "gone", 4, PtOf(Key(i))), KIV_OK);
        }
        ASSERT_EQ(KivDestroyCache(kOtherTenant + 1), KIV_OK);
        const auto expected = Snapshot();
        KivShutdown();
        std::filesystem::remove(CheckpointFile());  // the scan finds every record
        const std::string sound = TempDir::ReadFile(catalogue);
        std::string damaged = sound;
        c.damage(damaged);
        ASSERT_TRUE(mDir.WriteFile("caches.list", damaged));

        Start(SmallDisk());
        EXPECT_EQ(Differences(Snapshot(), expected), "");
        EXPECT_EQ(TempDir::ReadFile(catalogue + ".damaged"), damaged) << "set aside for the operator";
        uint64_t id = 0;
        EXPECT_EQ(KivGetCache(kOtherTenant + 1, &id), KIV_ERR_NO_CACHE) << "a destroyed cache came back";
        KivShutdown();
        ASSERT_TRUE(mDir.WriteFile("caches.list", sound));
        Start(SmallDisk());
        EXPECT_EQ(Differences(Snapshot(), expected), "") << "with the sound catalogue back";
        KivShutdown();
        for (const char* name : {"caches.list", "caches.list.damaged", "index.ckpt", "disk0"}) {
            std::filesystem::remove(mDir.File(name));
        }
    }
}

// A segment header damaged on the device: its records are recovered, not
// taken for free space and overwritten.
TEST_F(RecoveryTest, DamagedSegmentHeadersKeepTheirObjects)
{
    EngineSetup setup = SmallDisk();
    Start(setup);
    for (int i = 0; i < 120; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 60000)), KIV_OK);
    }
    KivShutdown();
    std::filesystem::remove(CheckpointFile());
    {
        const int fd = open(DiskFile(0).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        constexpr off_t kDataStart = 1 << 20;
        for (int segment = 0; segment < 6; ++segment) {
            const off_t header = kDataStart + static_cast<off_t>(segment) * setup.segmentSize;
            char byte = 0;
            ASSERT_EQ(pread(fd, &byte, 1, header + 9), 1);
            byte = static_cast<char>(byte ^ 0x41);
            ASSERT_EQ(pwrite(fd, &byte, 1, header + 9), 1);
        }
        close(fd);
    }
    Start(setup);
    for (int i = 0; i < 120; ++i) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 60000)) << i << " result " << result;
    }
    // New puts never land in the damaged segments' space.
    for (int i = 120; i < 200; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 60000)), KIV_OK);
    }
    Restart();
    for (int i = 0; i < 200; ++i) {
        int result = -1;
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 60000)) << i << " result " << result;
    }
}

// A disk full of live data refuses puts with the no-space code (never the
// transient one) and takes them again once objects are deleted.
TEST_F(RecoveryTest, FullDiskRefusesPutsUntilObjectsAreDeleted)
{
    Start(SmallDisk());
    int stored = 0;
    int result = KIV_OK;
    for (; result == KIV_OK && stored < 1000; ++stored) {
        result = Put(Key(stored), Value(Key(stored), 200000));
    }
    ASSERT_EQ(result, KIV_ERR_NO_SPACE);
    --stored;
    EXPECT_EQ(Put("again", Value("again", 200000)), KIV_ERR_NO_SPACE);
    for (int i = 0; i < stored; i += 2) {
        ASSERT_EQ(KivDelete(kTenant, Key(i).c_str(), Pt(1)), KIV_OK) << i;
    }
    EXPECT_EQ(Put("again", Value("again", 200000)), KIV_OK);
    Restart();
    for (int i = 1; i < stored; i += 2) {
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 200000)) << i << " result " << result;
    }
    EXPECT_TRUE(Holds(Get("again", result), "again", 200000));
}

}  // namespace
}  // namespace tarn::kiv::test
