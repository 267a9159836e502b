/*
 * Tests FileUtil::BackUpFile and FileUtil::RenameFile by their return values, by the files they
 * leave behind and by the exact log records they write. A fixture opens a trace-level logger into
 * a temporary directory for each test. Records parses that log back into level, source file,
 * function and message, so each test can demand one exact message. BackUpFile runs as a table over
 * missing, empty and large sources. Further tests cover permissions, a copy onto the source
 * itself, a full tmpfs and an ext4 loop device whose writes fail past a limit, so that only sync
 * sees the error. The rename tests cover replacement, identical paths, a missing source, relative
 * paths and a move across file systems.
 */
#include "kiv_file_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kiv_logger.h"
#include "kiv_loop_device.h"
#include "kiv_namespace.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::TempDir;

struct Record {
    std::string level;     // "debug", "error", ...
    std::string source;    // file base name of the call site
    std::string function;  // function of the call site
    std::string message;   // text after the "[file:line][function] " prefix
};

// Collects the service log of one test in a file and parses it back.
class FileUtilLogTest : public ::testing::Test {
protected:
    // ASSERT in SetUp ends the test before its body; the trace level makes even debug records
    // visible.
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        ASSERT_NE(Logger::Create(KIV_LOG_TRACE, mDir.File("service.log")), nullptr);
    }
    // Destroying the logger after each test makes the next test's Create start a fresh logger on
    // its own directory.
    void TearDown() override { Logger::Destroy(); }

    std::vector<Record> Records() const
    {
        // Captures level, source base name and function, and drops the line number so expectations
        // do not break when code moves; lines that do not match are skipped.
        static const std::regex line(R"((trace|debug|info|warn|error) +\[([^:\]]+):[0-9]+\]\[([^\]]+)\] (.*))");
        std::vector<Record> records;
        std::istringstream log(TempDir::ReadFile(mDir.File("service.log")));
        std::string text;
        std::smatch match;
        while (std::getline(log, text)) {
            if (std::regex_search(text, match, line)) {
                records.push_back({match[1], match[2], match[3], match[4]});
            }
        }
        return records;
    }

    // Exactly one record, from the named function in kiv_file_util.
    void ExpectOnlyRecord(const std::string& level, const std::string& function, const std::string& message) const
    {
        const auto records = Records();
        // On a count mismatch, the raw log is printed to show what was written.
        ASSERT_EQ(records.size(), 1u) << TempDir::ReadFile(mDir.File("service.log"));
        EXPECT_EQ(records[0].level, level);
        EXPECT_EQ(records[0].source, "kiv_file_util");
        EXPECT_EQ(records[0].function, function);
        EXPECT_EQ(records[0].message, message);
    }

    // lstat does not follow links, so a dangling symlink still counts as existing.
    static bool Exists(const std::string& path)
    {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }

    TempDir mDir{"kiv_file_util"};
};

// Content with bytes that a text-mode copy would change.
std::string BinaryContent(size_t size)
{
    // The byte values vary with position and cover NUL and high bytes, so a copy that treats the
    // data as text would differ; the result is longer than size, and callers that need an exact
    // size cut it.
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return content + "\r\n\0end" + std::string(1, '\0');
}

// ---------------------------------------------------------------------------
// BackUpFile

struct BackupCase {
    const char* name;
    size_t sourceBytes;        // content size of the source; SIZE_MAX: no source
    const char* existingDest;  // content already at the destination; nullptr: none
    bool destInMissingFolder;
};

void PrintTo(const BackupCase& c, std::ostream* os)
{
    *os << c.name;
}

