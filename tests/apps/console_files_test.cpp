// Files the console trusts or writes, on a machine that other users share:
// a configuration file or plug-in that another user can change is refused,
// a link that another user planted in a sticky directory is not followed,
// and a full file system leaves no half JSON line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "app_process.h"
#include "console_test_paths.h"
#include "kiv_root_check.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

// Owner given to files and links by the root-only cases. The expected refusals name this uid.
constexpr uid_t kOtherUid = 65534;
// The kernel setting that decides whether links in sticky directories are followed.
const std::string kProtectedSymlinks = "/proc/sys/fs/protected_symlinks";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ConsoleFilesTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDir.Valid()) << mDir.Error(); }

    std::string Make(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        EXPECT_TRUE(mDir.WriteFile(name, text));
        // chmod after writing sets the exact mode, whatever the umask took away at creation.
        EXPECT_EQ(chmod(mDir.File(name).c_str(), mode), 0);
        return mDir.File(name);
    }

    TempDir mDir{"kiv_files"};
};

// What another user could do to the file the console reads, and the line
// that refuses it.
struct TrustCase {
    const char* what;
    // Cases with needsRoot are skipped, without a failure, unless the test runs as root, since
    // chown to another uid needs it.
    bool needsRoot;
    // Prepares dir; returns the path to give the console.
    std::function<std::string(const TempDir& dir)> prepare;
    std::string refusal;  // empty: accepted
};

// Copies source into dir/sub under its own file name, then sets the folder's and the file's modes.
std::string Place(const TempDir& dir, const std::string& sub, mode_t dirMode, const std::string& source,
                  mode_t fileMode)
{
    const std::string folder = dir.File(sub);
    mkdir(folder.c_str(), 0755);
    // mkdir's mode is cut by the umask, so chmod afterwards gives the exact mode, sticky bit
    // included. mkdir's result is ignored because the folder may already exist.
    chmod(folder.c_str(), dirMode);
    const std::string path = folder + "/" + source.substr(source.rfind('/') + 1);
    std::ifstream in(source, std::ios::binary);
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    chmod(path.c_str(), fileMode);
    return path;
}

TEST_F(ConsoleFilesTest, ConfigurationFileThatAnotherUserCanChangeIsRefused)
{
    const std::string conf = Make("veyra.conf", kPlainConf);
    // Group write counts as write by others. A 0600 file in a 01777 folder is accepted because of
    // the sticky bit. A pending .bak file is checked like the file itself. A link owned by another
    // user is refused even when it points to our own file.
    const TrustCase cases[] = {
        {"own file", false, [&](const TempDir& d) { return Place(d, "c", 0755, conf, 0644); }, ""},
        {"own file in a sticky directory everyone may write", false,
         [&](const TempDir& d) { return Place(d, "c", 01777, conf, 0600); }, ""},
        {"file writable by others", false, [&](const TempDir& d) { return Place(d, "c", 0755, conf, 0666); },
         "c/veyra.conf can be written by other users."},
        {"file writable by its group", false, [&](const TempDir& d) { return Place(d, "c", 0755, conf, 0664); },
         "c/veyra.conf can be written by other users."},
        {"directory writable by others, no sticky bit", false,
         [&](const TempDir& d) { return Place(d, "c", 0777, conf, 0644); },
         "c can be written by other users and has no sticky bit, so they could replace what lies below it."},
        {"pending backup writable by others", false,
         [&](const TempDir& d) {
             const std::string path = Place(d, "c", 0755, conf, 0644);
             const std::string backup = d.File("c/veyra.conf.bak");
             std::ofstream(backup) << kPlainConf;
             chmod(backup.c_str(), 0666);
             return path;
         },
         "c/veyra.conf.bak can be written by other users."},
        {"file of another user", true,
         [&](const TempDir& d) {
             const std::string path = Place(d, "c", 0755, conf, 0644);
             [[maybe_unused]] const int rc = chown(path.c_str(), kOtherUid, kOtherUid);
             return path;
         },
         "c/veyra.conf belongs to uid 65534, not to this user or root."},
        {"link of another user to our file", true,
         [&](const TempDir& d) {
             const std::string path = Place(d, "c", 01777, conf, 0644);
             const std::string link = d.File("c/link.conf");
             [[maybe_unused]] const int made = symlink(path.c_str(), link.c_str());
             [[maybe_unused]] const int rc = lchown(link.c_str(), kOtherUid, kOtherUid);
             return link;
         },
         "c/link.conf belongs to uid 65534, not to this user or root."},
    };
    for (const TrustCase& c : cases) {
        if (c.needsRoot && !IsRoot()) {
            continue;
        }
        // A fresh directory per case, so no case sees another's c/ folder.
        TempDir dir{"kiv_trust"};
        const std::string path = c.prepare(dir);
        const ProcessResult start = RunProcess(ConsoleArgs(dir, {"--config", path, "-c", "sdk echo a"}));
        // The same file is also given to --check-config, which must reach the same verdict.
        const ProcessResult check = RunProcess({kConsoleBin, "--check-config", path});
        if (c.refusal.empty()) {
            EXPECT_EQ(start.status, 0) << c.what << "\n" << start.err;
            EXPECT_EQ(start.out, "<a>\n") << c.what;
            EXPECT_EQ(check.status, 0) << c.what << "\n" << check.out;
            continue;
        }
        // One line says what is wrong, and nothing is loaded.
        EXPECT_EQ(start.status, 1) << c.what;
        EXPECT_EQ(start.out, "") << c.what;
        EXPECT_TRUE(Contains(start.err, " is refused: ")) << c.what << "\n" << start.err;
        EXPECT_TRUE(Contains(start.err, c.refusal)) << c.what << "\n" << start.err;
        EXPECT_FALSE(Contains(start.err, "Diagnose plug-in")) << c.what << "\n" << start.err;
        EXPECT_EQ(check.status, 1) << c.what;
        EXPECT_TRUE(Contains(check.out, c.refusal)) << c.what << "\n" << check.out;
        EXPECT_TRUE(Contains(check.out, " is invalid: writable by another user")) << c.what << "\n" << check.out;
    }
}

