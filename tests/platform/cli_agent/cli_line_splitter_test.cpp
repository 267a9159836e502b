/*
 * Runs CliSplitLine on each line in the table as its own parameterized test, named after the
 * case's name field. Each case gives the result the split must return and the exact words it must
 * leave. Blanks separate words, double quotes group text with its blanks into one word and join
 * onto adjacent text, and a quote left open refuses the line.
 */
#include <gtest/gtest.h>

#include "cli_agent_host.h"

namespace tarn::kiv {
namespace {

struct SplitCase {
    const char* name;
    std::string line;
    CliSplitResult result;
    std::vector<std::string> words;
};

// Lets gtest name a failing case by its name field instead of printing the whole struct.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliLineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(CliLineSplitterTest, SplitsIntoWords)
{
    const SplitCase& c = GetParam();
    // Starts non-empty, so cases that expect no words, the refused ones included, show that the
    // split clears the vector rather than appending to it.
    std::vector<std::string> words{"left over"};
    EXPECT_EQ(CliSplitLine(c.line, words), c.result);
    EXPECT_EQ(words, c.words);
}

const SplitCase kCases[] = {
    {"Empty", "", CliSplitResult::OK, {}},
    {"OnlyBlanks", " \t  \r\n", CliSplitResult::OK, {}},
    {"RunsOfBlanks",
     "  sdk \t put\t\tk1   /tmp/v 4096 3  ",
     CliSplitResult::OK,
     {"sdk", "put", "k1", "/tmp/v", "4096", "3"}},
    {"QuotedPathWithBlanks",
     "sdk put k \"/tmp/my dir/v  1\" 10 0",
     CliSplitResult::OK,
     {"sdk", "put", "k", "/tmp/my dir/v  1", "10", "0"}},
    {"QuotesJoinAdjacentText", "a\"b c\"d e", CliSplitResult::OK, {"ab cd", "e"}},
    {"EmptyQuotesAreAnEmptyWord", "sdk listall \"\"", CliSplitResult::OK, {"sdk", "listall", ""}},
    {"TrailingCarriageReturn", "sdk list\r", CliSplitResult::OK, {"sdk", "list"}},
    {"BackslashIsOrdinary", "a\\ b", CliSplitResult::OK, {"a\\", "b"}},
    {"UnterminatedQuote", "sdk put \"k1 /tmp/v", CliSplitResult::UNTERMINATED_QUOTE, {}},
    {"LoneQuote", "\"", CliSplitResult::UNTERMINATED_QUOTE, {}},
};

INSTANTIATE_TEST_SUITE_P(Lines, CliLineSplitterTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::kiv
