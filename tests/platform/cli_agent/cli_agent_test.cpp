/*
 * Tests the command-line agent through its C registration and print functions and its C++ line
 * runner. Each test registers commands whose process functions print with cli_print_buffer or
 * cli_send_buffer, runs a line through CliAgentRunLine or a CliSession, and compares the collected
 * output and the result code. The fixture registers "echo" before each test. Afterwards it
 * unregisters every listed command and clears the idle output, so each test starts with only echo
 * and the built-in help. The globals below record what process functions saw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_agent.h"
#include "cli_agent_host.h"

namespace tarn::kiv {
namespace {

// Filled by EchoProcess; one test clears it first to show that refused lines never reach the
// process function.
std::vector<std::string> gSeenArgv;
bool gSeenArgvTerminated = false;

// Returns 7 so a test can see that the process function's return value becomes the line's result.
int EchoProcess(int argc, char** argv)
{
    gSeenArgv.assign(argv, argv + argc);
    // Checks that argv ends with a null pointer, as a C main's argv does.
    gSeenArgvTerminated = argv[argc] == nullptr;
    for (int i = 0; i < argc; ++i) {
        cli_print_buffer("[%s]", argv[i]);
    }
    cli_send_buffer("\n", 1);
    return 7;
}

// Prints its help instead of filling the buffer; "help echo" shows that this printed text reaches
// the session.
void PrintingHelp(char*, int)
{
    cli_print_buffer("\techo words: echo [word]...\n");
}

// Fills the buffer instead of printing; "help fill" shows that the agent outputs the buffer.
void BufferHelp(char* buffer, int length)
{
    std::snprintf(buffer, static_cast<size_t>(length), "fill: fills the buffer\n");
}

int ThrowingProcess(int, char**)
{
    throw std::runtime_error("boom");
}

// Unregisters the command that is running; the agent must finish the line with result 0 and refuse
// the word afterwards.
int SelfUnregisteringProcess(int, char** argv)
{
    return cli_unregister_command(argv[0]);
}

// info{} zeroes the record, and help copies at most size-1 bytes, so help stays terminated. The
// name is copied at full size, so a name that fills its array stays unterminated, as one
// registration test needs.
cli_command_info MakeInfo(const char* name, cli_process_func process, cli_help_func help = nullptr,
                          const char* text = "test command.")
{
    cli_command_info info{};
    std::strncpy(info.name, name, sizeof(info.name));
    std::strncpy(info.help, text, sizeof(info.help) - 1);
    info.process_func = process;
    info.help_func = help;
    return info;
}

class CliAgentTest : public testing::Test {
protected:
    void SetUp() override
    {
        const cli_command_info echo = MakeInfo("echo", EchoProcess, PrintingHelp, "echo commands.");
        ASSERT_EQ(cli_register_command(&echo), 0);
    }
    void TearDown() override
    {
        // Unregisters whatever each test added, so registrations do not carry over into the next
        // test.
        for (const auto& [name, help] : CliAgentCommands()) {
            cli_unregister_command(name.c_str());
        }
        // Drops an idle output whose lambda refers to a local of the finished test.
        CliAgentSetIdleOutput(nullptr);
    }

    // Gathers everything the line prints into one string; the result code is returned only when
    // asked for.
    std::string Run(const std::string& line, int* result = nullptr)
    {
        std::string out;
        const int rc = CliAgentRunLine(line, [&out](std::string_view text) { out.append(text); });
        if (result != nullptr) {
            *result = rc;
        }
        return out;
    }
};

TEST_F(CliAgentTest, CommandGetsWordsWithCommandWordFirst)
{
    int result = 0;
    // Runs of blanks separate words, and quotes keep inner spaces; the command word arrives as
    // argv[0].
    EXPECT_EQ(Run("  echo a   \"b  c\" ", &result), "[echo][a][b  c]\n");
    EXPECT_EQ(result, 7);
    EXPECT_EQ(gSeenArgv, (std::vector<std::string>{"echo", "a", "b  c"}));
    EXPECT_TRUE(gSeenArgvTerminated);
}

TEST_F(CliAgentTest, LinesThatDoNotRunTheCommand)
{
    gSeenArgv.clear();
    int result = 0;
    EXPECT_EQ(Run(" \t ", &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Run("echo \"a", &result), "Unterminated quote in the line.\n");
    EXPECT_EQ(result, CLI_AGENT_INVALID);
    EXPECT_EQ(Run("ECHO a", &result),
              "Unknown command \"ECHO\".\n"
              "Registered commands:\n"
              "  echo                echo commands.\n"
              "  help                list the commands; help [command] shows one command's help\n");
    EXPECT_EQ(result, CLI_AGENT_NOT_FOUND);
    // The length argument keeps the NUL inside the string; without it the line would end at "echo
    // a".
    EXPECT_EQ(Run(std::string("echo a\0b", 8), &result), "The line holds a NUL byte; it was not run.\n");
    EXPECT_EQ(result, CLI_AGENT_INVALID);
    EXPECT_TRUE(gSeenArgv.empty());
}

// A plug-in's open cache: "ctx N" opens N, "ctx" shows the open one.
uint64_t gOpen = UINT64_MAX;

int ContextProcess(int argc, char** argv)
{
    if (argc > 1) {
        gOpen = std::stoull(argv[1]);
    }
    cli_print_buffer("%llu\n", static_cast<unsigned long long>(gOpen));
    return 0;
}

// Registered state is copied per session from the bytes at registration, and each session sees
// only its own value. A second registration for the same command returns EXISTS, and one for an
// unknown command returns INVALID. Unregistering the command returns the variable to plain
// process-wide use, so both sessions then see 5.
TEST_F(CliAgentTest, EachSessionKeepsItsOwnCopyOfDeclaredState)
{
    const cli_command_info ctx = MakeInfo("ctx", ContextProcess);
    ASSERT_EQ(cli_register_command(&ctx), 0);
    ASSERT_EQ(cli_register_session_state("ctx", &gOpen, sizeof(gOpen)), 0);
    EXPECT_EQ(cli_register_session_state("ctx", &gOpen, sizeof(gOpen)), CLI_AGENT_EXISTS);
    EXPECT_EQ(cli_register_session_state("nope", &gOpen, sizeof(gOpen)), CLI_AGENT_INVALID);
    CliSession a;
    CliSession b;
    const auto run = [](CliSession& session, const std::string& line) {
        std::string out;
        session.RunLine(line, [&out](std::string_view text) { out.append(text); });
        return out;
    };
    EXPECT_EQ(run(a, "ctx 1"), "1\n");
    EXPECT_EQ(run(b, "ctx"), "18446744073709551615\n");  // a new session starts with the registered bytes
    EXPECT_EQ(run(b, "ctx 2"), "2\n");
    EXPECT_EQ(run(a, "ctx"), "1\n");
    EXPECT_EQ(run(b, "ctx"), "2\n");
    // Dropped with its command: the bytes are the process's again.
    EXPECT_EQ(cli_unregister_command("ctx"), 0);
    ASSERT_EQ(cli_register_command(&ctx), 0);
    gOpen = 5;
    EXPECT_EQ(run(a, "ctx"), "5\n");
    EXPECT_EQ(run(b, "ctx"), "5\n");
}

int OutcomeProcess(int argc, char**)
{
    // The recorded outcome (4 with an argument) replaces the process function's return of 0 as the
    // line's result.
    cli_set_line_result(argc > 1 ? 4 : 0);
    return 0;
}

TEST_F(CliAgentTest, RecordedOutcomeIsTheLinesResult)
{
    const cli_command_info outcome = MakeInfo("outcome", OutcomeProcess);
    ASSERT_EQ(cli_register_command(&outcome), 0);
    int result = 0;
    Run("outcome fail", &result);
    EXPECT_EQ(result, 4);
    Run("outcome", &result);
    EXPECT_EQ(result, 0);
    // Outside a line there is nothing to record.
    EXPECT_EQ(cli_set_line_result(1), CLI_AGENT_INVALID);
    EXPECT_EQ(cli_line_cancel_fd(), -1);
    EXPECT_EQ(cli_line_wait_begin(), CLI_AGENT_INVALID);
}

TEST_F(CliAgentTest, HelpListsCommandsAndShowsOneCommandsHelp)
{
    const cli_command_info fill = MakeInfo("fill", EchoProcess, BufferHelp, "fills.");
    const cli_command_info bare = MakeInfo("bare", EchoProcess, nullptr, "no help function.");
    ASSERT_EQ(cli_register_command(&fill), 0);
    ASSERT_EQ(cli_register_command(&bare), 0);

    const std::string list = Run("help");
    // The list starts with "bare", the first name in alphabetical order among bare, echo, fill and
    // help. Names are padded to one column before their short text.
    EXPECT_EQ(list.rfind("Registered commands:\n  bare", 0), 0u) << list;
    EXPECT_NE(list.find("  fill                fills.\n"), std::string::npos) << list;
    EXPECT_EQ(Run("help echo"), "\techo words: echo [word]...\n");
    EXPECT_EQ(Run("help fill"), "fill: fills the buffer\n");
    // Without a help function, help falls back to "name: short text".
    EXPECT_EQ(Run("help bare"), "bare: no help function.\n");
    EXPECT_EQ(Run("help nope").rfind("Unknown command \"nope\".\nRegistered commands:\n", 0), 0u);
}

TEST_F(CliAgentTest, RegistrationRefusesBadRecords)
{
    struct Case {
        const char* what;
        cli_command_info info;
        int expected;
    };
    cli_command_info unterminated = MakeInfo("x", EchoProcess);
    std::memset(unterminated.name, 'a', sizeof(unterminated.name));
    const Case cases[] = {
        {"empty name", MakeInfo("", EchoProcess), CLI_AGENT_INVALID},
        {"name filling its array", unterminated, CLI_AGENT_INVALID},
        {"blank in name", MakeInfo("two words", EchoProcess), CLI_AGENT_INVALID},
        {"no process function", MakeInfo("noproc", nullptr), CLI_AGENT_INVALID},
        {"word taken", MakeInfo("echo", EchoProcess), CLI_AGENT_EXISTS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli_register_command(&c.info), c.expected) << c.what;
    }
    EXPECT_EQ(cli_register_command(nullptr), CLI_AGENT_INVALID);
    // None of the refused records was added; echo from SetUp is the only command listed.
    EXPECT_EQ(CliAgentCommands().size(), 1u);
}

TEST_F(CliAgentTest, HelpTextFillingItsArrayIsCutNotOverread)
{
    cli_command_info info = MakeInfo("long", EchoProcess);
    std::memset(info.help, 'h', sizeof(info.help));
    ASSERT_EQ(cli_register_command(&info), 0);
    for (const auto& [name, help] : CliAgentCommands()) {
        if (name == "long") {
            // The help array has no terminator, so the stored text is cut to size-1 characters.
            EXPECT_EQ(help, std::string(sizeof(info.help) - 1, 'h'));
        }
    }
}

TEST_F(CliAgentTest, UnregisteredCommandIsUnknown)
{
    // A second unregister returns NOT_FOUND, and a null name returns INVALID.
    EXPECT_EQ(cli_unregister_command("echo"), 0);
    EXPECT_EQ(cli_unregister_command("echo"), CLI_AGENT_NOT_FOUND);
    EXPECT_EQ(cli_unregister_command(nullptr), CLI_AGENT_INVALID);
    int result = 0;
    Run("echo a", &result);
    EXPECT_EQ(result, CLI_AGENT_NOT_FOUND);
}

TEST_F(CliAgentTest, ProcessFunctionMayUnregisterItself)
{
    const cli_command_info self = MakeInfo("once", SelfUnregisteringProcess);
    ASSERT_EQ(cli_register_command(&self), 0);
    int result = -1;
    Run("once", &result);
    EXPECT_EQ(result, 0);
    Run("once", &result);
    EXPECT_EQ(result, CLI_AGENT_NOT_FOUND);
}

TEST_F(CliAgentTest, ExceptionFromCommandIsReportedToTheSession)
{
    const cli_command_info thrower = MakeInfo("throw", ThrowingProcess);
    ASSERT_EQ(cli_register_command(&thrower), 0);
    int result = 0;
    // The exception is caught, its what() text is reported to the session, and the line ends with
    // CLI_AGENT_FAILED.
    EXPECT_EQ(Run("throw", &result), "Command \"throw\" failed: boom\n");
    EXPECT_EQ(result, CLI_AGENT_FAILED);
}

TEST_F(CliAgentTest, PrintsOutsideALineGoToTheIdleOutput)
{
    // With no idle output set, the text is discarded, but the printed length (10 for "dropped
    // 1\n") is still returned.
    EXPECT_EQ(cli_print_buffer("dropped %d\n", 1), 10);
    std::string idle;
    CliAgentSetIdleOutput([&idle](std::string_view text) { idle.append(text); });
    // A print outside a line goes to the idle output and does not appear in a later line's output.
    cli_print_buffer("late %s\n", "text");
    EXPECT_EQ(Run("echo"), "[echo]\n");
    EXPECT_EQ(idle, "late text\n");
}

TEST_F(CliAgentTest, LongAndRawOutputArrivesWhole)
{
    const std::string big(100000, 'x');
    std::string out;
    CliAgentSetIdleOutput([&out](std::string_view text) { out.append(text); });
    // The full 100001-character length is returned, so long output is not truncated.
    EXPECT_EQ(cli_print_buffer("%s|", big.c_str()), static_cast<int>(big.size() + 1));
    // Raw sends keep embedded NUL bytes. A null buffer is allowed only with length 0.
    EXPECT_EQ(cli_send_buffer("a\0b", 3), 0);
    EXPECT_EQ(cli_send_buffer(nullptr, 0), 0);
    EXPECT_EQ(cli_send_buffer(nullptr, 1), CLI_AGENT_INVALID);
    EXPECT_EQ(cli_print_buffer(nullptr), CLI_AGENT_INVALID);
    EXPECT_EQ(out, big + "|" + std::string("a\0b", 3));
}

}  // namespace
}  // namespace tarn::kiv