TEST_F(ConsoleFilesTest, PlugInThatAnotherUserCanChangeIsRefused)
{
    const std::string conf = Make("veyra.conf", kPlainConf);
    const TrustCase cases[] = {
        {"own library", false, [](const TempDir& d) { return Place(d, "p", 0755, kFakePlugin, 0755); }, ""},
        {"library writable by others", false, [](const TempDir& d) { return Place(d, "p", 0755, kFakePlugin, 0777); },
         "p/libkiv_fake_diagnose.so can be written by other users."},
        {"folder writable by others, no sticky bit", false,
         [](const TempDir& d) { return Place(d, "p", 0777, kFakePlugin, 0755); }, "no sticky bit"},
        {"library of another user", true,
         [](const TempDir& d) {
             const std::string path = Place(d, "p", 0755, kFakePlugin, 0755);
             [[maybe_unused]] const int rc = chown(path.c_str(), kOtherUid, kOtherUid);
             return path;
         },
         "belongs to uid 65534, not to this user or root."},
    };
    for (const TrustCase& c : cases) {
        if (c.needsRoot && !IsRoot()) {
            continue;
        }
        TempDir dir{"kiv_trust"};
        const std::string plugin = c.prepare(dir);
        const ProcessResult r = RunProcess(
            {kConsoleBin, "--plugin", plugin, "--data-dir", dir.File("data"), "--config", conf, "-c", "sdk echo a"});
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            EXPECT_EQ(r.out, "<a>\n") << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // The refusal names the full path of the plug-in.
        EXPECT_TRUE(Contains(r.err, "The diagnose plug-in " + plugin + " is refused: ")) << c.what << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.refusal)) << c.what << "\n" << r.err;
    }
}

// Sets fs.protected_symlinks for the life of the object, as a host that
// turned it off would have it.
class ProtectedSymlinks {
public:
    explicit ProtectedSymlinks(const std::string& value)
    {
        // The current value is read before the new one is written, so the destructor can put it
        // back.
        std::ifstream(kProtectedSymlinks) >> mSaved;
        std::ofstream(kProtectedSymlinks) << value;
    }
    ~ProtectedSymlinks()
    {
        // If nothing could be read, nothing is written back.
        if (!mSaved.empty()) {
            std::ofstream(kProtectedSymlinks) << mSaved;
        }
    }
    // Copying is disabled, so the saved value is restored only once.
    ProtectedSymlinks(const ProtectedSymlinks&) = delete;
    ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;

private:
    std::string mSaved;
};

