// The engine's data directory on its own: each file written reads back the
// same (also by the next holder of the directory), damage is reported and
// never read as fewer caches, disks, objects or removals, one holder at a
// time, and without a directory nothing is written anywhere.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client_log_capture.h"
#include "data_directory.h"
#include "kiv_byte_codec.h"
#include "kiv_crc32c.h"
#include "kiv_sdk_api.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::engine {
namespace {

using test::LogCapture;
using test::TempDir;
using ObjectId = WriteBack::ObjectId;

// The names the directory keeps; NoDirectoryKeepsNothing checks that an empty path never puts any
// of them at the file system root.
const char* const kFileNames[] = {"engine.lock",     "caches.list",       "disks.list",        "index.ckpt",
                                  "writeback.clean", "writeback.deletes", "writeback.removals"};

class DataDirectoryTest : public ::testing::Test {
protected:
    // Without a working temporary directory nothing below can run, so the test stops here.
    void SetUp() override { ASSERT_TRUE(mDir.Valid()) << mDir.Error(); }

    // A directory opened on mDir, as the engine opens it (syncAppends: as
    // an engine whose commits survive a power loss).
    std::unique_ptr<DataDirectory> Open(bool syncAppends = false) const
    {
        auto dir = std::make_unique<DataDirectory>();
        // EXPECT rather than ASSERT, since ASSERT only works in functions returning void: a failed
        // Open is recorded and the object is still returned.
        EXPECT_EQ(dir->Open(mDir.Path(), syncAppends), KIV_OK);
        return dir;
    }

    // Every removal the next holder of the directory replays, in order.
    std::vector<std::pair<ObjectId, uint64_t>> Replayed(const DataDirectory::RemovalPending& pending = AllPending)
    {
        // Opens another holder, so every earlier holder must already be gone or Open reports busy;
        // the tests scope theirs for that reason.
        std::vector<std::pair<ObjectId, uint64_t>> replayed;
        const uint64_t keys = Open()->ReplayRemovals(
            [&](const ObjectId& id, uint64_t stamp) { replayed.emplace_back(id, stamp); }, pending);
        // ReplayRemovals returns the number of distinct keys, so three records over keys a, b, a
        // give 2, never more than the records replayed.
        EXPECT_LE(keys, replayed.size());
        return replayed;
    }

    // Counts every key as still pending, so no rewrite drops a removal.
    static bool AllPending(const ObjectId&) { return true; }
    // Tenant 1 unless given, partition always 3.
    static ObjectId Key(const std::string& key, uint32_t tenant = 1) { return ObjectId{tenant, 3, key}; }
    // A removal record of the earlier, unstamped form: no stamp field.
    static std::string UnstampedRecord(const ObjectId& id)
    {
        // Fields in the stamped form's order, the key with the eight-byte length PutBytes writes,
        // closed by the CRC32C of everything before it.
        std::string record;
        disk::ByteWriter out(record);
        out.Put(id.tenant);
        out.Put(id.partition);
        out.PutBytes(id.key);
        out.Put(Crc32c(record.data(), record.size()));
        return record;
    }

