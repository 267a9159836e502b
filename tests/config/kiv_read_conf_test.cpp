/*
 * Tests Configuration::ReadConf, which loads a key/value file into a subclass's store and converts
 * each value to the type its key was registered with. FileConfiguration registers one key of each
 * of five types. ReadConfTest writes content to a temporary file, runs ReadConf with stdout
 * captured, and checks the typed maps directly. The parameterised cases fix which text each type
 * accepts, the message printed for a rejected value, and what the map holds afterwards. Later
 * tests cover strict against lenient reading, keys outside the "veyra." prefix, duplicates, files
 * that cannot be loaded, odd bytes, and a store created on demand.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kiv_conf_test_util.h"
#include "kiv_configuration.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using namespace std::string_literals;
using test::ResetStore;
using test::WithStdout;

// One key of every type, with defaults that no test file uses.
class FileConfiguration : public Configuration {
public:
    // No validators are registered, so every outcome below comes from conversion and key lookup
    // alone.
    void LoadDefaultConf() override
    {
        AddIntConf({"veyra.int", 5}, Ref<Validator>());
        AddStrConf({"veyra.str", "dflt"}, Ref<Validator>());
        Register("veyra.float", CONF_FLOAT, mFloatValues, 2.5f);
        Register("veyra.bool", CONF_BOOL, mBoolValues, true);
        Register("veyra.long", CONF_LONG, mLongValues, int64_t{7});
    }

private:
    // The default goes into the given typed map and the key's type into mValueTypes, so each key
    // is known both by value and by type.
    template <typename Map, typename Value>
    void Register(const std::string& key, ConfValueType type, Map& values, Value value)
    {
        values[key] = value;
        mValueTypes[key] = type;
    }
};

class ReadConfTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetStore<FileConfiguration>();
        // The reset comes first, so every test starts from the defaults above rather than from
        // values an earlier test read in.
        mStore = Configuration::GetInstance<FileConfiguration>();
        ASSERT_TRUE(mStore);
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
    }
    void TearDown() override { ResetStore<FileConfiguration>(); }

    // Reads content as the configuration file; returns the result and the output.
    std::pair<bool, std::string> Read(const std::string& content, bool strict)
    {
        // Each call rewrites the same file name, so one test can read several contents in turn.
        EXPECT_TRUE(mDir.WriteFile("veyra.conf", content));
        return ReadPath(mDir.File("veyra.conf"), strict);
    }

    std::pair<bool, std::string> ReadPath(const std::string& path, bool strict)
    {
        // WithStdout returns ReadConf's result paired with everything it printed.
        return WithStdout([&] { return Configuration::ReadConf<FileConfiguration>(path, strict); });
    }

    test::TempDir mDir{"kiv_read_conf"};
    Ref<Configuration> mStore;
};

// A value for one key: read strictly, it passes or prints exactly message,
// and the key's map holds stored afterwards.
template <typename Value>
struct ValueCase {
    std::string text;
    Value stored;
    std::string message;  // empty when the pair passes
};

template <typename Value>
std::ostream& operator<<(std::ostream& out, const ValueCase<Value>& c)
{
    return out << "\"" << test::Printable(c.text) << "\"";
}

// In strict mode the output is the conversion message, then a line naming the key and the raw
// value, each ending in a newline.
std::string StrictFailure(const std::string& key, const std::string& message, const std::string& value)
{
    return message + "\nFailed to set a key/value pair for key<" + key + "> value<" + value + ">\n";
}

class IntValueTest : public ReadConfTest, public testing::WithParamInterface<ValueCase<int32_t>> {};

TEST_P(IntValueTest, ConvertsOrKeepsTheValue)
{
    const auto& c = GetParam();
    const auto [ok, output] = Read("veyra.int = " + c.text + "\n", true);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(output, c.message.empty() ? "" : StrictFailure("veyra.int", c.message, c.text));
    // A rejected int leaves the default 5 in the map.
    EXPECT_EQ(mStore->mIntValues.at("veyra.int"), c.stored);
}

const std::string INT_TEXT = "<veyra.int>, it was empty or in wrong type, it should be a int number.";

// "2147483647" and "-2147483648" are the int32 limits and pass. One past each limit gets its own
// "too long" or "too small" text, while a 20-digit number gets the generic type text. "+12"
// passes, but "00", hex, decimals, empty text and a trailing "\r" are rejected.
INSTANTIATE_TEST_SUITE_P(Cases, IntValueTest,
                         testing::Values(ValueCase<int32_t>{"2147483647", 2147483647, ""},
                                         ValueCase<int32_t>{"-2147483648", -2147483647 - 1, ""},
                                         ValueCase<int32_t>{"+12", 12, ""}, ValueCase<int32_t>{"0", 0, ""},
                                         ValueCase<int32_t>{"2147483648", 5, "<veyra.int>, it was too long."},
                                         ValueCase<int32_t>{"-2147483649", 5, "<veyra.int>, it was too small."},
                                         ValueCase<int32_t>{"99999999999999999999", 5, INT_TEXT},
                                         ValueCase<int32_t>{"0x10", 5, INT_TEXT}, ValueCase<int32_t>{"", 5, INT_TEXT},
                                         ValueCase<int32_t>{"1.5", 5, INT_TEXT}, ValueCase<int32_t>{"00", 5, INT_TEXT},
                                         ValueCase<int32_t>{"12\r", 5, INT_TEXT}));

class FloatValueTest : public ReadConfTest, public testing::WithParamInterface<ValueCase<float>> {};

TEST_P(FloatValueTest, ConvertsAndKeepsEvenARejectedConversion)
{
    const auto& c = GetParam();
    const auto [ok, output] = Read("veyra.float = " + c.text + "\n", true);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(output, c.message.empty() ? "" : StrictFailure("veyra.float", c.message, c.text));
    // For floats the parsed number is stored even when the value is rejected; NaN never equals
    // itself, hence the isnan branch.
    const float stored = mStore->mFloatValues.at("veyra.float");
    if (std::isnan(c.stored)) {
        EXPECT_TRUE(std::isnan(stored));
    } else {
        EXPECT_EQ(stored, c.stored);
    }
}

const std::string FLOAT_TEXT = "<veyra.float>, it was empty or in wrong type, it should be a float number.";
constexpr float INF = std::numeric_limits<float>::infinity();

// Only "1.5", "0.0" and "-2.25" pass. "0", "0.00" and "1e-9" are rejected although the parsed
// number is stored, "1.5x" keeps its parsed prefix, and out-of-range or non-finite text stores
// infinity or NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatValueTest,
    testing::Values(ValueCase<float>{"1.5", 1.5f, ""}, ValueCase<float>{"0.0", 0.0f, ""},
                    ValueCase<float>{"-2.25", -2.25f, ""}, ValueCase<float>{"0", 0.0f, FLOAT_TEXT},
                    ValueCase<float>{"0.00", 0.0f, FLOAT_TEXT}, ValueCase<float>{"1e-9", 1e-9f, FLOAT_TEXT},
                    ValueCase<float>{"1.5x", 1.5f, FLOAT_TEXT}, ValueCase<float>{"", 0.0f, FLOAT_TEXT},
                    ValueCase<float>{"1e39", INF, FLOAT_TEXT},
                    // Not finite either: no usable setting.
                    ValueCase<float>{"-1e39", -INF, FLOAT_TEXT}, ValueCase<float>{"inf", INF, FLOAT_TEXT},
                    ValueCase<float>{"nan", std::numeric_limits<float>::quiet_NaN(), FLOAT_TEXT}));

class LongValueTest : public ReadConfTest, public testing::WithParamInterface<ValueCase<int64_t>> {};

TEST_P(LongValueTest, ConvertsIntoTheEntryEvenOnFailure)
{
    const auto& c = GetParam();
    const auto [ok, output] = Read("veyra.long = " + c.text + "\n", true);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(output, c.message.empty() ? "" : StrictFailure("veyra.long", c.message, c.text));
    // "12a" leaves its prefix 12. "9223372036854775808", one past INT64_MAX, leaves INT64_MAX and
    // gets the generic text, not a separate overflow message as for int.
    EXPECT_EQ(mStore->mLongValues.at("veyra.long"), c.stored);
}

const std::string LONG_TEXT = "<veyra.long>, it was empty or in wrong type, it should be a long number.";

INSTANTIATE_TEST_SUITE_P(Cases, LongValueTest,
                         testing::Values(ValueCase<int64_t>{"9223372036854775807", INT64_MAX, ""},
                                         ValueCase<int64_t>{"-3", -3, ""}, ValueCase<int64_t>{"12a", 12, LONG_TEXT},
                                         ValueCase<int64_t>{"", 0, LONG_TEXT},
                                         ValueCase<int64_t>{"9223372036854775808", INT64_MAX, LONG_TEXT}));

class BoolValueTest : public ReadConfTest, public testing::WithParamInterface<ValueCase<bool>> {};

// Bool values never fail or print. These cases give true for text beginning with "true" after
// leading whitespace, so "\ttrue" and "trueish" are true, while "True", "1", "yes" and empty are
// false.
TEST_P(BoolValueTest, ReadsTheWordTrueAndNothingElseSilently)
{
    const auto& c = GetParam();
    const auto [ok, output] = Read("veyra.bool = " + c.text + "\n", true);
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, "");
    EXPECT_EQ(mStore->mBoolValues.at("veyra.bool"), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoolValueTest,
                         testing::Values(ValueCase<bool>{"true", true, ""}, ValueCase<bool>{"\ttrue", true, ""},
                                         ValueCase<bool>{"trueish", true, ""}, ValueCase<bool>{"false", false, ""},
                                         ValueCase<bool>{"True", false, ""}, ValueCase<bool>{"1", false, ""},
                                         ValueCase<bool>{"yes", false, ""}, ValueCase<bool>{"", false, ""}));

TEST_F(ReadConfTest, StringsAreStoredAsWrittenAndAbsentKeysKeepTheirDefaults)
{
    // The value keeps the inner "=", the "#" and the space before "\r"; only the leading spaces
    // are gone.
    const auto [ok, output] = Read("veyra.str =  a = b # c \r\n", true);
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, "");
    EXPECT_EQ(mStore->GetStr("veyra.str", ""), "a = b # c \r");
    EXPECT_EQ(mStore->GetInt("veyra.int"), 5);
}

// The file holds a bad int first, then a key without the prefix, then an unknown prefixed key,
// then a valid string.
const std::string MIXED_FILE = "veyra.int = x\n"
                               "other.key = 1\n"
                               "veyra.unknown = 1\n"
                               "veyra.str = later\n";

TEST_F(ReadConfTest, StrictReadingStopsAtTheFirstBadPair)
{
    // Strict reading stops at the bad int, so the later string is never applied and "dflt"
    // remains.
    const auto [ok, output] = Read(MIXED_FILE, true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(output, StrictFailure("veyra.int", INT_TEXT, "x"));
    EXPECT_EQ(mStore->GetStr("veyra.str", ""), "dflt");
}

TEST_F(ReadConfTest, NonStrictReadingReportsBadPairsAndAppliesTheRest)
{
    // Lenient reading prints the conversion text without the strict-mode failure line. It passes
    // over "other.key" in silence, reports the unknown prefixed key, applies "later", and still
    // returns true.
    const auto [ok, output] = Read(MIXED_FILE, false);
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, INT_TEXT + "\n<veyra.unknown>, it is an unknown key, skip it.\n");
    EXPECT_EQ(mStore->GetStr("veyra.str", ""), "later");
    EXPECT_EQ(mStore->GetInt("veyra.int"), 5);
}

TEST_F(ReadConfTest, UnknownKeysFailStrictReadingOnlyWithThePrefix)
{
    // Only keys starting with exactly "veyra." are checked: "veyra", "Veyra.str" and "veyrax.str"
    // pass without output even in strict mode.
    auto [ok, output] = Read("veyra = 1\nVeyra.str = 2\nveyrax.str = 3\nveyra.str = ok\n", true);
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, "");
    EXPECT_EQ(mStore->GetStr("veyra.str", ""), "ok");

    // The store is not reset between the two reads, and an unknown prefixed key fails strict
    // reading with the unknown-key text plus the failure line.
    std::tie(ok, output) = Read("veyra.str = first\nveyra.nope = 1\n", true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(output, "<veyra.nope>, it is an unknown key, skip it.\n"
                      "Failed to set a key/value pair for key<veyra.nope> value<1>\n");
    EXPECT_EQ(mStore->GetStr("veyra.str", ""), "first");  // earlier pairs stay applied
}

TEST_F(ReadConfTest, DuplicateKeysApplyTheLastValue)
{
    // The reader keeps one entry per key with the last value, so only veyra.int = 2 reaches the
    // store.
    const auto [ok, output] = Read("veyra.int = 1\nveyra.str = s\nveyra.int = 2\n", true);
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, "");
    EXPECT_EQ(mStore->GetInt("veyra.int"), 2);
}

TEST_F(ReadConfTest, FilesThatCannotBeLoadedPrintTwoLinesAndChangeNothing)
{
    const std::string missing = mDir.File("missing.conf");
    // Each failure prints the reader's reason followed by a second fixed line. An empty path is
    // reported as missing and /dev/null as a character device.
    const std::vector<std::pair<std::string, std::string>> cases{
        {missing, "Load conf failed as file " + missing + " doesn't exists\n"},
        {"", "Load conf failed as file  doesn't exists\n"},
        {mDir.Path(), "Load conf failed as file " + mDir.Path() + " is a directory, not a regular file\n"},
        {"/dev/null", "Load conf failed as file /dev/null is a character device, not a regular file\n"},
    };
    for (const auto& [path, firstLine] : cases) {
        const auto [ok, output] = ReadPath(path, false);
        EXPECT_FALSE(ok);
        EXPECT_EQ(output, firstLine + "Failed to create key/value reader.\n");
    }
    EXPECT_EQ(mStore->GetInt("veyra.int"), 5);
}

TEST_F(ReadConfTest, RelativePathsAndBadBytesAreHandled)
{
    // The s suffix makes a std::string, so the embedded NULs count in its length; the line of two
    // NULs has no '=' and is skipped.
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "veyra.\xff\0k = \x01\n\0\0\n\nveyra.str = \x80\x81\n"s));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Moving into the temporary directory makes "./veyra.conf" resolve there; the old directory is
    // restored before the checks that follow.
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
    const auto [ok, output] = ReadPath("./veyra.conf", false);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(ok);
    // Only the prefixed key with odd bytes is reported, and the string value's bytes are stored
    // unchanged.
    EXPECT_EQ(output, "<veyra.\xff\0k>, it is an unknown key, skip it.\n"s);
    EXPECT_EQ(mStore->GetStr("veyra.str", ""), "\x80\x81");
}

TEST_F(ReadConfTest, ReadingCreatesTheStoreWhenNoneExists)
{
    // With no store present, ReadConf creates it itself, and the file's 8 replaces the default 5.
    ResetStore<FileConfiguration>();
    mStore = nullptr;
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", "veyra.int = 8\n"));
    EXPECT_TRUE(Configuration::ReadConf<FileConfiguration>(mDir.File("veyra.conf"), true));
    EXPECT_EQ(Configuration::GetInstance<FileConfiguration>()->GetInt("veyra.int"), 8);
}

}  // namespace
}  // namespace tarn::kiv
