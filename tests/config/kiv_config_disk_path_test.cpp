// Adding a disk path to the disk line of a configuration file, on real
// files: the rewritten text, refused paths, and a full file system.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_namespace.h"
#include "kiv_service_log_capture.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::ServiceLogCapture;
using test::TempDir;
using ::testing::Contains;

// Fixture for each test: a temporary directory, a log capture, a fresh KivConfig, and the path of
// veyra.conf inside that directory; SetUp only names the file, and each test writes it.
class KivConfigDiskPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp stops the test before its body runs, so no case runs against
        // a directory that could not be made.
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        ASSERT_TRUE(mLog.Valid());
        mHolder = MakeRef<KivConfig>();
        // Tests write through mDir.WriteFile("veyra.conf", ...), so this name must match the one
        // used there.
        mConf = mDir.File("veyra.conf");
    }

    TempDir mDir{"kiv_disk_path"};
    ServiceLogCapture mLog;
    Ref<KivConfig> mHolder;
    std::string mConf;
};

struct RewriteCase {
    std::string name;
    std::string before;
    std::string diskPath;
    std::string after;
};

TEST_F(KivConfigDiskPathTest, AppendsToTheFirstLineNamingTheKey)
{
    // The expected texts trace the rule: the first line holding the key, even a comment, gets ":"
    // plus the path, with trailing spaces dropped. An empty or all-space value gets " " plus the
    // path instead, so "veyra.disk.path=   " becomes "veyra.disk.path= /dev/sdc". A missing final
    // newline is added, and every other line, including "\r\n" and the bytes 0xff 0x01, stays as
    // it was.
    const std::vector<RewriteCase> cases = {
        {"value present", "a.b = 1\nveyra.disk.path = /dev/sdb\n\n# end\n", "/dev/sdc",
         "a.b = 1\nveyra.disk.path = /dev/sdb:/dev/sdc\n\n# end\n"},
        {"no final newline", "veyra.disk.path = /dev/sdb", "/dev/sdc", "veyra.disk.path = /dev/sdb:/dev/sdc\n"},
        {"comment line first", "# veyra.disk.path lists disks\nveyra.disk.path = /dev/sdb\n", "/dev/sdc",
         "# veyra.disk.path lists disks:/dev/sdc\nveyra.disk.path = /dev/sdb\n"},
        {"empty value", "veyra.disk.path =\nx = 1\n", "/dev/sdc", "veyra.disk.path = /dev/sdc\nx = 1\n"},
        {"value of spaces", "veyra.disk.path=   \n", "/dev/sdc", "veyra.disk.path= /dev/sdc\n"},
        {"trailing spaces", "veyra.disk.path = /dev/sdb  \n", "/dev/sdc", "veyra.disk.path = /dev/sdb:/dev/sdc\n"},
        {"other lines kept byte for byte", "k =\tv \r\n\n  \nveyra.disk.path = a\n\xff\x01\n", "b",
         "k =\tv \r\n\n  \nveyra.disk.path = a:b\n\xff\x01\n"},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the file and clears the log, so cases never see each other's text or
        // messages.
        ASSERT_TRUE(mDir.WriteFile("veyra.conf", c.before));
        mLog.Clear();
        EXPECT_EQ(mHolder->AddDiskPath(c.diskPath, mConf), KivConfig::KIV_CONF_OK);
        EXPECT_EQ(TempDir::ReadFile(mConf), c.after);
        EXPECT_THAT(mLog.Messages(), Contains("Finish to add disk path to config file."));
    }
}

// Paths are not deduplicated: the same path added twice appears twice.
TEST_F(KivConfigDiskPathTest, AddingTwiceAppendsTwice)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "veyra.disk.path = /dev/sdb\n"));
    EXPECT_EQ(mHolder->AddDiskPath("/dev/sdc", mConf), KivConfig::KIV_CONF_OK);
    EXPECT_EQ(mHolder->AddDiskPath("/dev/sdc", mConf), KivConfig::KIV_CONF_OK);
    EXPECT_EQ(TempDir::ReadFile(mConf), "veyra.disk.path = /dev/sdb:/dev/sdc:/dev/sdc\n");
}

