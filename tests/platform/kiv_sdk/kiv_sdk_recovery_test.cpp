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

#include "client_log_capture.h"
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
                const int result = KivGet(tenant, key.c_str(), 0, value.size(), PtOf(key), value.data(), &readLength);
                state[std::to_string(tenant) + "/" + key] = result == KIV_OK
                                                                ? std::to_string(value.size()) + ":" +
                                                                      std::to_string(std::hash<std::string>{}(value))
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

// A checkpoint file that cannot be used, whatever its damage, is said once in
// the log and the start scans the disks instead.
TEST_F(RecoveryTest, DamagedCheckpointIsLoggedAndTheStartScans)
{
    struct DamageCase {
        const char* name;
        std::function<std::string(const std::string&)> damage;  // the file's new text from the old
    };
    const DamageCase cases[] = {
        {"empty", [](const std::string&) { return std::string(); }},
        {"shorter than its checksum", [](const std::string&) { return std::string("ab"); }},
        {"garbage", [](const std::string& file) { return std::string(file.size(), 'g'); }},
        {"cut short", [](const std::string& file) { return file.substr(0, file.size() / 2); }},
        {"one bit flipped",
         [](std::string file) {
             file[40] = static_cast<char>(file[40] ^ 1);
             return file;
         }},
    };
    LogCapture log;
    Start(SmallDisk());
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 5000)), KIV_OK);
    }
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        KivShutdown();
        const std::string file = TempDir::ReadFile(CheckpointFile());
        ASSERT_GT(file.size(), 64u);
        std::ofstream(CheckpointFile(), std::ios::binary | std::ios::trunc) << c.damage(file);
        LogCapture::Clear();
        Start(SmallDisk());
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, "Index checkpoint " + CheckpointFile() + " damaged ("), 1u);
        for (int i = 0; i < 50; ++i) {
            int result = -1;
            EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 5000)) << i << " result " << result;
        }
    }
}

// After a clean stop every record was complete: data damaged on the disk
// since then is reported as corrupt by a get, also when the start has to scan
// (no checkpoint), instead of the object being taken for a torn write and
// silently dropped.
TEST_F(RecoveryTest, NewestObjectDamagedAfterACleanStopIsCorrupt)
{
    Start(SmallDisk());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Put(Key(i), Value(Key(i), 60000)), KIV_OK);
    }
    const std::string newest = Key(19);
    ASSERT_TRUE(Eventually([&] { return !DiskPathOf(newest).empty(); }));
    KivShutdown();
    std::filesystem::remove(CheckpointFile());
    // The newest record is the last on the disk file: its data ends before
    // the zeros that follow it.
    const std::string disk = TempDir::ReadFile(DiskFile(0));
    const std::string value = Value(newest, 60000);
    const size_t at = disk.rfind(value.substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    {
        std::fstream file(DiskFile(0), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at + 1000));
        file.put(static_cast<char>(value[1000] ^ 0x10));
    }
    Start(SmallDisk());
    int result = -1;
    Get(newest, result);
    EXPECT_EQ(result, KIV_ERR_CORRUPT);
    for (int i = 0; i < 19; ++i) {
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 60000)) << i << " result " << result;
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
// transient one), says so once per episode rather than at every refused put,
// and takes puts again once objects are deleted.
TEST_F(RecoveryTest, FullDiskRefusesPutsUntilObjectsAreDeleted)
{
    LogCapture log;
    constexpr const char* kFull = "Disk tier full of live data";
    Start(SmallDisk());
    int stored = 0;
    int result = KIV_OK;
    for (; result == KIV_OK && stored < 1000; ++stored) {
        result = Put(Key(stored), Value(Key(stored), 200000));
    }
    ASSERT_EQ(result, KIV_ERR_NO_SPACE);
    --stored;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Put("again", Value("again", 200000)), KIV_ERR_NO_SPACE);
    }
    // One object out, two tried: compaction reclaims the deleted one's space,
    // which makes room for one put but leaves the disk full.
    int refused = 0;
    for (int i = 0; i < 40; i += 2) {
        ASSERT_EQ(KivDelete(kTenant, Key(i).c_str(), Pt(1)), KIV_OK) << i;
        for (const char* name : {"in", "over"}) {
            const std::string key = name + std::to_string(i);
            result = Put(key, Value(key, 200000));
            ASSERT_TRUE(result == KIV_OK || result == KIV_ERR_NO_SPACE) << result;
            refused += result == KIV_ERR_NO_SPACE ? 1 : 0;
        }
    }
    EXPECT_GE(refused, 10);
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, kFull), 1u);
    for (int i = 40; i < stored; i += 2) {
        ASSERT_EQ(KivDelete(kTenant, Key(i).c_str(), Pt(1)), KIV_OK) << i;
    }
    EXPECT_EQ(Put("again", Value("again", 200000)), KIV_OK);
    // Filled again: a second episode, said once more.
    result = KIV_OK;
    for (int i = 0; result == KIV_OK && i < 1000; ++i) {
        result = Put("refill" + std::to_string(i), Value(Key(i), 200000));
    }
    EXPECT_EQ(result, KIV_ERR_NO_SPACE);
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, kFull), 2u);
    for (int i = 0; i < 1000; ++i) {
        const int deleted = KivDelete(kTenant, ("refill" + std::to_string(i)).c_str(), Pt(1));
        ASSERT_TRUE(deleted == KIV_OK || deleted == KIV_ERR_NOT_FOUND) << deleted;
    }
    Restart();
    for (int i = 1; i < stored; i += 2) {
        EXPECT_TRUE(Holds(Get(Key(i), result), Key(i), 200000)) << i << " result " << result;
    }
    EXPECT_TRUE(Holds(Get("again", result), "again", 200000));
}

}  // namespace
}  // namespace tarn::kiv::test