// Combines the log fixture with the parameter table.
class BackUpFileTest : public FileUtilLogTest, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackUpFileTest, CopiesEveryByteOrReportsWhy)
{
    const BackupCase& c = GetParam();
    const std::string src = mDir.File("veyra.conf");
    const std::string dst = c.destInMissingFolder ? mDir.File("absent/veyra.conf.bak") : mDir.File("veyra.conf.bak");
    // SIZE_MAX means no source file is written at all. Otherwise the content is exactly the first
    // sourceBytes bytes, e.g. 1048583 for LargerThanOneChunk.
    const std::string content = c.sourceBytes == SIZE_MAX ? "" : BinaryContent(c.sourceBytes).substr(0, c.sourceBytes);
    if (c.sourceBytes != SIZE_MAX) {
        ASSERT_TRUE(mDir.WriteFile("veyra.conf", content));
    }
    if (c.existingDest != nullptr) {
        // Only rows with destInMissingFolder false set existingDest, so this always overwrites the
        // real destination.
        ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak", c.existingDest));
    }

    const bool copied = FileUtil::BackUpFile(src, dst);

    // The branch order mirrors the priority of failures: missing source first, then the unopenable
    // destination, then an empty source.
    if (c.sourceBytes == SIZE_MAX) {
        EXPECT_FALSE(copied);
        ExpectOnlyRecord("error", "BackUpFile", "BackUpFile: failed to open source file: '" + src + "'");
        EXPECT_FALSE(Exists(dst));
    } else if (c.destInMissingFolder) {
        EXPECT_FALSE(copied);
        ExpectOnlyRecord("error", "BackUpFile", "BackUpFile: failed to open destination file: '" + dst + "'");
    } else if (c.sourceBytes == 0) {
        EXPECT_FALSE(copied);
        ExpectOnlyRecord("error", "BackUpFile", "BackUpFile: error writing data from '" + src + "' to '" + dst + "'");
        EXPECT_TRUE(Exists(dst));
        EXPECT_EQ(TempDir::ReadFile(dst), "");
    } else {
        // A success logs nothing even at trace level, and ReplacesLongerDestination shows that the
        // old tail is truncated.
        EXPECT_TRUE(copied);
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(TempDir::ReadFile(dst), content);
        EXPECT_EQ(TempDir::ReadFile(src), content);
    }
}

const BackupCase kBackupCases[] = {
    {"MissingSource", SIZE_MAX, nullptr, false},
    {"MissingDestinationFolder", 100, nullptr, true},
    {"EmptySource", 0, nullptr, false},
    {"EmptySourceOverExistingDestination", 0, "old content", false},
    {"SmallFile", 100, nullptr, false},
    {"ReplacesLongerDestination", 10, "a much longer previous backup that must not survive", false},
    {"LargerThanOneChunk", (1u << 20) + 7, nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Files, BackUpFileTest, ::testing::ValuesIn(kBackupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Mode 0600 must reach the backup unchanged, not the default mode of a new file.
TEST_F(FileUtilLogTest, BackupKeepsThePermissionsOfTheSource)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "veyra.disk.path = /dev/sdb\n"));
    ASSERT_EQ(chmod(mDir.File("veyra.conf").c_str(), 0600), 0);
    ASSERT_TRUE(FileUtil::BackUpFile(mDir.File("veyra.conf"), mDir.File("veyra.conf.bak.init")));
    struct stat st {};
    ASSERT_EQ(stat(mDir.File("veyra.conf.bak.init").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Failures with no logger must not crash and must write nothing.
TEST_F(FileUtilLogTest, FailuresWithoutLoggerOrBelowItsLevelWriteNothing)
{
    Logger::Destroy();
    EXPECT_FALSE(FileUtil::BackUpFile(mDir.File("missing"), mDir.File("copy")));
    EXPECT_FALSE(FileUtil::RenameFile(mDir.File("missing"), mDir.File("other")));

    // At INFO, the debug record of an identical-path rename is filtered out.
    ASSERT_NE(Logger::Create(KIV_LOG_INFO, mDir.File("service.log")), nullptr);
    EXPECT_TRUE(FileUtil::RenameFile(mDir.File("same"), mDir.File("same")));
    EXPECT_TRUE(Records().empty());
}

// The same file is named four ways: the same string, a path with "/./", a hard link and a symlink.
// Each copy is refused, and the source keeps its content.
TEST_F(FileUtilLogTest, BackupOntoTheSourceItselfKeepsTheSource)
{
    const std::string src = mDir.File("veyra.conf");
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "veyra.disk.path = /dev/sdb\n"));
    ASSERT_EQ(link(src.c_str(), mDir.File("hard").c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), mDir.File("soft").c_str()), 0);
    for (const std::string& dst : {src, mDir.Path() + "/./veyra.conf", mDir.File("hard"), mDir.File("soft")}) {
        EXPECT_FALSE(FileUtil::BackUpFile(src, dst)) << dst;
        EXPECT_EQ(TempDir::ReadFile(src), "veyra.disk.path = /dev/sdb\n") << dst;
    }
    const auto records = Records();
    // One record per refused attempt; the first is for the identical path.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "BackUpFile: failed to open destination file: '" + src + "'");
}

