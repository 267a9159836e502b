/*
 * Tests the console's command-line parsing, its exit words and its tab completion. A table of
 * argument lists runs as one parameterised test. Each row must either yield given option fields or
 * fail with an exact error text. The exit test shows that only a bare exit or quit word, with
 * surrounding blanks, ends the console. The completion test registers a command and its completer
 * with the agent and then checks what ConsoleCompletions offers for each list of words typed so
 * far.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cli_agent.h"
#include "console_completion.h"
#include "console_line.h"
#include "console_options.h"

namespace tarn::kiv {
namespace {

// When ok is false, only error is compared and expected is ignored, so failing rows pass an empty
// ConsoleOptions.
struct OptionsCase {
    const char* name;
    std::vector<const char*> args;
    bool ok;
    ConsoleOptions expected;
    std::string error;
};

// Lets gtest print a failing parameter as its case name instead of a dump of its bytes.
void PrintTo(const OptionsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Starts from a default ConsoleOptions and applies one change, so each row spells out only the
// fields that differ from the defaults; captureless lambdas convert to this function pointer.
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
    // The parser receives a full argv with a program name first, as main would pass it, so the
    // rows hold only the arguments.
    std::vector<const char*> argv{"kiv-console"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ConsoleOptions options;
    std::string error;
    // On a mismatch the parser's error text is printed; ASSERT stops the row so that fields of a
    // failed parse are never compared.
    ASSERT_EQ(ParseConsoleOptions(static_cast<int>(argv.size()), argv.data(), options, error), c.ok) << error;
    if (!c.ok) {
        EXPECT_EQ(error, c.error);
        return;
    }
    // Fields are compared one by one, so a new ConsoleOptions field goes unchecked until a line is
    // added here.
    EXPECT_EQ(options.configPath, c.expected.configPath);
    EXPECT_EQ(options.dataDir, c.expected.dataDir);
    EXPECT_EQ(options.lines, c.expected.lines);
    EXPECT_EQ(options.logFile, c.expected.logFile);
    EXPECT_EQ(options.socketPath, c.expected.socketPath);
    EXPECT_EQ(options.checkConfigPath, c.expected.checkConfigPath);
    EXPECT_EQ(options.pluginPath, c.expected.pluginPath);
    EXPECT_EQ(options.showHelp, c.expected.showHelp);
}

// Repeated -c values collect into lines in order, and both "--opt value" and "--opt=value" forms
// are accepted; an empty -c value is a valid line, while any other option with an empty value is
// an error.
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
    {"CheckConfig",
     {"--check-config", "a.conf"},
     true,
     With([](ConsoleOptions& o) { o.checkConfigPath = "a.conf"; }),
     ""},
    {"Help", {"-h"}, true, With([](ConsoleOptions& o) { o.showHelp = true; }), ""},
    {"EmptyLineIsALine", {"-c", ""}, true, With([](ConsoleOptions& o) { o.lines = {""}; }), ""},
    {"UnknownOption", {"--conf", "x"}, false, {}, "unknown option '--conf'"},
    {"MissingValue", {"--config"}, false, {}, "option --config needs a non-empty value"},
    {"EmptyValue", {"--data-dir="}, false, {}, "option --data-dir needs a non-empty value"},
    {"MissingLine", {"-c"}, false, {}, "option -c needs a console line"},
    {"StrayWord", {"sdk"}, false, {}, "unknown option 'sdk'"},
};

// The generator names each instance by its case name, so names must stay unique and use only
// letters, digits and underscores.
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

// The command registered here is global to the agent, so the test unregisters it at the end; an
// empty word list asks for command names, and further words are handed to that command's
// completer.
TEST(ConsoleCompletionTest, OffersTheAgentsWordsAndTheConsolesOwn)
{
    // A command of the agent with a completion of its own, as a plug-in registers.
    cli_command_info info{};
    std::strcpy(info.name, "zz");
    info.process_func = [](int, char**) { return 0; };
    ASSERT_EQ(cli_register_command(&info), 0);
    ASSERT_EQ(cli_register_completion("zz",
                                      [](int argc, char**, cli_completion_add add, void* context) {
                                          if (argc == 1) {
                                              add(context, "alpha");
                                          }
                                      }),
              0);
    const auto first = ConsoleCompletions({});
    // The console adds help, exit and quit to the agent's own commands.
    for (const char* word : {"zz", "help", "exit", "quit"}) {
        EXPECT_NE(std::find(first.begin(), first.end(), word), first.end()) << word;
    }
    // Only the command word is typed, so the completer sees argc 1 and adds "alpha".
    EXPECT_EQ(ConsoleCompletions({"zz"}), std::vector<std::string>{"alpha"});
    // After help, exactly the agent's commands are offered: zz, but not the console's help, exit
    // or quit.
    EXPECT_EQ(ConsoleCompletions({"help"}), std::vector<std::string>{"zz"});
    // A free argument: file names are completed instead.
    EXPECT_TRUE(ConsoleCompletions({"zz", "alpha"}).empty());
    // An unknown command has no completer, so nothing is offered.
    EXPECT_TRUE(ConsoleCompletions({"nope"}).empty());
    EXPECT_EQ(cli_unregister_command("zz"), 0);
    // Unregistering the command also drops its completer.
    EXPECT_TRUE(ConsoleCompletions({"zz"}).empty());
}

}  // namespace
}  // namespace tarn::kiv