TEST_F(ConsoleFilesTest, LinksOfAnotherUserInAStickyDirectoryAreNotFollowed)
{
    if (!IsRoot()) {
        GTEST_SKIP() << NeedsRootReason("plant a link as another user and turn fs.protected_symlinks off");
    }
    // The victim is a 0600 file of root. Any write through a planted link would change its text.
    const std::string victimText = "root's own data\n";
    const std::string victim = Make("victim", victimText, 0600);
    const std::string value = Make("v.bin", "012345");
    const std::string shared = mDir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    // A world-writable folder with the sticky bit, as shared temporary folders are. chmod comes
    // after mkdir so that the umask does not drop bits.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string conf = Make("veyra.conf", "veyra.mem.size_in_gb = 1\nveyra.disk.path =\n");
    const auto plant = [&](const std::string& name, uid_t owner) {
        const std::string link = shared + "/" + name;
        EXPECT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        EXPECT_EQ(lchown(link.c_str(), owner, owner), 0);
        return link;
    };
    // Each run gets data1, data2 and so on, so every run creates its cache afresh.
    int runs = 0;  // each run creates its cache in a data directory of its own
    const auto console = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{kConsoleBin, "--config", conf, "--data-dir",
                                      mDir.File("data" + std::to_string(++runs))};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv);
    };
    // Creates cache 1 and stores the six-byte value under key k, so that a get has something to
    // write.
    const std::vector<std::string> put{"-c", "sdk create 1 0 0", "-c", "sdk put k " + value + " 6 3"};

    // With the kernel protection off, the console alone must refuse these links. The object
    // restores the setting when the test ends.
    ProtectedSymlinks off("0");
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the link's path is appended
        int status;
        std::string said;
    };
    const std::string getLink = plant("get.out", kOtherUid);
    const std::string jsonLink = plant("results.jsonl", kOtherUid);
    const std::string logLink = plant("console.log", kOtherUid);
    // The refusals differ in weight. The get fails with status 3. The JSON record is skipped while
    // the command still exits 0. The log file stops the start with status 1.
    const Case cases[] = {
        {"get output", {"-c", "sdk get k 0 6 3 " + getLink}, 3, "fopen file failed, file:" + getLink},
        {"JSON results",
         {"--json-results", jsonLink, "-c", "sdk cachehit"},
         0,
         "Cannot record the cachehit result: " + jsonLink + ": Permission denied."},
        {"log file",
         {"--log-file", logLink, "-c", "sdk list"},
         1,
         "cannot open log file " + logLink + ": Permission denied"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = put;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = console(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        // Where the message goes differs between cases, so stdout and stderr are searched
        // together.
        EXPECT_TRUE(Contains(r.out + r.err, c.said)) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(TempDir::ReadFile(victim), victimText) << c.what;
    }
    // A link of our own there is followed, as the kernel would.
    const std::string ownLink = plant("own.out", 0);
    const ProcessResult r = console(
        {"-c", "sdk create 1 0 0", "-c", "sdk put k " + value + " 6 3", "-c", "sdk get k 0 6 3 " + ownLink});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(TempDir::ReadFile(victim), "012345");
}

// A tmpfs of its own, unmounted at the end.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const std::string& size) : mPath(path)
    {
        mkdir(path.c_str(), 0700);
        // mMounted records whether the mount worked, so the destructor unmounts only what was
        // mounted.
        mMounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mMounted) {
            // MNT_DETACH detaches the file system even if something still holds it open.
            umount2(mPath.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool Mounted() const { return mMounted; }

private:
    std::string mPath;
    bool mMounted = false;
};

TEST_F(ConsoleFilesTest, FullFileSystemLeavesNoHalfJsonLine)
{
    if (!IsRoot()) {
        GTEST_SKIP() << NeedsRootReason("mount a small tmpfs");
    }
    SmallFileSystem small(mDir.File("small"), "64k");
    ASSERT_TRUE(small.Mounted());
    // Earlier records end 40 bytes short of a page, and no page is left: the
    // next record fits only in part.
    const std::string results = mDir.File("small/results.jsonl");
    // The fixed text around the padding is 31 bytes: 28 before it and 3 after. A pad of 4096 - 40
    // - 31 = 4025 bytes gives a 4056-byte record, 40 short of a page.
    const std::string earlier = "{\"command\":\"earlier\",\"pad\":\"" + std::string(4096 - 40 - 31, 'x') + "\"}\n";
    ASSERT_EQ(earlier.size(), 4096u - 40);
    std::ofstream(results) << earlier;
    {
        const int fd = open(mDir.File("small/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string page(4096, 'f');
        // The loop condition does the writing: whole pages until a write falls short, at most 64
        // pages, the size of the file system. This leaves no free page for the results file to
        // grow into.
        for (int i = 0; i < 64 && write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size()); ++i) {
        }
        close(fd);
    }
    const std::string conf = Make("veyra.conf", kPlainConf);
    // The cachehit record needs more than the 40 bytes left in the file's page, so its write runs
    // out of space.
    const ProcessResult r = RunProcess({kConsoleBin, "--config", conf, "--data-dir", mDir.File("data"),
                                        "--json-results", results, "-c", "sdk create 1 0 0", "-c", "sdk cachehit"});
    // A failed record is reported but does not fail the command.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Cannot record the cachehit result: " + results + ": No space left on device."))
        << r.err;
    // The file must hold exactly the earlier record, with no part of the new one left behind.
    EXPECT_EQ(TempDir::ReadFile(results), earlier);
}

}  // namespace
}  // namespace tarn::kiv::test