TEST_F(KivConfigDiskPathTest, FailuresLeaveTheFileAsItWas)
{
    struct FailureCase {
        std::string name;
        bool createFile;
        std::string content;
        std::string diskPath;
        std::string message;
    };
    const std::string conf = mConf;
    // In the expected messages, a line break, carriage return or NUL in the path appears as its
    // two-character escape, for example "\n".
    const std::string refused = "Invalid disk path, it must not be empty or contain a line break, a NUL or ':', "
                                "filePath: " +
                                conf + ", diskPath: ";
    const std::string good = "veyra.disk.path = /dev/sdb\n";
    // The NUL case builds its path with an explicit length of 10, so the NUL and the "x" after it
    // stay in the string; a plain literal would end at the NUL.
    const std::vector<FailureCase> cases = {
        {"missing file", false, "", "/dev/sdc", "Read config file failed, filePath: " + conf + " ."},
        {"empty file", true, "", "/dev/sdc", "Read config file failed, filePath: " + conf + " ."},
        {"no key line", true, "veyra.mem.size_in_gb = 1\n", "/dev/sdc",
         "Append config to line failed, filePath: " + conf + ", diskPath: /dev/sdc."},
        {"colon", true, good, "/dev/sdc:/dev/sdd", refused + "/dev/sdc:/dev/sdd."},
        {"line break", true, good, "/dev/sdc\nveyra.mem.size_in_gb = 9",
         refused + "/dev/sdc\\nveyra.mem.size_in_gb = 9."},
        {"carriage return", true, good, "/dev/sdc\r", refused + "/dev/sdc\\r."},
        {"NUL", true, good, std::string("/dev/sdc\0x", 10), refused + "/dev/sdc\\0x."},
        {"empty path", true, good, "", refused + "."},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing first makes the "missing file" case really lack the file, since an earlier case
        // may have created it.
        std::remove(conf.c_str());
        if (c.createFile) {
            ASSERT_TRUE(mDir.WriteFile("veyra.conf", c.content));
        }
        mLog.Clear();
        EXPECT_EQ(mHolder->AddDiskPath(c.diskPath, conf), KivConfig::KIV_CONF_FILE_FAILED);
        EXPECT_THAT(mLog.Messages(), Contains(c.message));
        // Every refusal must leave the content byte for byte as written.
        EXPECT_EQ(TempDir::ReadFile(conf), c.content);
    }
}

TEST_F(KivConfigDiskPathTest, FullFileSystemIsReportedAsWriteFailure)
{
    // One page of file system holding a one-page file: the rewrite, one
    // path longer, cannot fit.
    constexpr size_t kPage = 4096;
    // A one-page private tmpfs; the test is skipped when it cannot be mounted.
    test::TmpfsMount small(kPage);
    if (!small.Valid()) {
        GTEST_SKIP() << "a full file system is made as a small private tmpfs: " << small.Error();
    }
    const std::string line = "veyra.disk.path = /dev/sdb\n";
    // The line is 27 bytes, so 4068 fill bytes plus the newline make exactly 4096; adding
    // ":/dev/sdc" needs 9 more bytes than the page holds.
    const std::string content = line + std::string(kPage - line.size() - 1, '#') + "\n";
    const std::string conf = small.File("veyra.conf");
    {
        // Written with stdio because the file lives on the tmpfs, not in mDir.
        FILE* file = std::fopen(conf.c_str(), "w");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    EXPECT_EQ(mHolder->AddDiskPath("/dev/sdc", conf), KivConfig::KIV_CONF_FILE_FAILED);
    // The write-stage message, distinct from the read failure above, shows the file was read and
    // only the write ran out of room.
    EXPECT_THAT(mLog.Messages(), Contains("Write config to file failed, filePath: " + conf + ", diskPath: /dev/sdc."));
}

}  // namespace
}  // namespace tarn::kiv
