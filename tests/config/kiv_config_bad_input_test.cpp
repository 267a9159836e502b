// Configuration files that are damaged or unusual: binary bytes, huge lines,
// carriage returns, foreign and unknown keys, duplicates. Each gives a clear
// result and message, never a crash.
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv_config.h"
#include "kiv_config_fixture.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::KivConfigFixture;
using test::TempDir;
using testing::HasSubstr;

// Loads on any machine: loopback address, no disks, no memory.
const std::string kBase = "veyra.net.data.ip_mask = 127.0.0.1/8\n"
                          "veyra.disk.path =\n"
                          "veyra.mem.size_in_gb = 0\n";

// The bytes of a literal that holds NUL characters, without its terminator.
template <size_t N>
std::string Bytes(const char (&text)[N])
{
    // N counts the literal's terminating NUL, which is dropped, while embedded NULs are kept. For
    // example, Bytes("a\0b\n") has N = 5 and gives 4 bytes.
    return std::string(text, N - 1);
}

// An empty stdoutText or errorText means that part of the result is not checked.
struct BadInputCase {
    std::string name;
    std::string content;
    int result;
    std::string stdoutText;  // expected within the framework's output, if any
    std::string errorText;   // expected within an error record, if any
};

// gtest prints parameters in failure messages; printing only the name avoids dumping
// multi-megabyte content.
void PrintTo(const BadInputCase& c, std::ostream* os)
{
    *os << c.name;
}

// The shared fixture wraps the parameterised base, giving each case mHolder, mLog and a fresh
// temporary directory.
class KivConfigBadInputTest : public KivConfigFixture<testing::TestWithParam<BadInputCase>> {
protected:
    void SetUp() override
    {
        KivConfigFixture::SetUp();
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
    }

