/*
 * Tests for the StrUtil string helpers Split, StrToLong and TrimSpaces, written as tables of
 * inputs and exact expected results. The Split cases show that it appends to the caller's vector,
 * keeps leading and inner empty pieces, and drops one trailing empty piece. The StrToLong cases
 * show a strict parse that returns success as a bool and still writes a converted value on
 * failure. The TrimSpaces cases show that only the space character is trimmed from each end.
 */
#include "kiv_str_util.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::kiv {
namespace {

// One Split case: the input, the separator (which may be several characters), and the exact pieces
// expected in order.
struct SplitCase {
    std::string str;
    std::string sep;
    std::vector<std::string> pieces;
};

class SplitTest : public testing::TestWithParam<SplitCase> {};

// Comparing whole vectors means the count, the order and any empty strings all have to match.
TEST_P(SplitTest, KeepsLeadingAndInnerEmptyPiecesAndDropsTheLastEmptyOne)
{
    const SplitCase& c = GetParam();
    std::vector<std::string> out;
    StrUtil::Split(c.str, c.sep, out);
    EXPECT_EQ(out, c.pieces);
}

// Worked example: "a|||b" split on "||" matches at index 1, giving "a" and leaving "|b", which
// holds no further "||". Matches are therefore found left to right and never overlap. "," alone
// gives {""}: the leading empty piece is kept and the trailing one dropped. The last case is built
// with an explicit length of 5 so the NUL byte is part of the input; the result shows Split
// follows the string's length and not a C-string end.
INSTANTIATE_TEST_SUITE_P(Cases, SplitTest,
                         testing::Values(SplitCase{"a,,b", ",", {"a", "", "b"}}, SplitCase{",a", ",", {"", "a"}},
                                         SplitCase{"a,b,", ",", {"a", "b"}}, SplitCase{",", ",", {""}},
                                         SplitCase{",,", ",", {"", ""}}, SplitCase{"", ",", {}},
                                         SplitCase{"abc", ",", {"abc"}}, SplitCase{" a , b ", ",", {" a ", " b "}},
                                         SplitCase{"sync||async", "||", {"sync", "async"}},
                                         SplitCase{"a|||b", "||", {"a", "|b"}}, SplitCase{"||", "||", {""}},
                                         SplitCase{std::string("a\0b,c", 5), ",", {std::string("a\0b", 3), "c"}}));

// The vector already holds "kept" before the call, so a Split that cleared its output would fail
// here.
TEST(SplitAppendTest, AppendsWithoutClearing)
{
    std::vector<std::string> out{"kept"};
    StrUtil::Split("x:y", ":", out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

// The expected return value, and the value expected in out whether or not the parse succeeded.
struct StrToLongCase {
    std::string str;
    bool ok;
    int64_t value;
};

class StrToLongTest : public testing::TestWithParam<StrToLongCase> {};

TEST_P(StrToLongTest, ConvertsStrictlyAndAlwaysStoresTheValue)
{
    const StrToLongCase& c = GetParam();
    // 12345 appears in no case, so every row, including the empty string expecting 0, proves out
    // was overwritten.
    int64_t out = 12345;
    EXPECT_EQ(StrUtil::StrToLong(c.str, out), c.ok) << "\"" << c.str << "\"";
    EXPECT_EQ(out, c.value) << "\"" << c.str << "\"";
}

// A leading '+' or a single space is accepted for a nonzero number, but zero is accepted only as
// "0". The failing rows expect the number parsed from the longest valid prefix ("1.5" gives 1,
// "12a" gives 12), and overflow expects INT64_MAX or INT64_MIN. "12\0" and "3" are separate
// literals so the compiler does not read \03 as one octal escape; the length of 4 keeps the NUL
// and the 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToLongTest,
    testing::Values(StrToLongCase{"0", true, 0}, StrToLongCase{"42", true, 42}, StrToLongCase{"-7", true, -7},
                    StrToLongCase{"+12", true, 12}, StrToLongCase{" 12", true, 12},
                    StrToLongCase{"9223372036854775807", true, INT64_MAX},
                    StrToLongCase{"-9223372036854775808", true, INT64_MIN},
                    // rejected, the converted value still delivered
                    StrToLongCase{"", false, 0}, StrToLongCase{"00", false, 0}, StrToLongCase{"-0", false, 0},
                    StrToLongCase{"+0", false, 0}, StrToLongCase{" 0", false, 0}, StrToLongCase{"12a", false, 12},
                    StrToLongCase{"12 ", false, 12}, StrToLongCase{"1.5", false, 1}, StrToLongCase{"0x10", false, 0},
                    StrToLongCase{"abc", false, 0}, StrToLongCase{"12\r", false, 12},
                    StrToLongCase{std::string("12\0"
                                              "3",
                                              4),
                                  false, 12},
                    StrToLongCase{"9223372036854775808", false, INT64_MAX},
                    StrToLongCase{"-9223372036854775809", false, INT64_MIN},
                    StrToLongCase{"99999999999999999999999", false, INT64_MAX}));

// Only ' ' is removed from each end: " x\r" keeps its "\r", and "\tx\t" comes back unchanged.
TEST(TrimSpacesTest, TrimsOnlySpaceCharacters)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  a b  ", "a b"}, {"", ""}, {"   ", ""}, {"\tx\t", "\tx\t"}, {" x\r", "x\r"}, {"x", "x"},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(StrUtil::TrimSpaces(in), expected) << "\"" << in << "\"";
    }
}

}  // namespace
}  // namespace tarn::kiv