// A destination on a full file system: the copy must fail, not claim success.
TEST_F(FileUtilLogTest, BackupOntoFullFileSystemFails)
{
    // A 64 KiB tmpfs cannot hold the 1 MiB source, and the test is skipped when the mount cannot
    // be made.
    test::TmpfsMount small(64 * 1024);
    if (!small.Valid()) {
        GTEST_SKIP() << small.Error();
    }
    const std::string src = mDir.File("veyra.conf");
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", BinaryContent(1 << 20)));
    const std::string dst = small.File("veyra.conf.bak.init");

    EXPECT_FALSE(FileUtil::BackUpFile(src, dst));
    ExpectOnlyRecord("error", "BackUpFile", "BackUpFile: error writing data from '" + src + "' to '" + dst + "'");
    // The partial copy stays for the caller to remove.
    EXPECT_TRUE(Exists(dst));
}

// ---------------------------------------------------------------------------
// Errors that show only when the data reaches the disk: an ext4 file system
// on a device whose writes start failing after a few MiB. Writes land in the
// page cache and succeed; only fsync sees the I/O error.

class FailingDiskTest : public FileUtilLogTest {
protected:
    // Base SetUp runs first so the logger exists; GTEST_SKIP here skips the test body. The device
    // is 128 MiB but accepts only the first 12 MiB of writes, and the 24 MiB source is twice that.
    void SetUp() override
    {
        FileUtilLogTest::SetUp();
        std::string reason;
        if (!test::LoopDevice::CanCreate(reason)) {
            GTEST_SKIP() << reason;
        }
        test::LoopDeviceOptions options;
        options.sizeBytes = 128ULL << 20;
        options.writableBytes = 12ULL << 20;
        options.mountExt4 = true;
        mDisk = test::LoopDevice::Create(options, reason);
        ASSERT_NE(mDisk, nullptr) << reason;
        ASSERT_TRUE(mDir.WriteFile("big", BinaryContent(24 << 20)));
    }

    std::unique_ptr<test::LoopDevice> mDisk;
};

TEST_F(FailingDiskTest, BackupFailsWhenTheDataCannotBeSynced)
{
    const std::string dst = mDisk->MountPoint() + "/veyra.conf.bak.init";
    // The copy's writes succeed in the page cache, so the failure must come from the final sync
    // and be logged as a write error.
    EXPECT_FALSE(FileUtil::BackUpFile(mDir.File("big"), dst));
    ExpectOnlyRecord("error", "BackUpFile",
                     "BackUpFile: error writing data from '" + mDir.File("big") + "' to '" + dst + "'");
}

// The backup file is written without sync, so RenameFile must sync it before the rename, fail, and
// leave no backup under the final name.
TEST_F(FailingDiskTest, RenameRefusesToPublishAFileThatCannotBeSynced)
{
    // Written without sync: the content is only in the page cache.
    const std::string init = mDisk->MountPoint() + "/veyra.conf.bak.init";
    const std::string bak = mDisk->MountPoint() + "/veyra.conf.bak";
    const std::string content = TempDir::ReadFile(mDir.File("big"));
    {
        const int fd = open(init.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_EQ(close(fd), 0);
    }
    // The failure is logged as a rename failure with errno and its text.
    EXPECT_FALSE(FileUtil::RenameFile(init, bak));
    // The device reports the lost writes as EIO or, on newer kernels, as ENOSPC.
    const std::string prefix = "RenameFile: failed to rename from '" + init + "' to '" + bak + "', errno=";
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].function, "RenameFile");
    EXPECT_TRUE(records[0].message == prefix + std::to_string(EIO) + " (" + std::strerror(EIO) + ")" ||
                records[0].message == prefix + std::to_string(ENOSPC) + " (" + std::strerror(ENOSPC) + ")")
        << records[0].message;
    EXPECT_FALSE(Exists(bak));
}

