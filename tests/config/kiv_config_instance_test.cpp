// Loading of the service configuration from real files: Initialize, backup
// recovery, the dump to the service log and ReplaceFile.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv_config.h"
#include "kiv_config_fixture.h"
#include "kiv_loop_device.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::KivConfigFixture;
using test::LoopDevice;
using test::ServiceLogRecord;
using test::TempDir;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// A file that loads on any machine: loopback address, no disks (so no raw
// device is needed) and no memory (so the free-memory check passes).
const std::string kLoadableConf = "# service configuration\n"
                                  "veyra.net.data.ip_mask = 127.0.0.1/8\n"
                                  "veyra.disk.path = \n"
                                  "veyra.mem.size_in_gb = 0\n"
                                  "veyra.cm.pts_count = 64\n"
                                  "veyra.cache.mem_read_write_ratio = 3:7\n";

// F_OK tests only existence, not permission.
bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Adds a temp dir for the configuration file and its backups; ErrorMessages keeps only records at
// level "error".
class KivConfigInstanceTest : public KivConfigFixture<> {
protected:
    void SetUp() override
    {
        KivConfigFixture::SetUp();
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
    }

    std::string ConfPath() const { return mDir.File("veyra.conf"); }
    std::vector<std::string> ErrorMessages() const { return mLog.Messages("error"); }

    TempDir mDir{"kiv_conf"};
};

TEST_F(KivConfigInstanceTest, LoadsFileAndDerivesSettings)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf));
    // 0 is success, and 1 is returned for read, validation and derivation failures alike in the
    // tests below.
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 0);
    EXPECT_TRUE(mHolder->IsInitialized());
    EXPECT_THAT(ErrorMessages(), IsEmpty());

    EXPECT_EQ(mHolder->mNetConfig.ip, "127.0.0.1");
    // The port and the client memory size are not in the file, so these values come from defaults.
    EXPECT_EQ(mHolder->mNetConfig.listenPort, 7201);
    EXPECT_EQ(mHolder->mCmConfig.ptsCount, 64);
    // "3:7" gives the read ratio as its first number.
    EXPECT_EQ(mHolder->mDaemonConfig.memReadRatio, 3);
    // An empty disk path leaves the disk cache off.
    EXPECT_FALSE(mHolder->mDaemonConfig.diskEnable);
    EXPECT_EQ(mHolder->mClientConfig.clientMemSize, 536870912U);

    // The first record carries the source file and function the logger reports, not only the text.
    const std::vector<ServiceLogRecord> records = mLog.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().message, "Start to read config file.");
    EXPECT_EQ(records.front().level, "info");
    EXPECT_EQ(records.front().file, "kiv_config_instance");
    EXPECT_EQ(records.front().function, "Initialize");
}

TEST_F(KivConfigInstanceTest, SecondInitializeReturnsAtOnceWithoutReading)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf));
    ASSERT_EQ(mHolder->Initialize(ConfPath()), 0);
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "veyra.cm.pts_count = not a number\n"));
    mLog.Clear();

    // Once initialised, Initialize logs only its start line and returns 0: the now-invalid file is
    // not parsed, and the store still holds 64.
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 0);
    EXPECT_THAT(mLog.Messages(), ElementsAre("Start to read config file."));
    EXPECT_EQ(mStore->GetInt("veyra.cm.pts_count"), 64);
}

TEST_F(KivConfigInstanceTest, SecondInitializeStillRecoversBackups)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf));
    ASSERT_EQ(mHolder->Initialize(ConfPath()), 0);
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak", "new\n"));
    // Backup recovery runs before the initialised check, so even the second call applies the new
    // backup.
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 0);
    EXPECT_EQ(TempDir::ReadFile(ConfPath()), "new\n");
}

TEST_F(KivConfigInstanceTest, MissingFileFailsTheRead)
{
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 1);
    EXPECT_FALSE(mHolder->IsInitialized());
    EXPECT_THAT(ErrorMessages(), ElementsAre("Read config file failed."));
}

// Both bad keys are reported together in one message instead of failing at the first.
TEST_F(KivConfigInstanceTest, InvalidKeysAreListedInOneMessage)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf + "veyra.cm.copy_num = 3\n"
                                                             "veyra.bdm.io_engine = aio\n"));
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 1);
    EXPECT_FALSE(mHolder->IsInitialized());
    // Keys in byte order: "veyra.bdm..." before "veyra.cm...".
    EXPECT_THAT(ErrorMessages(), ElementsAre("Invalid configuration with un-proper items: \n"
                                             "Invalid value for <veyra.bdm.io_engine>, it should be one of "
                                             "sync||io_uring\n"
                                             "Invalid value for <veyra.cm.copy_num>, it should be one of 1||2\n"
                                             "\n"));
    // Nothing was derived.
    EXPECT_EQ(mHolder->mCmConfig.ptsCount, 2);
}