    // Returns true if any error-level message contains text as a substring.
    bool HasErrorRecord(const std::string& text) const
    {
        for (const std::string& message : mLog.Messages("error")) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir mDir{"kiv_bad_conf"};
};

// Standard output is captured around Initialize only. IsInitialized must be true exactly when the
// result is 0.
TEST_P(KivConfigBadInputTest, GivesAClearResult)
{
    const BadInputCase& c = GetParam();
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", c.content));
    testing::internal::CaptureStdout();
    const int result = mHolder->Initialize(mDir.File("veyra.conf"));
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(mHolder->IsInitialized(), c.result == 0);
    if (!c.stdoutText.empty()) {
        EXPECT_THAT(output, HasSubstr(c.stdoutText));
    }
    if (!c.errorText.empty()) {
        EXPECT_TRUE(HasErrorRecord(c.errorText)) << c.errorText;
    }
}

// A 4 MiB value, far longer than any usual line buffer.
const std::string kHugeValue(4 << 20, 'v');

// The case names become test names through the lambda at the end, so each must be unique and made
// of name characters only. "\x7f" and "ELF..." are separate literals because a hex escape would
// otherwise absorb the following 'E' as a hex digit. Keys not starting with the exact lower-case
// "veyra." prefix are ignored. 2147483648 is one above the int32 maximum and is reported as too
// long. A carriage return stays in the value, so typed keys reject it.
INSTANTIATE_TEST_SUITE_P(
    Files, KivConfigBadInputTest,
    testing::Values(BadInputCase{"BinaryBytesInIntValue", kBase + Bytes("veyra.cm.pts_count = 1\0\xff\n"), 1,
                                 "<veyra.cm.pts_count>, it was empty or in wrong type, it should be a int number.",
                                 "Read config file failed."},
                    BadInputCase{"BinaryLinesWithoutEqualsAreIgnored",
                                 kBase + Bytes("\x7f"
                                               "ELF\x02\x01\x01\0\0\0\n\xff\xfe\xfd\n"),
                                 0, "", ""},
                    BadInputCase{"BinaryBytesInUncheckedText",
                                 kBase + Bytes("veyra.underfs.hdfs.working_path = /a\0b\xff\n"), 0, "", ""},
                    BadInputCase{"BinaryBytesInCheckedText", kBase + "veyra.work.scene = \xc3\xa9t\xc3\xa9\n", 1, "",
                                 "Invalid value for <veyra.work.scene>, it should be one of none||bigdata"},
                    BadInputCase{"MegabyteLineOfUnknownKey", kBase + "veyra.unknown = " + kHugeValue + "\n", 1,
                                 "<veyra.unknown>, it is an unknown key, skip it.", "Read config file failed."},
                    BadInputCase{"MegabyteValueOfTextKey",
                                 kBase + "veyra.underfs.hdfs.working_path = " + kHugeValue + "\n", 0, "", ""},
                    BadInputCase{"MegabyteLineWithoutPrefix", kBase + "other.key = " + kHugeValue + "\n", 0, "", ""},
                    BadInputCase{"MegabyteIntValue", kBase + "veyra.cm.pts_count = " + std::string(1 << 20, '9') + "\n",
                                 1, "<veyra.cm.pts_count>, it was empty or in wrong type, it should be a int number.",
                                 "Read config file failed."},
                    BadInputCase{"CarriageReturnInIntValue", kBase + "veyra.cm.pts_count = 64\r\n", 1,
                                 "<veyra.cm.pts_count>, it was empty or in wrong type, it should be a int number.",
                                 "Read config file failed."},
                    BadInputCase{"CarriageReturnInEnumValue", kBase + "veyra.log.level = info\r\n", 1, "",
                                 "Invalid configuration with un-proper items: \nInvalid value for <veyra.log.level>"},
                    BadInputCase{"KeysWithoutPrefixAreSkipped",
                                 kBase + "log.level = nonsense\nVEYRA.cm.pts_count = x\n", 0, "", ""},
                    BadInputCase{"UnknownKeyStopsTheRead", kBase + "veyra.cm.pts_cnt = 8\n", 1,
                                 "Failed to set a key/value pair for key<veyra.cm.pts_cnt> value<8>",
                                 "Read config file failed."},
                    BadInputCase{"DuplicateKeysKeepTheLastValue",
                                 kBase + "veyra.cm.pts_count = 8\nveyra.cm.pts_count = 32\n", 0, "", ""},
                    BadInputCase{"IntBeyondRange", kBase + "veyra.cm.pts_count = 2147483648\n", 1,
                                 "<veyra.cm.pts_count>, it was too long.", "Read config file failed."},
                    // Without the key the default "xxx:xxx:xxx" names disks that do not exist.
                    BadInputCase{"MissingDiskKeyUsesDefaultDisks", "veyra.mem.size_in_gb = 0\n", 1, "",
                                 "Disk path not exist, value xxx"},
                    // Defaults everywhere: 50 GiB of memory is refused on a smaller machine,
                    // the default disks are refused on any.
                    BadInputCase{"EmptyFileFailsDerivation", "", 1, "", "Module load config file failed"}),
    [](const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

// With the same key set twice, the later value, 32, ends up in the derived settings.
TEST_F(KivConfigBadInputTest, DuplicateKeyValueWins)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kBase + "veyra.cm.pts_count = 8\nveyra.cm.pts_count = 32\n"));
    ASSERT_EQ(mHolder->Initialize(mDir.File("veyra.conf")), 0);
    EXPECT_EQ(mHolder->mCmConfig.ptsCount, 32);
}

// The whole 4 MiB value reaches the derived field unchanged.
TEST_F(KivConfigBadInputTest, HugeValueIsKeptWhole)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kBase + "veyra.underfs.hdfs.working_path = " + kHugeValue + "\n"));
    ASSERT_EQ(mHolder->Initialize(mDir.File("veyra.conf")), 0);
    EXPECT_EQ(mHolder->mUnderFsConfig.hdfsWorkingPath, kHugeValue);
}

// Passing the directory itself as the file fails with result 1. The captured output is read only
// to end the capture and is not checked.
TEST_F(KivConfigBadInputTest, DirectoryInsteadOfFileFailsTheRead)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(mHolder->Initialize(mDir.Path()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(HasErrorRecord("Read config file failed."));
}

}  // namespace
}  // namespace tarn::kiv