// ---------------------------------------------------------------------------
// RenameFile

TEST_F(FileUtilLogTest, RenameReplacesTheTargetAtomically)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak.init", "new"));
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak", "old"));
    // The rename replaces the existing target, removes the old name and logs nothing.
    EXPECT_TRUE(FileUtil::RenameFile(mDir.File("veyra.conf.bak.init"), mDir.File("veyra.conf.bak")));
    EXPECT_EQ(TempDir::ReadFile(mDir.File("veyra.conf.bak")), "new");
    EXPECT_FALSE(Exists(mDir.File("veyra.conf.bak.init")));
    EXPECT_TRUE(Records().empty());
}

TEST_F(FileUtilLogTest, RenameOntoItselfDoesNothingAndLogsAtDebug)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "keep"));
    // Equal strings are caught before rename(2): the call returns true, logs one debug record and
    // leaves the file as it was.
    EXPECT_TRUE(FileUtil::RenameFile(mDir.File("veyra.conf"), mDir.File("veyra.conf")));
    ExpectOnlyRecord("debug", "RenameFile", "RenameFile: oldPath and newPath are identical, nothing to do.");
    EXPECT_EQ(TempDir::ReadFile(mDir.File("veyra.conf")), "keep");
}

TEST_F(FileUtilLogTest, TwoSpellingsOfOneFileAreRenamedLikeDifferentFiles)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "keep"));
    // rename(2) of a file onto itself succeeds without change.
    EXPECT_TRUE(FileUtil::RenameFile(mDir.File("veyra.conf"), mDir.Path() + "/./veyra.conf"));
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(TempDir::ReadFile(mDir.File("veyra.conf")), "keep");
}

TEST_F(FileUtilLogTest, RenameOfMissingFileReportsErrnoAndItsText)
{
    const std::string from = mDir.File("missing");
    const std::string to = mDir.File("target");
    EXPECT_FALSE(FileUtil::RenameFile(from, to));
    // errno 2 is ENOENT, followed by its strerror text.
    ExpectOnlyRecord("error", "RenameFile",
                     "RenameFile: failed to rename from '" + from + "' to '" + to + "', errno=2 (" +
                         std::strerror(ENOENT) + ")");
    EXPECT_FALSE(Exists(to));
}

TEST_F(FileUtilLogTest, RenameWithRelativePathsUsesTheCurrentFolder)
{
    ASSERT_TRUE(mDir.WriteFile("a", "content"));
    // The working directory is restored before the checks, so a failed rename does not leave later
    // tests in the temporary directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
    const bool renamed = FileUtil::RenameFile("a", "b");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(renamed);
    EXPECT_EQ(TempDir::ReadFile(mDir.File("b")), "content");
}

TEST_F(FileUtilLogTest, RenameAcrossFileSystemsFailsWithExdev)
{
    // A second tmpfs is a separate file system, so rename(2) fails with EXDEV and the source must
    // stay in place.
    test::TmpfsMount other(1 << 20);
    if (!other.Valid()) {
        GTEST_SKIP() << other.Error();
    }
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak.init", "new"));
    const std::string from = mDir.File("veyra.conf.bak.init");
    const std::string to = other.File("veyra.conf.bak");
    EXPECT_FALSE(FileUtil::RenameFile(from, to));
    ExpectOnlyRecord("error", "RenameFile",
                     "RenameFile: failed to rename from '" + from + "' to '" + to +
                         "', errno=" + std::to_string(EXDEV) + " (" + std::strerror(EXDEV) + ")");
    EXPECT_TRUE(Exists(from));
}

}  // namespace
}  // namespace tarn::kiv