TEST_F(KivConfigInstanceTest, RetryReadsTheMendedFileOverDefaults)
{
    // A failed Initialize leaves the holder uninitialised, so the retry reads the file again, and
    // the key absent from it yields copyNum 2.
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf + "veyra.cm.copy_num = 3\n"));
    ASSERT_EQ(mHolder->Initialize(ConfPath()), 1);
    // The bad line is removed, not corrected: the key is back to its default.
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf));
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 0);
    EXPECT_EQ(mHolder->mCmConfig.copyNum, 2);
}

TEST_F(KivConfigInstanceTest, FailedDerivationIsReportedAndCanBeRetried)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf +
                                                 "veyra.underfs.file_system_type = ceph\n"
                                                 "veyra.underfs.ceph.cfg.path = " +
                                                 mDir.File("missing.conf") + "\n"));
    // Derivation stops at the ceph step, and the three error lines follow in order from that step
    // outward.
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 1);
    EXPECT_FALSE(mHolder->IsInitialized());
    EXPECT_THAT(ErrorMessages(), ElementsAre("Ceph config path not exist, value:" + mDir.File("missing.conf"),
                                             "Check Failed: ret == KIV_OK", "Module load config file failed"));
    // Steps before the failing one have written their members.
    EXPECT_EQ(mHolder->mCmConfig.ptsCount, 64);

    ASSERT_TRUE(mDir.WriteFile("ceph.conf", "[global]\n"));
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf +
                                                 "veyra.underfs.file_system_type = ceph\n"
                                                 "veyra.underfs.ceph.cfg.path = " +
                                                 mDir.File("ceph.conf") + "\n"));
    // A failed derivation does not mark the holder initialised, so the mended file loads in full.
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 0);
    EXPECT_TRUE(mHolder->IsInitialized());
}

TEST_F(KivConfigInstanceTest, RetryAfterFailedDerivationListsEachDiskOnce)
{
    std::string reason;
    if (!LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << "a raw cache disk is needed: " << reason;
    }
    std::string error;
    const std::unique_ptr<LoopDevice> disk = LoopDevice::Create({}, error);
    ASSERT_TRUE(disk) << error;

    // The disk step succeeds, a later step fails; then the file is mended.
    const std::string withDisk = kLoadableConf + "veyra.disk.path = " + disk->Path() +
                                 "\nveyra.underfs.file_system_type = ceph\nveyra.underfs.ceph.cfg.path = ";
    // The key appears twice, empty in kLoadableConf and then the device, and the later value is
    // the one used.
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", withDisk + mDir.File("missing.conf") + "\n"));
    ASSERT_EQ(mHolder->Initialize(ConfPath()), 1);
    // The failed run already wrote its disk entry to the holder.
    ASSERT_EQ(mHolder->mDaemonConfig.diskPaths.size(), 1U);

    ASSERT_TRUE(mDir.WriteFile("ceph.conf", "[global]\n"));
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", withDisk + mDir.File("ceph.conf") + "\n"));
    ASSERT_EQ(mHolder->Initialize(ConfPath()), 0);
    // Deriving again rebuilds the lists, so the retry keeps one entry instead of two.
    EXPECT_THAT(mHolder->mDaemonConfig.diskPaths, ElementsAre(disk->Path()));
    EXPECT_THAT(mHolder->mDaemonConfig.diskCapacities, ElementsAre(static_cast<int64_t>(disk->SizeBytes())));
}

TEST_F(KivConfigInstanceTest, WorksWithoutLogger)
{
    // Without a published logger nothing is written and nothing breaks.
    Logger::Destroy();
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kLoadableConf));
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 0);
    mHolder->DumpToLog();
}

// ---- backup recovery ----

struct RecoveryCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> filesBefore;  // name, content
    std::string confAfter;                                         // empty: no file
    std::vector<std::string> goneAfter;
};

// Lets gtest print a case by name in failure output instead of as raw bytes.
void PrintTo(const RecoveryCase& c, std::ostream* os)
{
    *os << c.name;
}

class KivConfigRecoveryTest : public KivConfigInstanceTest, public testing::WithParamInterface<RecoveryCase> {};

// BakFileProcess is called alone, and no recovery outcome may log an error.
TEST_P(KivConfigRecoveryTest, RecoversConfigurationFromBackups)
{
    const RecoveryCase& c = GetParam();
    for (const auto& [name, content] : c.filesBefore) {
        ASSERT_TRUE(mDir.WriteFile(name, content));
    }
    mHolder->BakFileProcess(ConfPath());
    if (c.confAfter.empty()) {
        EXPECT_FALSE(Exists(ConfPath()));
    } else {
        EXPECT_EQ(TempDir::ReadFile(ConfPath()), c.confAfter);
    }
    for (const std::string& name : c.goneAfter) {
        EXPECT_FALSE(Exists(mDir.File(name))) << name;
    }
    EXPECT_THAT(ErrorMessages(), IsEmpty());
}

