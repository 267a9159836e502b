/*
 * Checks the FileUtil path helpers and the durable write and rename calls against files in a fresh
 * temporary directory. DirectoryOf and PathBeside are compared against a table of paths. The
 * WriteFileAtomically tests write through a sibling named path + ".tmp" and check four things: the
 * file mode, that nothing is left at that name, that a symlink there is not followed, and that a
 * failed write leaves the old contents. RenameDurably must either move the file or return false
 * with the destination unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kiv_file_util.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::TempDir;

// Each row holds a path, the directory DirectoryOf must return for it, and the name PathBeside
// must build next to it.
struct PathCase {
    const char* path;
    const char* directory;
    const char* beside;  // PathBeside(path, "x")
};

TEST(DurableFileTest, OneAnswerForTheDirectoryOfAPath)
{
    // A bare name has "." as its directory, so PathBeside gives "./x" rather than "x". A trailing
    // slash is ignored, so "conf/" and "conf/veyra.conf" both map to "conf".
    const PathCase cases[] = {
        {"/etc/veyra/veyra.conf", "/etc/veyra", "/etc/veyra/x"},
        {"/veyra.conf", "/", "/x"},
        {"veyra.conf", ".", "./x"},
        {"conf/veyra.conf", "conf", "conf/x"},
        {"conf/", "conf", "conf/x"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(FileUtil::DirectoryOf(c.path), c.directory) << c.path;
        EXPECT_EQ(FileUtil::PathBeside(c.path, "x"), c.beside) << c.path;
    }
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission, setuid, setgid and sticky bits, dropping the file-type bits so
    // the result compares directly with values like 0600.
    return st.st_mode & 07777;
}

class WriteFileAtomicallyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDir.Valid()) << mDir.Error(); }
    TempDir mDir;
};

TEST_F(WriteFileAtomicallyTest, NewFileAndReplacementKeepTheirModes)
{
    const std::string path = mDir.File("caches.list");
    // The umask is set to a known value so the created mode is exactly the requested 0600, and it
    // is restored at once so other tests see the old mask.
    const mode_t oldMask = umask(022);
    ASSERT_TRUE(FileUtil::WriteFileAtomically(path, "first\n", 0600));
    umask(oldMask);
    EXPECT_EQ(ModeOf(path), 0600u);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // No mode is passed here, so the 0640 checked next must come from the file being replaced.
    ASSERT_TRUE(FileUtil::WriteFileAtomically(path, "second\n"));
    EXPECT_EQ(ModeOf(path), 0640u) << "a replacement keeps the permission bits of the file it replaces";
    std::string text;
    ASSERT_TRUE(FileUtil::ReadWholeFile(path, text));
    EXPECT_EQ(text, "second\n");
    // The write goes through path + ".tmp", which must be gone after a successful call.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "temporary file left behind";
}

// Whatever stands at the temporary name is replaced, never written through:
// a symbolic link there must not carry the write to its target.
TEST_F(WriteFileAtomicallyTest, NeverWritesThroughWhatLiesAtTheTemporaryName)
{
    const std::string path = mDir.File("disks.list");
    const std::string target = mDir.File("precious");
    ASSERT_TRUE(mDir.WriteFile("precious", "keep me"));
    ASSERT_EQ(symlink(target.c_str(), (path + ".tmp").c_str()), 0);
    ASSERT_TRUE(FileUtil::WriteFileAtomically(path, "/dev/loop7\n"));
    EXPECT_EQ(TempDir::ReadFile(target), "keep me");
    EXPECT_EQ(TempDir::ReadFile(path), "/dev/loop7\n");
}

// A write that cannot finish leaves the old file as it was.
TEST_F(WriteFileAtomicallyTest, FailureLeavesTheOldFile)
{
    const std::string path = mDir.File("index.ckpt");
    ASSERT_TRUE(mDir.WriteFile("index.ckpt", "old"));
    // The subdirectory keeps the directory non-empty, so it can be neither removed nor renamed
    // over.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);  // cannot be replaced by a file
    ASSERT_EQ(mkdir((path + ".tmp/sub").c_str(), 0700), 0);
    EXPECT_FALSE(FileUtil::WriteFileAtomically(path, "new"));
    EXPECT_EQ(TempDir::ReadFile(path), "old");
    // With no parent directory the write fails, and the read afterwards shows that no file was
    // created.
    EXPECT_FALSE(FileUtil::WriteFileAtomically(mDir.File("missing/dir/file"), "new"));
    std::string text;
    EXPECT_FALSE(FileUtil::ReadWholeFile(mDir.File("missing/dir/file"), text));
}

TEST_F(WriteFileAtomicallyTest, RenameDurablyMovesOrSaysItDidNot)
{
    const std::string from = mDir.File("veyra.conf.bak");
    const std::string to = mDir.File("veyra.conf");
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak", "new"));
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "old"));
    ASSERT_TRUE(FileUtil::RenameDurably(from, to));
    EXPECT_EQ(TempDir::ReadFile(to), "new");
    EXPECT_NE(access(from.c_str(), F_OK), 0);
    // The source is already gone, so a second call must fail and leave the destination as the
    // first call left it.
    EXPECT_FALSE(FileUtil::RenameDurably(from, to));
    EXPECT_EQ(TempDir::ReadFile(to), "new");
}

}  // namespace
}  // namespace tarn::kiv
