#include <gtest/gtest.h>

#include "console_completion.h"
#include "console_line.h"
#include "console_options.h"

namespace tarn::kiv {
namespace {

struct OptionsCase {
    const char* name;
    std::vector<const char*> args;
    bool ok;
    ConsoleOptions expected;
    std::string error;
};

void PrintTo(const OptionsCase& c, std::ostream* os)
{
    *os << c.name;
}

ConsoleOptions With(void (*change)(ConsoleOptions&))
{
    ConsoleOptions options;
    change(options);
    return options;
}

class ConsoleOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(ConsoleOptionsTest, Parses)
{
    const OptionsCase& c = GetParam();
    std::vector<const char*> argv{"kiv-console"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ConsoleOptions options;
    std::string error;
    ASSERT_EQ(ParseConsoleOptions(static_cast<int>(argv.size()), argv.data(), options, error), c.ok) << error;
    if (!c.ok) {
        EXPECT_EQ(error, c.error);
        return;
    }
    EXPECT_EQ(options.configPath, c.expected.configPath);
    EXPECT_EQ(options.dataDir, c.expected.dataDir);
    EXPECT_EQ(options.lines, c.expected.lines);
    EXPECT_EQ(options.logFile, c.expected.logFile);
    EXPECT_EQ(options.socketPath, c.expected.socketPath);
    EXPECT_EQ(options.checkConfigPath, c.expected.checkConfigPath);
    EXPECT_EQ(options.pluginPath, c.expected.pluginPath);
    EXPECT_EQ(options.showHelp, c.expected.showHelp);
}

const OptionsCase kOptionCases[] = {
    {"Defaults", {}, true, ConsoleOptions{}, ""},
    {"EveryOption",
     {"--config", "/etc/veyra/veyra.conf", "--data-dir=/var/kiv", "-c", "sdk list", "-c", "sdk open 1", "--log-file",
      "log", "--socket", "/run/kiv/s", "--plugin", "./p.so"},
     true,
     With([](ConsoleOptions& o) {
         o.configPath = "/etc/veyra/veyra.conf";
         o.dataDir = "/var/kiv";
         o.lines = {"sdk list", "sdk open 1"};
         o.logFile = "log";
         o.socketPath = "/run/kiv/s";
         o.pluginPath = "./p.so";
     }),
     ""},
    {"CheckConfig", {"--check-config", "a.conf"}, true, With([](ConsoleOptions& o) { o.checkConfigPath = "a.conf"; }),
     ""},
    {"Help", {"-h"}, true, With([](ConsoleOptions& o) { o.showHelp = true; }), ""},
    {"EmptyLineIsALine", {"-c", ""}, true, With([](ConsoleOptions& o) { o.lines = {""}; }), ""},
    {"UnknownOption", {"--conf", "x"}, false, {}, "unknown option '--conf'"},
    {"MissingValue", {"--config"}, false, {}, "option --config needs a non-empty value"},
    {"EmptyValue", {"--data-dir="}, false, {}, "option --data-dir needs a non-empty value"},
    {"MissingLine", {"-c"}, false, {}, "option -c needs a console line"},
    {"StrayWord", {"sdk"}, false, {}, "unknown option 'sdk'"},
};

INSTANTIATE_TEST_SUITE_P(Args, ConsoleOptionsTest, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

TEST(ConsoleLineTest, ExitLinesAreTheWholeWordOnly)
{
    EXPECT_TRUE(IsExitLine("exit"));
    EXPECT_TRUE(IsExitLine("  quit \t"));
    EXPECT_FALSE(IsExitLine("sdk exit"));
    EXPECT_FALSE(IsExitLine("exit now"));
    EXPECT_FALSE(IsExitLine("\"exit"));
    EXPECT_FALSE(IsExitLine(""));
}

TEST(ConsoleCompletionTest, OffersSubCommandsAndTheirWords)
{
    const auto sub = ConsoleCompletions({"sdk"});
    for (const char* word : {"list", "create", "put", "get", "show", "trace", "batchgetmixperf", "cacheresource"}) {
        EXPECT_NE(std::find(sub.begin(), sub.end(), word), sub.end()) << word;
    }
    EXPECT_EQ(ConsoleCompletions({"sdk", "show"}), (std::vector<std::string>{"flow", "node", "pt"}));
    EXPECT_EQ(ConsoleCompletions({"sdk", "show", "pt"}), (std::vector<std::string>{"affinity", "all"}));
    EXPECT_EQ(ConsoleCompletions({"sdk", "trace"}), (std::vector<std::string>{"clear", "close", "open", "show"}));
    // A free argument: file names are completed instead.
    EXPECT_TRUE(ConsoleCompletions({"sdk", "put", "key"}).empty());
    const auto first = ConsoleCompletions({});
    EXPECT_NE(std::find(first.begin(), first.end(), "exit"), first.end());
}

}  // namespace
}  // namespace tarn::kiv