// A .bak replaces the file and is removed; a .bak.init is promoted over any .bak and then applied;
// a .bak.init.tmp is deleted without being applied, while a complete .bak beside it still applies.
INSTANTIATE_TEST_SUITE_P(
    Files, KivConfigRecoveryTest,
    testing::Values(
        RecoveryCase{"NoBackup", {{"veyra.conf", "old\n"}}, "old\n", {}},
        RecoveryCase{
            "BackupReplacesConf", {{"veyra.conf", "old\n"}, {"veyra.conf.bak", "bak\n"}}, "bak\n", {"veyra.conf.bak"}},
        RecoveryCase{"BackupWithoutConf", {{"veyra.conf.bak", "bak\n"}}, "bak\n", {"veyra.conf.bak"}},
        RecoveryCase{"InitIsPromotedThenApplied",
                     {{"veyra.conf", "old\n"}, {"veyra.conf.bak.init", "init\n"}},
                     "init\n",
                     {"veyra.conf.bak.init", "veyra.conf.bak"}},
        RecoveryCase{"InitWinsOverOlderBackup",
                     {{"veyra.conf", "old\n"}, {"veyra.conf.bak", "bak\n"}, {"veyra.conf.bak.init", "init\n"}},
                     "init\n",
                     {"veyra.conf.bak.init", "veyra.conf.bak"}},
        // A copy that was still being written is discarded, never applied.
        RecoveryCase{"IncompleteCopyIsRemoved",
                     {{"veyra.conf", "old\n"}, {"veyra.conf.bak.init.tmp", "half"}},
                     "old\n",
                     {"veyra.conf.bak.init.tmp"}},
        RecoveryCase{"IncompleteCopyBesideCompleteBackup",
                     {{"veyra.conf", "old\n"}, {"veyra.conf.bak.init.tmp", "half"}, {"veyra.conf.bak", "bak\n"}},
                     "bak\n",
                     {"veyra.conf.bak.init.tmp", "veyra.conf.bak"}}),
    [](const testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

TEST_F(KivConfigInstanceTest, RecoveryUsesTheDirectoryOfTheGivenPath)
{
    // Backups beside the file, not in the default directory, and none of a
    // sibling directory.
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "old\n"));
    ASSERT_EQ(mkdir(mDir.File("other").c_str(), 0700), 0);
    ASSERT_TRUE(mDir.WriteFile("other/veyra.conf.bak", "other\n"));
    // Only the given path's directory is searched, so the sibling's backup stays untouched.
    mHolder->BakFileProcess(ConfPath());
    EXPECT_EQ(TempDir::ReadFile(ConfPath()), "old\n");
    EXPECT_TRUE(Exists(mDir.File("other/veyra.conf.bak")));

    // The file need not be called "veyra.conf".
    ASSERT_TRUE(mDir.WriteFile("other/service.conf", "old\n"));
    // The backup found is "veyra.conf.bak" in the given path's directory whatever the file is
    // called, so service.conf takes the content of other/veyra.conf.bak.
    mHolder->BakFileProcess(mDir.File("other/service.conf"));
    EXPECT_EQ(TempDir::ReadFile(mDir.File("other/service.conf")), "other\n");
}

TEST_F(KivConfigInstanceTest, PathWithoutSlashUsesCurrentDirectory)
{
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "old\n"));
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak.init", "init\n"));
    mHolder->BakFileProcess("veyra.conf");
    // Checked with relative names before the working directory is restored, then asserted after
    // it, so a failure cannot leave later tests inside the temp dir.
    const bool promoted = !Exists("veyra.conf.bak.init") && !Exists("veyra.conf.bak");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(promoted);
    EXPECT_EQ(TempDir::ReadFile(ConfPath()), "init\n");
}

TEST_F(KivConfigInstanceTest, FailedRecoveryIsLoggedAndStartContinues)
{
    // Non-empty directories in the place of the backup and of the
    // configuration file: the init file cannot be renamed over the one, the
    // other cannot be removed.
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak.init", "init\n"));
    // A non-empty directory at each name: renaming a file over it fails, and so does removing it.
    for (const char* dir : {"veyra.conf.bak", "veyra.conf"}) {
        ASSERT_EQ(mkdir(mDir.File(dir).c_str(), 0700), 0);
        ASSERT_TRUE(mDir.WriteFile(std::string(dir) + "/keep", "x"));
    }

    // Recovery failures are logged but do not stop the start: reading still runs and fails on the
    // directory, hence 1.
    EXPECT_EQ(mHolder->Initialize(ConfPath()), 1);
    const std::vector<ServiceLogRecord> records = mLog.Records();
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[0].message, "Replace bak init path to bak path failed!");
    EXPECT_EQ(records[0].level, "warn");
    EXPECT_EQ(records[0].function, "BakFileProcess");
    EXPECT_EQ(records[1].message, "Remove configPath error.");
    EXPECT_EQ(records[1].level, "error");
    EXPECT_EQ(records[2].message, "Start to read config file.");
    EXPECT_EQ(records[3].message, "Read config file failed.");
    // The failed rename leaves the init file in place.
    EXPECT_TRUE(Exists(mDir.File("veyra.conf.bak.init")));
}

