// The path walker behind OpenNoForeignSymlinks and IsTrustedPath, on real
// directories and links: links anywhere on the path, relative and absolute
// targets, "..", loops.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kiv_root_check.h"
#include "kiv_safe_path.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

// A uid used as the owner of links that must count as another user's.
constexpr uid_t kOtherUid = 65534;

class SafePathTest : public testing::Test {
protected:
    // Each test starts with real (0755) holding a file containing "data", and with sticky, a
    // world-writable directory with the sticky bit, which is where foreign links are refused.
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
        ASSERT_TRUE(mDir.WriteFile("real/file", "data"));
        ASSERT_EQ(mkdir(Path("sticky").c_str(), 0755), 0);
        ASSERT_EQ(chmod(Path("sticky").c_str(), 01777), 0);
    }

    std::string Path(const std::string& name) const { return mDir.File(name); }

    // Links belong to the test's effective uid unless another owner is given; giving a link to
    // another uid needs root.
    void Link(const std::string& target, const std::string& name, uid_t owner = geteuid())
    {
        ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
        ASSERT_EQ(lchown(Path(name).c_str(), owner, owner), 0);
    }

    // What reading path through OpenNoForeignSymlinks gives: the text, or
    // "errno N".
    static std::string Read(const std::string& path)
    {
        const int fd = OpenNoForeignSymlinks(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return "errno " + std::to_string(errno);
        }
        char buffer[64];
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        close(fd);
        // A failed or empty read gives an empty string, and 64 bytes holds any file these tests
        // write.
        return std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    }

    TempDir mDir{"kiv_safe_path"};
};

TEST_F(SafePathTest, LinksOfOursAreFollowedWhereverTheyAre)
{
    Link("../real/file", "sticky/relative");
    Link(Path("real"), "sticky/dir");
    Link("relative", "sticky/chain");
    // For sticky/dir/../real/file, ".." is resolved from the link's target real, which gives
    // real/file. A purely textual reading would look for sticky/real/file, which does not exist.
    const std::pair<std::string, std::string> cases[] = {
        {Path("real/file"), "data"},
        {Path("sticky/relative"), "data"},
        {Path("sticky/dir/file"), "data"},  // a link in the middle, absolute target
        {Path("sticky/chain"), "data"},     // a link to a link
        {Path("sticky/dir/../real/file"), "data"},
        {Path("sticky/dir/missing"), "errno " + std::to_string(ENOENT)},
        {Path("real/file/x"), "errno " + std::to_string(ENOTDIR)},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Read(path), expected) << path;
    }
    // A relative path starts at the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory is process-wide, so it is restored afterwards.
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
    EXPECT_EQ(Read("sticky/dir/file"), "data");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(SafePathTest, LoopsEndWithELOOP)
{
    Link("b", "sticky/a");
    Link("a", "sticky/b");
    // a and b point at each other, so following them must stop with ELOOP, even when a further
    // component follows.
    EXPECT_EQ(Read(Path("sticky/a")), "errno " + std::to_string(ELOOP));
    EXPECT_EQ(Read(Path("sticky/a/file")), "errno " + std::to_string(ELOOP));
}

TEST_F(SafePathTest, ForeignLinksInAStickyDirectoryAreRefusedAnywhereOnThePath)
{
    if (!IsRoot()) {
        GTEST_SKIP() << NeedsRootReason("own links as another user");
    }
    Link(Path("real/file"), "sticky/file", kOtherUid);
    Link(Path("real"), "sticky/dir", kOtherUid);
    // real/ours is ours and outside the sticky directory, but its chain reaches sticky/file, which
    // is foreign, so reading through it is refused too.
    Link(Path("sticky/file"), "real/ours");  // ours, leading to theirs
    const std::string denied = "errno " + std::to_string(EACCES);
    EXPECT_EQ(Read(Path("sticky/file")), denied);
    EXPECT_EQ(Read(Path("sticky/dir/file")), denied);
    EXPECT_EQ(Read(Path("real/ours")), denied);
    // Creating through such a link is refused too: nothing appears.
    const int fd = OpenNoForeignSymlinks(Path("sticky/dir/new"), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(fd, -1);
    // sticky/dir points at real, so a creation that got through would have made real/new.
    EXPECT_NE(access(Path("real/new").c_str(), F_OK), 0);
    // Outside a sticky directory the kernel's rule does not apply.
    Link(Path("real/file"), "real/theirs", kOtherUid);
    EXPECT_EQ(Read(Path("real/theirs")), "data");
}

TEST_F(SafePathTest, TrustNamesTheFirstComponentAtFault)
{
    std::string reason;
    EXPECT_TRUE(IsTrustedPath(Path("real/file"), reason)) << reason;
    EXPECT_TRUE(IsTrustedPath(Path("sticky"), reason)) << reason;
    // Mode 0775 lets the group write to real, which counts as writable by other users. The reason
    // names real, not the file below it.
    ASSERT_EQ(chmod(Path("real").c_str(), 0775), 0);
    EXPECT_FALSE(IsTrustedPath(Path("real/file"), reason));
    EXPECT_EQ(reason, "directory " + Path("real") +
                          " can be written by other users and has no sticky bit, so they could replace what lies "
                          "below it");
    ASSERT_EQ(chmod(Path("real").c_str(), 0755), 0);
    Link(Path("real/file"), "real/link");
    // A link of ours inside a directory that only we can write is trusted.
    EXPECT_TRUE(IsTrustedPath(Path("real/link"), reason)) << reason;
    EXPECT_FALSE(IsTrustedPath(Path("real/missing"), reason));
    // The reason carries the system's error text for the failed lookup.
    EXPECT_EQ(reason, "cannot examine " + Path("real/missing") + ": No such file or directory");
}

}  // namespace
}  // namespace tarn::kiv::test
