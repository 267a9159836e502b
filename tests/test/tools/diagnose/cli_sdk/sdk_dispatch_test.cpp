/*
 * Tests the sdk command's front end: the help text and its print formats, the record handed to the
 * agent at registration, and unregistration on Destroy. It also covers long-text sending, the
 * open-cache gate and word-count messages, exceptions, null words, word completion and the failure
 * status the host reads after each line. Output is observed through RecordingAgent, which captures
 * each print call and send, and SDK traffic through the fake's call list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "plugin_fixture.h"

namespace tarn::kiv::testing {
namespace {

// Each line doubles as its own print format, which the help test checks by comparing formats as
// well as texts.
const std::vector<std::string> kHelp = {
    "\tlist caches: sdk list\n",
    "\tcreate cache: sdk create [tenantId] [affinity] [strategy]\n",
    "\topen cache: sdk open [tenantId]\n",
    "\tdestroy cache: sdk destroy [tenantId]\n",
    "\tshow flow: sdk show flow [ptId]\n",
    "\tput value: sdk put [key] [filePath] [length] [sliceId]\n",
    "\tget value: sdk get [key] [offset] [length] [location] [filePath]\n",
    "\tstate object: sdk stat [key] [location]\n",
    "\texist object: sdk exist [key] [location]\n",
    "\tlist all object: sdk listall [prefix]\n",
    "\tload object: sdk load [key] [offset] [length] [location]\n",
    "\tdelete object: sdk delete [key] [location]\n",
    "\tshow view: sdk show [pt/node] [all/affinity]\n",
    "\ttrace: sdk trace [show/clear]\n",
    "\tCache hit: sdk cachehit\n",
    "\tAdd disk: sdk adddisk [diskPath]\n",
    "\tCache resource: sdk cacheresource\n",
    "\tperf test: sdk perf [rw] [bs(Kb)] [ioDepth] [size(Mb)]\n",
    "\tperf test: sdk batchget [bs(Kb)] [batchNUM]\n",
    "\tBDM batch get perf: sdk batchgetperf [bs(Kb)] [batchNUM] [rounds] [fill(Mb)]\n",
    "\tMixed BatchGet perf: sdk batchgetmixperf [bs(Kb)] [batchNUM] [concurrency] [hitPercent] [rounds] [fill(Mb)]\n",
    "\tupdate prepare: sdk notifyupdate [tenantId]\n",
    "\tupdate check: sdk checkupdate [tenantId]\n",
    "\tupdate finish: sdk finishupdate [tenantId]\n",
    "\texit: exit console\n",
};

using SdkDispatchTest = PluginTest;

TEST_F(SdkDispatchTest, HelpIsTwentyFiveLinesEachItsOwnFormat)
{
    // No words, an unknown word and an upper-case "LIST" all fall back to the help, so sub-command
    // matching is case-sensitive.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"frobnicate"}, {"LIST"}}) {
        RecordingAgent::RunLine(words);
        std::vector<std::string> formats;
        std::vector<std::string> texts;
        // Each PrintCall keeps both the format string and the resulting text.
        for (const PrintCall& call : RecordingAgent::Prints()) {
            formats.push_back(call.format);
            texts.push_back(call.text);
        }
        EXPECT_EQ(texts, kHelp) << "after " << words.size() << " words";
        EXPECT_EQ(formats, kHelp);
        EXPECT_TRUE(RecordingAgent::Sends().empty());
        // Clears the captured prints and sends before the next iteration.
        RecordingAgent::TakeOutput();
    }
    // Printing the help reaches no SDK operation.
    EXPECT_TRUE(Sdk().calls.empty());
}

TEST_F(SdkDispatchTest, HelpFunctionPrintsTheSameText)
{
    // The registered help callback, called directly, prints the same lines as an unknown word.
    RecordingAgent::Registered()->help_func(nullptr, 0);
    EXPECT_EQ(RecordingAgent::TakeTexts(), kHelp);
}

TEST_F(SdkDispatchTest, RegistrationRecordCarriesTheCommand)
{
    const auto& info = RecordingAgent::Registered();
    ASSERT_TRUE(info.has_value());
    // Arrays initialised from a shorter literal are zero-filled, so comparing all 20 and 64 bytes
    // also requires the record's unused bytes to be zero.
    char name[20] = "sdk";
    char help[64] = "sdk commands.";
    EXPECT_EQ(std::memcmp(info->name, name, sizeof(name)), 0);
    EXPECT_EQ(std::memcmp(info->help, help, sizeof(help)), 0);
    // The registered callbacks must be the plug-in's own static functions.
    EXPECT_EQ(info->process_func, &diagnose::KivSdkCommand::KivSdkDebugProcess);
    EXPECT_EQ(info->help_func, &diagnose::KivSdkCommand::KivSdkDebugHelp);
}

TEST_F(SdkDispatchTest, DestroyUnregistersTheCommand)
{
    diagnose::KivSdkCommand::Destroy();
    EXPECT_EQ(RecordingAgent::Unregistered(), std::vector<std::string>{"sdk"});
    EXPECT_FALSE(diagnose::KivSdkCommand::mInited);
}

TEST_F(SdkDispatchTest, LongTextGoesOutInOneSendAndEmptyTextNotAtAll)
{
    diagnose::KivSdkCommand::PrintLongText("");
    EXPECT_TRUE(RecordingAgent::Sends().empty());
    const std::string text(70000, 'x');
    // 70000 characters go out in one send and nothing through print.
    diagnose::KivSdkCommand::PrintLongText(text);
    EXPECT_EQ(RecordingAgent::Sends(), std::vector<std::string>{text});
    EXPECT_TRUE(RecordingAgent::Prints().empty());
}

TEST_F(SdkDispatchTest, ExitPrintsNothing)
{
    EXPECT_TRUE(Run({"exit"}).empty());
    // Words after exit are ignored.
    EXPECT_TRUE(Run({"exit", "now", "please"}).empty());
}

struct GateCase {
    std::vector<std::string> words;
    bool cacheOpen;
    std::string expected;
};

class SdkGateAndCountTest : public PluginTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(SdkGateAndCountTest, PrintsOneMessageAndCallsNoSdk)
{
    const GateCase& c = GetParam();
    // Cases that need an open cache get tenant 7; the rest keep the fixture's no-cache state.
    if (c.cacheOpen) {
        OpenCache(7);
    }
    EXPECT_EQ(Run(c.words), std::vector<std::string>{c.expected});
    // Neither the gate nor the count check reaches the SDK.
    EXPECT_TRUE(Sdk().calls.empty());
}

const char* const kGate = "Create and open a cache first!\n";

// The num in each message counts the words after "sdk": put with key, file and length gives num:4,
// one short of its usage line.
INSTANTIATE_TEST_SUITE_P(
    Table, SdkGateAndCountTest,
    ::testing::Values(
        // The gate comes before the count.
        GateCase{{"stat", "k"}, false, kGate}, GateCase{{"put"}, false, kGate},
        GateCase{{"get", "k", "0", "1", "2", "/f"}, false, kGate}, GateCase{{"exist", "k", "1"}, false, kGate},
        GateCase{{"listall", "p"}, false, kGate}, GateCase{{"load", "k", "0", "1", "2"}, false, kGate},
        GateCase{{"delete", "k", "1"}, false, kGate}, GateCase{{"cachehit"}, false, kGate},
        GateCase{{"cacheresource", "x"}, false, kGate},
        // Entries from create to adddisk end their count message with a full stop.
        GateCase{{"stat", "k"}, true, "Input parameters failed!, num:2.\n"},
        GateCase{{"create", "1", "2"}, false, "Input parameters failed!, num:3.\n"},
        GateCase{{"open"}, false, "Input parameters failed!, num:1.\n"},
        GateCase{{"destroy", "1", "2"}, false, "Input parameters failed!, num:3.\n"},
        GateCase{{"put", "k", "/f", "1"}, true, "Input parameters failed!, num:4.\n"},
        GateCase{{"get", "k", "0", "1", "2"}, true, "Input parameters failed!, num:5.\n"},
        GateCase{{"exist", "k"}, true, "Input parameters failed!, num:2.\n"},
        GateCase{{"listall"}, true, "Input parameters failed!, num:1.\n"},
        GateCase{{"load", "k", "0", "1"}, true, "Input parameters failed!, num:4.\n"},
        GateCase{{"delete", "k", "1", "2"}, true, "Input parameters failed!, num:4.\n"},
        GateCase{{"adddisk"}, false, "Input parameters failed!, num:1.\n"},
        // Entries from show on do not.
        GateCase{{"show"}, false, "Input parameters failed!, num:1\n"},
        GateCase{{"trace"}, false, "Input parameters failed!, num:1\n"},
        GateCase{{"perf", "write", "4", "1"}, false, "Input parameters failed!, num:4\n"},
        GateCase{{"batchget", "4"}, false, "Input parameters failed!, num:2\n"},
        GateCase{{"batchgetperf", "4", "1", "1"}, false, "Input parameters failed!, num:4\n"},
        GateCase{{"batchgetmixperf", "4", "1", "1", "1", "1"}, false, "Input parameters failed!, num:6\n"},
        GateCase{{"notifyupdate"}, false, "Input parameters failed!, num:1\n"},
        GateCase{{"finishupdate", "1", "2"}, false, "Input parameters failed!, num:3\n"},
        GateCase{{"checkupdate"}, false, "Input parameters failed!, num:1\n"},
        GateCase{{"cachehit", "x"}, true, "Input parameters failed!, num:2\n"},
        GateCase{{"cacheresource", "x"}, true, "Input parameters failed!, num:2\n"}));

TEST_F(SdkDispatchTest, ListIgnoresExtraWords)
{
    const std::vector<std::string> expected = {"No cache is available.\n"};
    EXPECT_EQ(Run({"list"}), expected);
    // With no programmed caches, list prints its empty message, and extra words change nothing.
    EXPECT_EQ(Run({"list", "all", "of", "them"}), expected);
}

TEST_F(SdkDispatchTest, ShowWithManyWordsReachesTheView)
{
    // The view handler applies its own count, with a full stop.
    EXPECT_EQ(Run({"show", "pt", "all", "extra"}), std::vector<std::string>{"Input parameters failed!, num:4.\n"});
}

TEST_F(SdkDispatchTest, AnExceptionFromACommandBecomesOneLine)
{
    Sdk().listThrows = true;
    // The exception's message is wrapped into one printed line, and RunLine still returns 0, as
    // Run expects.
    EXPECT_EQ(Run({"list"}), std::vector<std::string>{"Command failed: catalogue unavailable.\n"});
}

TEST_F(SdkDispatchTest, NullWordsAreEmptyWords)
{
    char sdk[] = "sdk";
    char stat[] = "stat";
    // argc 4 with two null words: the key reaches the parser as an empty word and fails as invalid
    // input, not as a count error.
    char* argv[] = {sdk, stat, nullptr, nullptr};
    OpenCache(7);
    EXPECT_EQ(RecordingAgent::Registered()->process_func(4, argv), 0);
    EXPECT_EQ(RecordingAgent::TakeTexts(), std::vector<std::string>{"Invalid input.\n"});
}

// The sub-commands as operators know them. Each must be dispatched, named in
// the help and offered by completion; completion offers nothing else.
const std::vector<std::string> kSubCommands = {
    "adddisk", "batchget", "batchgetmixperf", "batchgetperf", "cachehit",     "cacheresource", "checkupdate",
    "create",  "delete",   "destroy",         "exist",        "finishupdate", "get",           "list",
    "listall", "load",     "notifyupdate",    "open",         "perf",         "put",           "show",
    "stat",    "trace",
};

std::vector<std::string> Complete(std::vector<std::string> typed)
{
    // The command word is prepended as argv[0], as the host passes it.
    typed.insert(typed.begin(), "sdk");
    std::vector<char*> argv;
    for (std::string& word : typed) {
        // typed is not resized after this, so the pointers into its strings stay valid for the
        // call.
        argv.push_back(word.data());
    }
    std::vector<std::string> offered;
    // The callback appends each offered word to the vector passed as context.
    diagnose::KivSdkCommand::KivSdkComplete(
        static_cast<int>(argv.size()), argv.data(),
        [](void* context, const char* word) { static_cast<std::vector<std::string>*>(context)->emplace_back(word); },
        &offered);
    // Sorted so the comparison does not depend on the order of offering; kSubCommands is already
    // in sorted order.
    std::sort(offered.begin(), offered.end());
    return offered;
}

std::string JoinedHelp()
{
    std::string text;
    for (const std::string& line : kHelp) {
        text += line;
    }
    return text;
}

TEST_F(SdkDispatchTest, EveryWordIsDispatchedNamedInTheHelpAndCompleted)
{
    OpenCache(7);
    const std::string help = JoinedHelp();
    for (const std::string& word : kSubCommands) {
        // Far too many words: every entry answers with something of its own
        // (a count message, or the list), never with the help of an unknown word.
        std::vector<std::string> words(12, "x");
        words[0] = word;
        EXPECT_NE(RunForOutput(words), help) << word << " is not dispatched";
        // Requiring a space or newline after the word stops "list" from counting as named merely
        // because "sdk listall" appears.
        const bool named = help.find("sdk " + word + " ") != std::string::npos ||
                           help.find("sdk " + word + "\n") != std::string::npos;
        EXPECT_TRUE(named) << word << " is missing from the help";
    }
    // Completing with nothing typed after sdk yields the first-level words.
    EXPECT_EQ(Complete({}), kSubCommands) << "completion differs from the sub-commands";
}

TEST_F(SdkDispatchTest, CompletionOffersTheFixedArgumentWordsOnly)
{
    struct Case {
        std::vector<std::string> typed;
        std::vector<std::string> offered;
    };
    // After show, show pt, trace and perf completion offers fixed argument words; free-form
    // arguments such as a key, and unknown or exit words, get nothing.
    const Case cases[] = {
        {{"show"}, {"flow", "node", "pt"}},
        {{"show", "pt"}, {"affinity", "all"}},
        {{"show", "node"}, {}},
        {{"trace"}, {"clear", "show"}},
        {{"perf"}, {"read", "write"}},
        {{"put"}, {}},
        {{"put", "key"}, {}},
        {{"exit"}, {}},
        {{"bogus"}, {}},
    };
    for (const Case& c : cases) {
        // typed.back() identifies the case; no case here has an empty typed list.
        EXPECT_EQ(Complete(c.typed), c.offered) << c.typed.back();
    }
}

// The outcome that the host reads for its exit status; what is printed is
// checked by the tests of each command.
struct OutcomeCase {
    std::vector<std::string> words;
    bool cacheOpen;
    std::map<std::string, int32_t> results;
    // True when the host should see a non-zero line result.
    bool failed;
};

TEST_F(SdkDispatchTest, EachLineReportsWhetherItFailed)
{
    // An unknown word fails even though it shows the same help as a bare "sdk", which succeeds;
    // exist succeeds although the default existFlag of 0 reports the key absent.
    const OutcomeCase cases[] = {
        {{}, false, {}, false},  // "sdk" alone shows the help it asked for
        {{"exit"}, false, {}, false},
        {{"list"}, false, {}, false},
        {{"frobnicate"}, false, {}, true},
        {{"stat", "k", "1"}, false, {}, true},
        {{"create", "1", "2"}, false, {}, true},
        {{"create", "1", "x", "0"}, false, {}, true},
        {{"create", "1", "0", "0"}, false, {}, false},
        {{"create", "1", "0", "0"}, false, {{"KivCreateCache", 9}}, true},
        {{"open", "99"}, false, {{"KivGetCache", 6}}, true},
        {{"delete", "k", "1"}, true, {}, false},
        {{"delete", "k", "1"}, true, {{"KivDelete", 6}}, true},
        {{"exist", "k", "1"}, true, {}, false},
        {{"show", "pt", "bogus"}, false, {}, true},
        {{"trace", "bogus"}, false, {}, true},
        {{"trace", "clear"}, false, {}, false},
        {{"perf", "write", "0", "1", "1"}, true, {}, true},
        {{"cachehit"}, true, {{"KivShowCacheHitRatio", 5}}, true},
    };
    for (const OutcomeCase& c : cases) {
        // Each case sets the open tenant and results itself, since the cases share one fixture and
        // run in sequence.
        diagnose::gTenantId = c.cacheOpen ? 7 : diagnose::kNoOpenCache;
        Sdk().results = c.results;
        // RunForOutput also expects RunLine to return 0 for every line, failing ones included, so
        // failure shows only through LineResult.
        RunForOutput(c.words);
        std::string line;
        for (const std::string& word : c.words) {
            line += word + " ";
        }
        EXPECT_EQ(RecordingAgent::LineResult() != 0, c.failed) << line;
    }
}

}  // namespace
}  // namespace tarn::kiv::testing