// ---- dump ----

TEST_F(KivConfigInstanceTest, DumpWritesEveryEntryButSecrets)
{
    mHolder->DumpToLog();
    const std::vector<std::string> messages = mLog.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Configuration Dump:");
    // One line per key, the TLS settings and the ceph configuration path left out.
    EXPECT_EQ(messages.size(), 1 + mStore->mValueTypes.size() - 9);
    for (const std::string& message : messages) {
        EXPECT_THAT(message, Not(HasSubstr("tls")));
        EXPECT_THAT(message, Not(HasSubstr("cfg")));
    }
    EXPECT_THAT(messages, Contains("veyra.cm.pts_count = 16"));
    EXPECT_THAT(messages, Contains("veyra.disk.path = xxx:xxx:xxx"));
    EXPECT_THAT(messages, Contains("veyra.net.data.protocol = tcp"));
    // Integer entries come first, each map in byte order of its keys.
    EXPECT_EQ(messages[1], "veyra.batchget.thread.num = 32");
    EXPECT_EQ(messages.back(), "veyra.work.scene = none");
}

TEST_F(KivConfigInstanceTest, DumpFormatsEveryValueType)
{
    // Keys are written straight into the store's maps and removed right after the dump.
    mStore->mFloatValues["veyra.test.float"] = 1.5F;
    mStore->mBoolValues["veyra.test.bool"] = true;
    mStore->mBoolValues["veyra.test.off"] = false;
    mStore->mLongValues["veyra.test.long"] = -5000000000LL;
    mStore->mIntValues["veyra.test.int"] = -3;
    mHolder->DumpToLog();
    mStore->mFloatValues.clear();
    mStore->mBoolValues.clear();
    mStore->mLongValues.clear();
    mStore->mIntValues.erase("veyra.test.int");

    const std::vector<std::string> messages = mLog.Messages();
    EXPECT_THAT(messages, Contains("veyra.test.int = -3"));
    // Floats use six decimals and bools print as words.
    EXPECT_THAT(messages, Contains("veyra.test.float = 1.500000"));
    EXPECT_THAT(messages, Contains("veyra.test.bool = true"));
    EXPECT_THAT(messages, Contains("veyra.test.off = false"));
    // Long values are dumped after every other map, so their entry is last.
    EXPECT_EQ(messages.back(), "veyra.test.long = -5000000000");
}

// ---- file replacement ----

TEST_F(KivConfigInstanceTest, ReplaceFileMovesNewOverOld)
{
    ASSERT_TRUE(mDir.WriteFile("old", "old\n"));
    ASSERT_TRUE(mDir.WriteFile("new", "new\n"));
    // ReplaceFile renames the new file over the old and returns 0; the new name no longer exists.
    EXPECT_EQ(mHolder->ReplaceFile(mDir.File("old"), mDir.File("new")), 0);
    EXPECT_EQ(TempDir::ReadFile(mDir.File("old")), "new\n");
    EXPECT_FALSE(Exists(mDir.File("new")));
    EXPECT_THAT(mLog.Messages(), ElementsAre("Start to replace file.", "Finish to replace file."));
}

TEST_F(KivConfigInstanceTest, ReplaceFileReportsMissingFiles)
{
    const std::string oldFile = mDir.File("old");
    const std::string newFile = mDir.File("new");
    ASSERT_TRUE(mDir.WriteFile("new", "new\n"));
    // A missing old file returns 2 and leaves the new file where it was.
    EXPECT_EQ(mHolder->ReplaceFile(oldFile, newFile), 2);
    EXPECT_TRUE(Exists(newFile));
    EXPECT_THAT(ErrorMessages(), ElementsAre("Old file is not exist, oldFile: " + oldFile + "."));

    mLog.Clear();
    ASSERT_TRUE(mDir.WriteFile("old", "old\n"));
    ASSERT_EQ(unlink(newFile.c_str()), 0);
    // A missing new file also returns 2 and is reported as a failed rename.
    EXPECT_EQ(mHolder->ReplaceFile(oldFile, newFile), 2);
    EXPECT_THAT(ErrorMessages(),
                ElementsAre("Rename file failed, oldFile: " + oldFile + " , newFile: " + newFile + "."));
}

}  // namespace
}  // namespace tarn::kiv