    // Each test gets its own temporary directory; mLog collects the log lines that LogCapture's
    // static queries read.
    TempDir mDir{"kiv_data_dir"};
    LogCapture mLog;
};

// Added disks keep the order of their first recording, a repeated path is listed once, and
// forgetting a path never recorded changes nothing.
TEST_F(DataDirectoryTest, CatalogueAndAddedDisksReadBackInTheNextHolder)
{
    Catalogue catalogue;
    catalogue.entries[1] = CatalogueEntry{CatalogueEntry::State::kLive, 2, 3, 44};
    catalogue.entries[8] = CatalogueEntry{CatalogueEntry::State::kDestroying, 5, 0, 66};
    {
        auto dir = Open();
        ASSERT_TRUE(dir->SaveCatalogue(catalogue));
        EXPECT_TRUE(dir->AddedDisks().empty());
        ASSERT_TRUE(dir->RecordAddedDisk("/dev/b"));
        ASSERT_TRUE(dir->RecordAddedDisk("/dev/a"));
        ASSERT_TRUE(dir->RecordAddedDisk("/dev/b"));  // listed once
        ASSERT_TRUE(dir->RecordAddedDisk("/dev/c"));
        dir->ForgetAddedDisk("/dev/a");
        dir->ForgetAddedDisk("/dev/never");
    }
    // The catalogue file holds exactly Catalogue::Encode's bytes, and the disk list one path per
    // line.
    EXPECT_EQ(TempDir::ReadFile(mDir.File("caches.list")), catalogue.Encode());
    EXPECT_EQ(TempDir::ReadFile(mDir.File("disks.list")), "/dev/b\n/dev/c\n");
    auto dir = Open();
    Catalogue read;
    ASSERT_TRUE(dir->ReadCatalogue(read, false));
    EXPECT_EQ(read.entries, catalogue.entries);
    EXPECT_EQ(dir->AddedDisks(), (std::vector<std::string>{"/dev/b", "/dev/c"}));
    EXPECT_TRUE(LogCapture::AtLeast(KIV_LOG_WARN).empty());
}

TEST_F(DataDirectoryTest, CheckpointReadsBackItsStoreStateAndObjects)
{
    disk::DiskAddr first{};
    first.block = 7;
    first.length = 4096;
    first.crc = 0xDEADBEEF;
    first.valid = 1;
    disk::DiskAddr second = first;
    second.block = 900;
    second.length = 0;
    second.device = 2;
    const std::string image(300, '\x5a');
    {
        CheckpointWriter writer(0x1234'5678, image);
        writer.Add(CheckpointObject{1, 3, 1700000000, first, "alpha"});
        // The largest tenant, partition and key length with a zero length, so any field stored
        // narrower would show in the read-back.
        writer.Add(CheckpointObject{0xFFFF'FFFF, 65535, 0, second, std::string(KIV_MAX_KEY_LEN, 'k')});
        EXPECT_EQ(writer.Count(), 2u);
        ASSERT_TRUE(Open()->WriteCheckpoint(std::move(writer)));
    }
    IndexCheckpoint checkpoint;
    ASSERT_TRUE(Open()->ReadCheckpoint(checkpoint));
    EXPECT_EQ(checkpoint.store.token, 0x1234'5678u);
    EXPECT_EQ(checkpoint.store.image, image);
    ASSERT_EQ(checkpoint.count, 2u);
    std::vector<std::pair<disk::RecordMeta, disk::DiskAddr>> objects;
    // ForEachObject hands the objects back in the order they were added, each record's length
    // taken from its address.
    ASSERT_EQ(checkpoint.ForEachObject(
                  [&](const disk::RecordMeta& meta, const disk::DiskAddr& addr) { objects.emplace_back(meta, addr); }),
              disk::kDiskOk);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].first.tenant, 1u);
    EXPECT_EQ(objects[0].first.partition, 3u);
    EXPECT_EQ(objects[0].first.key, "alpha");
    EXPECT_EQ(objects[0].first.putTime, 1700000000u);
    EXPECT_EQ(objects[0].first.length, 4096u);
    EXPECT_EQ(objects[0].second, first);
    EXPECT_EQ(objects[1].first.tenant, 0xFFFF'FFFFu);
    EXPECT_EQ(objects[1].first.partition, 65535u);
    EXPECT_EQ(objects[1].first.key, std::string(KIV_MAX_KEY_LEN, 'k'));
    EXPECT_EQ(objects[1].second, second);

    Open()->RemoveCheckpoint();
    EXPECT_FALSE(std::filesystem::exists(mDir.File("index.ckpt")));
}

// The bytes that earlier versions wrote and read: a file of this form left by
// one must load in the next.
TEST_F(DataDirectoryTest, CheckpointAndRemovalsKeepTheirByteForms)
{
    // Appends the CRC32C of body in the machine's byte order, as the file's trailer.
    const auto withCrc = [](const std::string& body) {
        uint32_t crc = Crc32c(body.data(), body.size());
        return body + std::string(reinterpret_cast<const char*>(&crc), sizeof(crc));
    };
    disk::DiskAddr addr{};
    addr.block = 8;
    addr.length = 9;
    addr.crc = 10;
    addr.device = 11;
    addr.valid = 1;
    CheckpointWriter writer(0x0102'0304, "im");
    writer.Add(CheckpointObject{5, 6, 7, addr, "k"});
    {
        auto dir = Open();
        ASSERT_TRUE(dir->WriteCheckpoint(std::move(writer)));
        ASSERT_TRUE(dir->RecordRemoval(ObjectId{1, 3, "ab"}, 0x1122'3344'5566'7788ull, AllPending));
    }
    // Integers are little-endian: 8 magic + 4 token + 10 image (8-byte length, 2 bytes) + 8 count
    // + 10 for tenant, partition and put time + 16 address + 9 key = 65 bytes; the length is
    // passed because the literal holds NUL bytes, at the first of which the constructor would
    // otherwise stop.
    const std::string checkpoint("KVICKPT1"                                    // magic
                                 "\x04\x03\x02\x01"                            // token
                                 "\x02\0\0\0\0\0\0\0im"                        // the store's image
                                 "\x01\0\0\0\0\0\0\0"                          // object count
                                 "\x05\0\0\0\x06\0\x07\0\0\0"                  // tenant, partition, put time
                                 "\x08\0\0\0\x09\0\0\0\x0a\0\0\0\x0b\0\0\x01"  // disk address
                                 "\x01\0\0\0\0\0\0\0k",                        // key
                                 8 + 4 + 10 + 8 + 10 + 16 + 9);
    EXPECT_EQ(TempDir::ReadFile(mDir.File("index.ckpt")), withCrc(checkpoint));
    // 6 for tenant and partition + 10 key + 8 stamp = 24 bytes, the stamp 0x1122334455667788
    // stored low byte first.
    const std::string removal("\x01\0\0\0\x03\0"                   // tenant, partition
                              "\x02\0\0\0\0\0\0\0ab"               // key
                              "\x88\x77\x66\x55\x44\x33\x22\x11",  // stamp
                              6 + 10 + 8);
    EXPECT_EQ(TempDir::ReadFile(mDir.File("writeback.deletes")), withCrc(removal));
}

// Each damage is named; none is taken for a checkpoint.
TEST_F(DataDirectoryTest, DamagedCheckpointIsNamedAndIgnored)
{
    disk::DiskAddr addr{};
    addr.length = 10;
    addr.valid = 1;
    CheckpointWriter writer(9, "image");
    writer.Add(CheckpointObject{1, 0, 5, addr, "key"});
    // Finish yields the sealed file; its last four bytes are the checksum, cut off below to build
    // damaged bodies.
    const std::string sound = std::move(writer).Finish();
    // body followed by its right checksum.
    const auto sealed = [](std::string body) {
        disk::ByteWriter(body).Put(Crc32c(body.data(), body.size()));
        return body;
    };
    const std::string body = sound.substr(0, sound.size() - 4);
    std::string otherMagic = body;
    otherMagic[0] ^= 1;
    std::string moreObjects = body;
    // 8 + 4 + 8 + 5 = 25 is the low byte of the object count, set to 2 while one object follows.
    const size_t countAt = 8 + 4 + 8 + 5;  // magic, token, image length and bytes
    moreObjects[countAt] = 2;
    const struct {
        const char* what;
        std::string file;
        const char* damage;
    } cases[] = {
        {"empty", "", "empty"},
        {"three bytes", "abc", "shorter than its checksum"},
        {"one bit flipped",
         [&] {
             std::string flipped = sound;
             // A bit flipped in the middle breaks the checksum.
             flipped[sound.size() / 2] ^= 0x10;
             return flipped;
         }(),
         "checksum mismatch"},
        {"cut short", sound.substr(0, sound.size() - 1), "checksum mismatch"},
        {"another magic", sealed(otherMagic), "unknown header"},
        {"more objects counted than listed", sealed(moreObjects), "object list cut short"},
        {"bytes after the objects", sealed(body + "x"), "bytes after the object list"},
    };
    auto dir = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::Clear();
        ASSERT_TRUE(mDir.WriteFile("index.ckpt", c.file));
        IndexCheckpoint checkpoint;
        // Every case is refused and named in exactly one warning giving its damage.
        EXPECT_FALSE(dir->ReadCheckpoint(checkpoint));
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_WARN, "Index checkpoint " + mDir.File("index.ckpt") + " damaged (" +
                                                           c.damage + "), ignored: the start scans the disks"),
                  1u);
    }
    ASSERT_TRUE(mDir.WriteFile("index.ckpt", sound));
    IndexCheckpoint checkpoint;
    EXPECT_TRUE(dir->ReadCheckpoint(checkpoint));
    std::filesystem::remove(mDir.File("index.ckpt"));
    LogCapture::Clear();
    EXPECT_FALSE(dir->ReadCheckpoint(checkpoint));  // none: no word about it
    EXPECT_TRUE(LogCapture::AtLeast(KIV_LOG_WARN).empty());
}

// A damaged catalogue is set aside for the operator and read as none, so
// that the caches come back from their records and nothing is removed.
TEST_F(DataDirectoryTest, DamagedCatalogueIsSetAsideAndReadAsNone)
{
    // No catalogue yet is no damage: false, with no warning.
    auto dir = Open();
    Catalogue read;
    EXPECT_FALSE(dir->ReadCatalogue(read, false));  // none yet
    EXPECT_TRUE(LogCapture::AtLeast(KIV_LOG_WARN).empty());
    Catalogue sound;
    sound.entries[4] = CatalogueEntry{CatalogueEntry::State::kLive, 1, 1, 9};
    std::string damaged = sound.Encode();
    // Changes the cache number in the encoded text from 4 to 5; the read takes this file as
    // damaged.
    damaged[damaged.find("cache 4") + 6] = '5';
    // The damaged file is moved aside on each read, so each round writes it again; the flag
    // changes only where the error says the caches come from.
    for (const bool withShared : {false, true}) {
        SCOPED_TRACE(withShared);
        LogCapture::Clear();
        ASSERT_TRUE(mDir.WriteFile("caches.list", damaged));
        read.entries.clear();
        EXPECT_FALSE(dir->ReadCatalogue(read, withShared));
        EXPECT_TRUE(read.entries.empty());
        EXPECT_FALSE(std::filesystem::exists(mDir.File("caches.list")));
        EXPECT_EQ(TempDir::ReadFile(mDir.File("caches.list.damaged")), damaged);
        const std::string from = withShared ? "the under-file-system's catalogue and their records"
                                            : "rebuilt from their records";
        EXPECT_EQ(
            LogCapture::Containing(KIV_LOG_ERROR, "The cache catalogue " + mDir.File("caches.list") + " is damaged ("),
            1u);
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_ERROR, from + ", nothing is removed; the damaged file is kept as " +
                                                            mDir.File("caches.list.damaged")),
                  1u);
    }
    ASSERT_TRUE(dir->SaveCatalogue(sound));  // the next save writes a sound one
    EXPECT_TRUE(dir->ReadCatalogue(read, false));
    EXPECT_EQ(read.entries, sound.entries);
}

// TakeCleanStopMark reports the mark and removes its file, so it is true once, in the next holder,
// and false after.
TEST_F(DataDirectoryTest, CleanStopMarkIsTakenOnce)
{
    auto dir = Open();
    EXPECT_FALSE(dir->TakeCleanStopMark());
    ASSERT_TRUE(dir->MarkCleanStop());
    EXPECT_TRUE(std::filesystem::exists(mDir.File("writeback.clean")));
    dir.reset();
    dir = Open();
    EXPECT_TRUE(dir->TakeCleanStopMark());
    EXPECT_FALSE(std::filesystem::exists(mDir.File("writeback.clean")));
    EXPECT_FALSE(dir->TakeCleanStopMark());  // a crash from here on is no clean stop
}

TEST_F(DataDirectoryTest, RecordedRemovalsReplayInOrderUntilForgotten)
{
    // Both modes of Open must record and replay the same way.
    for (const bool syncAppends : {false, true}) {
        SCOPED_TRACE(syncAppends ? "synced appends" : "appends");
        {
            auto dir = Open(syncAppends);
            ASSERT_TRUE(dir->RecordRemoval(Key("a"), 10, AllPending));
            ASSERT_TRUE(dir->RecordRemoval(Key("b", 2), 11, AllPending));
            ASSERT_TRUE(dir->RecordRemoval(Key("a"), 12, AllPending));
        }
        const auto replayed = Replayed();
        const std::vector<std::pair<ObjectId, uint64_t>> want{{Key("a"), 10}, {Key("b", 2), 11}, {Key("a"), 12}};
        // Records replay in the order given, the repeated key a twice.
        EXPECT_EQ(replayed, want);
        uint64_t keys = 0;
        {
            auto dir = Open(syncAppends);
            keys = dir->ReplayRemovals([](const ObjectId&, uint64_t) {}, AllPending);
            // ForgetRemovals deletes the file; a second call finds none and still succeeds.
            ASSERT_TRUE(dir->ForgetRemovals());
            EXPECT_TRUE(dir->ForgetRemovals());  // none left is no failure
        }
        // Three records over two keys count as 2.
        EXPECT_EQ(keys, 2u);
        EXPECT_FALSE(std::filesystem::exists(mDir.File("writeback.deletes")));
        EXPECT_TRUE(Replayed().empty());
    }
}

// What a crash or an earlier version leaves: an empty file, a torn last
// record (cut off, so that later records follow whole ones), the unstamped
// file (replayed as of now, kept in the stamped file, then removed).
TEST_F(DataDirectoryTest, DamagedOrEarlierRemovalsFilesReplayWhatIsWhole)
{
    // An empty file is no damage: nothing replays and nothing is logged.
    ASSERT_TRUE(mDir.WriteFile("writeback.deletes", ""));
    EXPECT_TRUE(Replayed().empty());
    EXPECT_TRUE(LogCapture::AtLeast(KIV_LOG_WARN).empty());

    {
        auto dir = Open();
        ASSERT_TRUE(dir->RecordRemoval(Key("whole"), 20, AllPending));
        ASSERT_TRUE(dir->RecordRemoval(Key("torn"), 21, AllPending));
    }
    const std::string path = mDir.File("writeback.deletes");
    const std::string both = TempDir::ReadFile(path);
    // Cutting 3 bytes tears the checksum of the second record.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(both.size() - 3)), 0);
    EXPECT_EQ(Replayed(), (std::vector<std::pair<ObjectId, uint64_t>>{{Key("whole"), 20}}));
    // The replay cut the file back to the whole record, so the next append lands after it, not
    // behind torn bytes.
    const size_t whole = TempDir::ReadFile(path).size();
    EXPECT_LT(whole, both.size() - 3);
    {
        auto dir = Open();
        ASSERT_TRUE(dir->RecordRemoval(Key("after"), 22, AllPending));
    }
    EXPECT_EQ(Replayed(), (std::vector<std::pair<ObjectId, uint64_t>>{{Key("whole"), 20}, {Key("after"), 22}}));

    ASSERT_TRUE(mDir.WriteFile("writeback.removals", UnstampedRecord(Key("old1")) + UnstampedRecord(Key("old2"))));
    // The pending test decides only what the rewritten file keeps: whole and after still replay
    // first, the earlier file's records follow with fresh rising stamps, and the file kept
    // afterwards lacks whole.
    const auto replayed = Replayed([](const ObjectId& id) { return id.key != "whole"; });
    ASSERT_EQ(replayed.size(), 4u);
    EXPECT_EQ(replayed[2].first, Key("old1"));
    EXPECT_EQ(replayed[3].first, Key("old2"));
    EXPECT_GT(replayed[2].second, 22u);  // as of now
    EXPECT_GT(replayed[3].second, replayed[2].second);
    EXPECT_FALSE(std::filesystem::exists(mDir.File("writeback.removals")));
    // The rewrite kept what was pending, with the stamps given.
    const auto kept = Replayed();
    const std::vector<std::pair<ObjectId, uint64_t>> want{
        {Key("after"), 22}, {Key("old1"), replayed[2].second}, {Key("old2"), replayed[3].second}};
    EXPECT_EQ(kept, want);
}

// The file is rewritten with the removals still pending once it holds 4096,
// and not before.
// A full file system cuts an append short: the torn record must not hide
// the removals recorded once there is room again. Needs a small tmpfs (root).
TEST_F(DataDirectoryTest, RemovalsAfterAFailedAppendStillReplay)
{
    // Unmounts on every way out of the test, the early returns of failed ASSERTs included;
    // MNT_DETACH lets the unmount go ahead while files are still open.
    struct SmallFileSystem {
        std::string path;
        bool mounted = false;
        ~SmallFileSystem()
        {
            if (mounted) {
                umount2(path.c_str(), MNT_DETACH);
            }
        }
    } fs{mDir.File("small")};
    ASSERT_EQ(mkdir(fs.path.c_str(), 0755), 0);
    // Three pages: the lock file, a filler and the first page of the deletes file.
    fs.mounted = mount("tmpfs", fs.path.c_str(), "tmpfs", 0, "size=12k") == 0;
    // Mounting needs root; without it the test is skipped, not failed.
    if (!fs.mounted) {
        GTEST_SKIP() << "no tmpfs mount: " << std::strerror(errno);
    }
    // The filler takes one of the three pages.
    const std::string filler = fs.path + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        out << std::string(4096, 'f');
        ASSERT_TRUE(out.flush());
    }
    const std::string longKey(1000, 'k');  // records of about 1 KiB: the fourth crosses the page
    std::vector<std::pair<ObjectId, uint64_t>> recorded;
    {
        DataDirectory dir;
        ASSERT_EQ(dir.Open(fs.path, false), KIV_OK);
        bool refused = false;
        // Stops at the first refused append; recorded holds only the records that were accepted.
        for (uint64_t i = 0; i < 8 && !refused; ++i) {
            const ObjectId id = Key(longKey + std::to_string(i));
            refused = !dir.RecordRemoval(id, 100 + i, AllPending);
            if (!refused) {
                recorded.emplace_back(id, 100 + i);
            }
        }
        ASSERT_TRUE(refused) << "the file system never filled";
        // The refusal is logged once, as an error.
        EXPECT_EQ(LogCapture::Containing(KIV_LOG_ERROR, "Failed to record a removal in"), 1u);
        ASSERT_EQ(unlink(filler.c_str()), 0);  // room again
        ASSERT_TRUE(dir.RecordRemoval(Key("after"), 200, AllPending));
        recorded.emplace_back(Key("after"), 200);
    }
    std::vector<std::pair<ObjectId, uint64_t>> replayed;
    DataDirectory next;
    ASSERT_EQ(next.Open(fs.path, false), KIV_OK);
    next.ReplayRemovals([&](const ObjectId& id, uint64_t stamp) { replayed.emplace_back(id, stamp); }, AllPending);
    // Replay yields every accepted record and the one after the refusal; the torn bytes between
    // them hide neither.
    EXPECT_EQ(replayed, recorded);
}

// After 4095 appends the file is exactly the sum of its records; the 4096th append rewrites it
// with only the even keys, 2048 of 0 to 4095, each with its stamp key + 1.
TEST_F(DataDirectoryTest, GrownRemovalsFileKeepsOnlyPendingRemovals)
{
    const auto even = [](const ObjectId& id) { return std::stoi(id.key) % 2 == 0; };
    const std::string path = mDir.File("writeback.deletes");
    {
        auto dir = Open();
        size_t appended = 0;
        for (int i = 0; i < 4095; ++i) {
            const std::string key = std::to_string(i);
            ASSERT_TRUE(dir->RecordRemoval(Key(key), i + 1, even));
            // Key "12", for instance, takes 4 + 2 + 8 + 2 + 8 + 4 = 28 bytes.
            appended += 4 + 2 + 8 + key.size() + 8 + 4;  // tenant, partition, key, stamp, CRC
        }
        EXPECT_EQ(TempDir::ReadFile(path).size(), appended);
        ASSERT_TRUE(dir->RecordRemoval(Key("4095"), 4096, even));
        EXPECT_LT(TempDir::ReadFile(path).size(), appended);
    }
    const auto kept = Replayed();
    ASSERT_EQ(kept.size(), 2048u);
    for (const auto& [id, stamp] : kept) {
        ASSERT_TRUE(even(id)) << id.key;
        ASSERT_EQ(stamp, std::stoull(id.key) + 1);
    }
}

// Deletes are recorded from many threads at once; the rewrite on the way
// loses none of them.
TEST_F(DataDirectoryTest, RemovalsRecordedFromManyThreadsAllReplay)
{
    constexpr uint64_t kThreads = 4;
    constexpr uint64_t kEach = 1500;  // 6000 in all: one rewrite, at 4096
    {
        auto dir = Open();
        std::vector<std::thread> threads;
        for (uint64_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (uint64_t stamp = t * kEach + 1; stamp <= (t + 1) * kEach; ++stamp) {
                    // A refused append ends this thread's loop after naming its stamp.
                    if (!dir->RecordRemoval(Key(std::to_string(stamp)), stamp, AllPending)) {
                        ADD_FAILURE() << stamp;
                        return;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    // Keys are their stamps written out, so 6000 distinct stamps show that every record replays
    // and the rewrite lost none.
    std::set<uint64_t> stamps;
    for (const auto& [id, stamp] : Replayed()) {
        EXPECT_EQ(id.key, std::to_string(stamp));
        stamps.insert(stamp);
    }
    EXPECT_EQ(stamps.size(), kThreads * kEach);
}

TEST_F(DataDirectoryTest, OneHolderAtATime)
{
    // Open on a held directory fails with KIV_ERR_BUSY and logs the holder's pid, here this
    // process; moving the holder hands the lock on, and only the last object's end frees it.
    const auto openAgain = [&] { return DataDirectory().Open(mDir.Path(), false); };
    auto first = Open();
    DataDirectory refused;
    EXPECT_EQ(refused.Open(mDir.Path(), false), KIV_ERR_BUSY);
    EXPECT_FALSE(refused.Kept());
    EXPECT_EQ(LogCapture::Containing(KIV_LOG_ERROR, "The data directory " + mDir.Path() + " is in use by process " +
                                                        std::to_string(getpid())),
              1u);
    // Handed over, the lock stays held.
    DataDirectory moved(std::move(*first));
    first.reset();
    EXPECT_TRUE(moved.Kept());
    EXPECT_EQ(moved.Path(), mDir.Path());
    EXPECT_EQ(openAgain(), KIV_ERR_BUSY);
    {
        // The end of the moved-to object releases the lock, so the next Open succeeds.
        DataDirectory gone(std::move(moved));
    }
    EXPECT_EQ(openAgain(), KIV_OK);
}

// Without a directory every read finds nothing and every write succeeds
// without writing a file (here nor beside the root).
TEST_F(DataDirectoryTest, NoDirectoryKeepsNothing)
{
    DataDirectory none;
    // An empty path opens without a directory: Kept is false, writes report success and reads find
    // nothing.
    ASSERT_EQ(none.Open("", true), KIV_OK);
    EXPECT_FALSE(none.Kept());
    Catalogue catalogue;
    catalogue.entries[1] = CatalogueEntry{};
    EXPECT_TRUE(none.SaveCatalogue(catalogue));
    EXPECT_FALSE(none.ReadCatalogue(catalogue, true));
    EXPECT_TRUE(none.RecordAddedDisk("/dev/x"));
    none.ForgetAddedDisk("/dev/x");
    EXPECT_TRUE(none.AddedDisks().empty());
    EXPECT_TRUE(none.WriteCheckpoint(CheckpointWriter(1, "image")));
    IndexCheckpoint checkpoint;
    EXPECT_FALSE(none.ReadCheckpoint(checkpoint));
    none.RemoveCheckpoint();
    EXPECT_TRUE(none.MarkCleanStop());
    EXPECT_FALSE(none.TakeCleanStopMark());
    EXPECT_TRUE(none.RecordRemoval(Key("a"), 1, AllPending));
    // The callback fails the test if any removal replays.
    EXPECT_EQ(none.ReplayRemovals([](const ObjectId&, uint64_t) { ADD_FAILURE(); }, AllPending), 0u);
    EXPECT_TRUE(none.ForgetRemovals());
    for (const char* name : kFileNames) {
        EXPECT_FALSE(std::filesystem::exists(std::string("/") + name)) << name;
    }
    // Nor is anything written into the test's own directory.
    EXPECT_TRUE(std::filesystem::is_empty(mDir.Path()));
    EXPECT_TRUE(LogCapture::AtLeast(KIV_LOG_WARN).empty());
}

}  // namespace
}  // namespace tarn::kiv::engine
