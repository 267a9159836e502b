/*
 * Runs the kiv-console program as a child process and checks its exit status, standard output,
 * standard error and the files it writes, across scripted input, -c lines, signals, usage errors,
 * bad configurations, logging and terminal sessions. Each test gets a fresh temporary directory
 * from the fixture, and WriteConf puts configuration files there. Most tests build the command
 * line with ConsoleArgs, which adds the plug-in and a data directory inside that temporary
 * directory, then run the console to completion through RunProcess with a script on standard
 * input. The signal test keeps a BackgroundProcess running and polls its output file, and the
 * terminal tests use script(1) or forkpty so that the console sees a pseudo-terminal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app_process.h"
#include "console_test_paths.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

class ConsoleProcessTest : public testing::Test {
protected:
    // ASSERT in SetUp ends the test before its body when the temporary directory could not be
    // made, and Error() tells why.
    void SetUp() override { ASSERT_TRUE(mDir.Valid()) << mDir.Error(); }

    // The write is checked with EXPECT, not ASSERT, so the path comes back even after a failed
    // write and the test goes on, usually failing later on the console's own complaint.
    std::string WriteConf(const std::string& name, const std::string& text)
    {
        EXPECT_TRUE(mDir.WriteFile(name, text));
        return mDir.File(name);
    }

    // There is one directory per test, created with the prefix "kiv_console". File(name) names
    // paths inside it.
    TempDir mDir{"kiv_console"};
};

TEST_F(ConsoleProcessTest, ScriptedInputGivesExactlyWhatTheCommandsPrint)
{
    // The input holds runs of spaces, a quoted word that keeps its inner spaces, an empty line, a
    // line of blanks only, a CRLF ending, an unknown word and a last line with no newline. The
    // blank lines print nothing, the CR does not reach the word, and the unterminated last line
    // still runs.
    const ProcessResult r = RunProcess(ConsoleArgs(mDir, {}), "sdk echo a   \"b  c\"\n"
                                                              "\n"
                                                              "   \t\n"
                                                              "sdk echo x\r\n"
                                                              "nope\n"
                                                              "sdk echo last");
    // Status 3 holds even though every line after "nope" succeeded.
    EXPECT_EQ(r.status, 3) << r.err;  // the unknown word failed
    // The unknown word's message and the command list go to standard output, between the outputs
    // of the lines around it.
    EXPECT_EQ(r.out, "<a><b  c>\n"
                     "<x>\n"
                     "Unknown command \"nope\".\n"
                     "Registered commands:\n"
                     "  config              the running configuration: show, set\n"
                     "  info                what this console runs and serves\n"
                     "  sdk                 sdk commands.\n"
                     "  session             attach sessions: list, kill\n"
                     "  help                list the commands; help [command] shows one command's help\n"
                     "<last>\n");
    // The plug-in's load message is written to standard error, not mixed into the command output
    // checked above.
    EXPECT_NE(r.err.find("Diagnose plug-in " + kFakePlugin + " loaded."), std::string::npos) << r.err;
}

TEST_F(ConsoleProcessTest, ExitLineAndOptionLinesEndTheConsole)
{
    // Reading stops at "exit", so "sdk echo 2" never runs and the status stays 0.
    ProcessResult r = RunProcess(ConsoleArgs(mDir, {}), "sdk echo 1\nexit\nsdk echo 2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<1>\n");

    // With -c lines the console runs only those, in order, and ignores standard input:
    // "from-input" never appears.
    r = RunProcess(ConsoleArgs(mDir, {"-c", "sdk echo 1", "-c", "sdk echo \"2 3\""}), "sdk echo from-input\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<1>\n<2 3>\n");
}

// Exit statuses of scripted consoles: 3 once any line failed, the following
// lines still run.
TEST_F(ConsoleProcessTest, ScriptsExitNonZeroWhenALineFailed)
{
    // Each case runs twice, once as -c options and once as standard input lines, and both ways
    // must end with the same status and output.
    for (const LineStatusCase& c : kLineStatusCases) {
        std::vector<std::string> args;
        std::string input;
        for (const std::string& line : c.lines) {
            // Every line becomes its own "-c" and value pair.
            args.insert(args.end(), {"-c", line});
            input += line + "\n";
        }
        for (const bool viaInput : {false, true}) {
            // For the -c run the same input is still supplied, so it also checks that standard
            // input is ignored there.
            const ProcessResult r = RunProcess(ConsoleArgs(mDir, viaInput ? std::vector<std::string>{} : args), input);
            EXPECT_EQ(r.status, c.status) << c.lines[0] << (viaInput ? " (stdin)" : " (-c)") << "\n" << r.err;
            // An empty expected output means "not checked", for cases such as "nope" and "help"
            // whose listings are long.
            if (!c.out.empty()) {
                EXPECT_EQ(r.out, c.out) << c.lines[0];
            }
        }
    }
    // A NUL byte cannot come through -c; through standard input it is refused.
    const ProcessResult r = RunProcess(ConsoleArgs(mDir, {}), std::string("sdk echo a") + '\0' + "b\nsdk echo c\n");
    // The refused line counts as a failure, and the next line "sdk echo c" still runs.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "The line holds a NUL byte; it was not run.\n<c>\n");
}

TEST_F(ConsoleProcessTest, CtrlCCancelsTheRunningLineAndSigtermStopsAtOnce)
{
    const std::string out = mDir.File("console.out");
    // Standard output and standard error go to files, and WaitForText polls the file until the
    // text appears.
    BackgroundProcess console(ConsoleArgs(mDir, {}), out, mDir.File("console.err"));
    ASSERT_TRUE(console.Write("sdk wait\n"));
    // The test waits for "waiting" so that SIGINT reaches a running command, not the line reader.
    ASSERT_TRUE(WaitForText(console, out, "waiting\n"));
    // SIGINT cancels only the running line. The console stays up.
    console.Signal(SIGINT);
    ASSERT_TRUE(WaitForText(console, out, "waiting\ncancelled\n"));
    // The console goes on with the next line.
    ASSERT_TRUE(console.Write("sdk echo next\nsdk wait\n"));
    ASSERT_TRUE(WaitForText(console, out, "<next>\nwaiting\n"));
    // SIGTERM is sent while the second wait is running, and the timer checks that the console
    // stops within 3 seconds instead of letting the command finish on its own.
    const auto start = std::chrono::steady_clock::now();
    // Stop returns the exit status, which is 3 because both cancelled lines count as failed.
    EXPECT_EQ(console.Stop(SIGTERM), 3);  // the cancelled lines failed
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The second "cancelled" shows that SIGTERM also cancels the running line before the console
    // exits.
    EXPECT_EQ(TempDir::ReadFile(out), "waiting\ncancelled\n<next>\nwaiting\ncancelled\n");
}

TEST_F(ConsoleProcessTest, NoElapsedIndicatorWhenScripted)
{
    // With pipes the console is not on a terminal, so even a 1500 ms command gets no "[running"
    // indicator on standard error.
    const ProcessResult r = RunProcess(ConsoleArgs(mDir, {}), "sdk sleep 1500\n");
    EXPECT_EQ(r.out, "slept 1500 ms\n");
    EXPECT_EQ(r.err.find("[running"), std::string::npos) << r.err;
}

TEST_F(ConsoleProcessTest, NoEscapeCodesIntoARedirectedStandardError)
{
    // A terminal for input and output, standard error to a file.
    const std::string err = mDir.File("console.err");
    // Paths are single-quoted for the shell that script runs, and "2>" sends only standard error
    // to the file.
    const std::string command = "'" + kConsoleBin + "' --plugin '" + kFakePlugin + "' --data-dir '" +
                                mDir.File("data") + "' 2>'" + err + "'";
    // script -q keeps its own banner out, -e passes on the console's exit status, and /dev/null
    // discards the typescript. The console's input and output are the pseudo-terminal, so r.out is
    // what script relayed from it.
    const ProcessResult r = RunProcess({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"},
                                       "sdk sleep 1500\nexit\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("slept 1500 ms"), std::string::npos) << r.out;
    const std::string log = TempDir::ReadFile(err);
    // A redirected standard error gets neither the indicator nor any ESC byte, even though input
    // and output are a terminal.
    EXPECT_EQ(log.find("[running"), std::string::npos) << log;
    EXPECT_EQ(log.find('\033'), std::string::npos) << log;
}

TEST_F(ConsoleProcessTest, UsageErrorsAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    // Usage errors exit with 2 and write only to standard error: the message, then a line pointing
    // to --help.
    const Case cases[] = {
        {{"--bogus"}, 2, "kiv-console: unknown option '--bogus'\nTry 'kiv-console --help'.\n"},
        {{"--socket"}, 2, "kiv-console: option --socket needs a non-empty value\nTry 'kiv-console --help'.\n"},
        {{"-c"}, 2, "kiv-console: option -c needs a console line\nTry 'kiv-console --help'.\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = RunProcess(ConsoleArgs(mDir, c.args));
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.text);
        EXPECT_EQ(r.out, "");
    }
    // --help needs no plug-in or data directory.
    const ProcessResult help = RunProcess({kConsoleBin, "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 only matches at the start, so this checks that the help text begins
    // with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: kiv-console [OPTION]...\n", 0), 0u);
}

TEST_F(ConsoleProcessTest, ConfigurationThatCannotBeInitialisedExitsWithOne)
{
    struct Case {
        const char* what;
        std::string conf;     // empty: the file does not exist
        std::string logText;  // why, in the log
        std::string outText;  // the framework's own message, on standard output
    };
    // An empty conf means the file is never written and the console gets a path that does not
    // exist.
    const Case cases[] = {
        {"missing file", "", "Read config file failed.", "doesn't exists"},
        {"invalid value", kPlainConf + "veyra.cm.copy_num = 3\n", "Invalid configuration with un-proper items", ""},
        {"unknown key", kPlainConf + "veyra.no.such.key = 1\n", "Read config file failed.",
         "<veyra.no.such.key>, it is an unknown key, skip it."},
    };
    for (const Case& c : cases) {
        const std::string path = c.conf.empty() ? mDir.File("absent.conf") : WriteConf("bad.conf", c.conf);
        // "sdk echo never" is supplied to show that a failed initialisation exits with 1 before
        // any input line runs.
        const ProcessResult r = RunProcess(ConsoleArgs(mDir, {"--config", path}), "sdk echo never\n");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.logText), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find("Configuration initialisation failed, file: " + path + "."), std::string::npos) << c.what;
        // For "invalid value" outText is empty, and find("") returns 0, so that check always
        // passes.
        EXPECT_NE(r.out.find(c.outText), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out.find("<never>"), std::string::npos);
    }
}

TEST_F(ConsoleProcessTest, LogsFollowTheConfiguredLevelAndTheLogFile)
{
    // At level error only error records follow the loading of the configuration.
    const std::string conf = WriteConf("quiet.conf", kPlainConf + "veyra.log.level = error\n");
    const std::string log = mDir.File("console.log");
    ProcessResult r = RunProcess(ConsoleArgs(mDir, {"--config", conf, "--log-file", log}), "sdk echo a\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<a>\n");
    // With --log-file every log record goes to the file, so standard error stays empty.
    EXPECT_EQ(r.err, "");
    const std::string text = TempDir::ReadFile(log);
    // Info records until the configuration is loaded, none afterwards.
    EXPECT_NE(text.find("Start to read config file."), std::string::npos) << text;
    // The plug-in's load message is an info record written after the configuration set the level,
    // so it is missing.
    EXPECT_EQ(text.find("Diagnose plug-in"), std::string::npos) << text;

    // A log file in a directory that does not exist makes the console exit with 1 and complain on
    // standard error.
    r = RunProcess(ConsoleArgs(mDir, {"--log-file", mDir.File("no/such/dir/log")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kiv-console: cannot open log file"), std::string::npos) << r.err;
}

TEST_F(ConsoleProcessTest, MissingPluginExitsWithOne)
{
    std::vector<std::string> args = ConsoleArgs(mDir, {});
    // ConsoleArgs puts the binary, "--plugin" and then the plug-in path first, so index 2 is the
    // plug-in path.
    args[2] = mDir.File("libnothing.so");
    const ProcessResult r = RunProcess(args, "sdk echo a\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot load the diagnose plug-in " + args[2]), std::string::npos) << r.err;
}

TEST_F(ConsoleProcessTest, EmbeddedDefaultLivesInTheDefaultDataDirectory)
{
    // env -C starts the console inside mDir with no --data-dir, so the default data directory
    // kiv-data is made relative to that working directory.
    const ProcessResult r = RunProcess({"/usr/bin/env", "-C", mDir.Path(), kConsoleBin, "--plugin", kFakePlugin},
                                       "sdk echo a\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<a>\n");
    // On the first start the embedded default configuration is written out as conf/veyra.conf.
    const std::string conf = TempDir::ReadFile(mDir.File("kiv-data/conf/veyra.conf"));
    EXPECT_NE(conf.find("veyra.mem.size_in_gb = 1\n"), std::string::npos) << conf;
    struct stat status {};
    ASSERT_EQ(stat(mDir.File("kiv-data").c_str(), &status), 0);
    // Masking with 0777 keeps only the permission bits: owner-only access.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ConsoleProcessTest, CheckConfigReportsWithoutTouchingAnyFile)
{
    struct Case {
        const char* what;
        std::string conf;
        int status;
        std::string verdict;
        std::string detail;
    };
    const Case cases[] = {
        {"valid", kPlainConf, 0, " is valid.\n", ""},
        {"two invalid values", kPlainConf + "veyra.cm.copy_num = 3\nveyra.work.io.timeout = 5\n", 1,
         " is invalid: 2 invalid values.\n", "veyra.work.io.timeout"},
        {"unknown key", kPlainConf + "veyra.bogus = 1\n", 1, " is invalid: 1 unknown key.\n",
         "<veyra.bogus>, it is an unknown key, skip it."},
    };
    for (const Case& c : cases) {
        // A separate directory for each case keeps one case's files out of the next.
        TempDir dir{"kiv_check"};
        ASSERT_TRUE(dir.WriteFile("veyra.conf", c.conf));
        const std::string path = dir.File("veyra.conf");
        // --check-config runs without a plug-in or data directory and only reads the given file.
        const ProcessResult r = RunProcess({kConsoleBin, "--check-config", path});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Configuration file " + path + c.verdict), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.detail), std::string::npos) << c.what << "\n" << r.out;
        // The file must come back byte for byte unchanged.
        EXPECT_EQ(TempDir::ReadFile(path), c.conf);
    }
    // The dump belongs to the debug level.
    const ProcessResult valid = RunProcess({kConsoleBin, "--check-config", WriteConf("ok.conf", kPlainConf)});
    // Without a level in the file no dump appears, while debug gives one that shows kPlainConf's
    // values.
    EXPECT_EQ(valid.err.find("Configuration Dump:"), std::string::npos);
    const ProcessResult debug = RunProcess(
        {kConsoleBin, "--check-config", WriteConf("debug.conf", kPlainConf + "veyra.log.level = debug\n")});
    EXPECT_NE(debug.err.find("Configuration Dump:"), std::string::npos);
    EXPECT_NE(debug.err.find("veyra.mem.size_in_gb = 0"), std::string::npos);
}

TEST_F(ConsoleProcessTest, StartWritesTheConfigurationDumpOnlyAtTheDebugLevel)
{
    // Each level comes with the number of dumps expected: none at info and warn, one at debug and
    // trace.
    const std::pair<std::string, int> cases[] = {{"info", 0}, {"warn", 0}, {"debug", 1}, {"trace", 1}};
    for (const auto& [level, dumps] : cases) {
        const std::string conf = WriteConf(level + ".conf", kPlainConf + "veyra.log.level = " + level + "\n");
        const ProcessResult r = RunProcess(ConsoleArgs(mDir, {"--config", conf, "-c", "sdk echo a"}));
        EXPECT_EQ(r.status, 0) << level << "\n" << r.err;
        size_t count = 0;
        // The search restarts one character past each match, so every occurrence is counted once.
        for (size_t at = r.err.find("Configuration Dump:"); at != std::string::npos;
             at = r.err.find("Configuration Dump:", at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, static_cast<size_t>(dumps)) << level;
        // The dumped value pts_count = 16 appears in standard error exactly when a dump is
        // expected.
        EXPECT_EQ(r.err.find("veyra.cm.pts_count = 16") != std::string::npos, dumps == 1) << level;
    }
}

TEST_F(ConsoleProcessTest, TerminalSessionHasPromptCompletionHistoryAndElapsedIndicator)
{
    // script(1) gives the console a pseudo-terminal.
    const std::string command = "'" + kConsoleBin + "' --plugin '" + kFakePlugin + "' --data-dir '" +
                                mDir.File("data") + "'";
    // Keys come a few at a time, as typed: input that arrives in bulk is a
    // paste, whose tabs are text.
    const std::string typing =
        "(sleep 1; printf 'sdk echo hi\\n'; sleep 0.3; printf 'sdk sleep 2500\\n'; sleep 3; printf 'sdk tra\\t';"
        " sleep 0.3; printf 'cle\\t'; sleep 0.3; printf '\\n'; sleep 0.3; printf 'exit\\n')";
    // The keys are piped through sleeps into script, and the 3 second pause after "sdk sleep 2500"
    // lets that command finish before the next keys arrive.
    const ProcessResult r = RunProcess(
        {"/bin/sh", "-c", typing + " | /usr/bin/script -q -e -c \"" + command + "\" /dev/null"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kiv> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<hi>"), std::string::npos) << r.out;
    // The command said it is half done: the indicator shows the share and the time left.
    EXPECT_NE(r.out.find("[running 1s, 50%, about 1s left]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("slept 2500 ms"), std::string::npos) << r.out;
    // Tab completed the sub-command and its word.
    EXPECT_NE(r.out.find("[trace][clear]"), std::string::npos) << r.out;
    // The typed lines are kept in the history file in the data directory, including the final
    // "exit".
    const std::string history = TempDir::ReadFile(mDir.File("data/console_history"));
    EXPECT_NE(history.find("sdk echo hi\n"), std::string::npos) << history;
    EXPECT_NE(history.find("exit\n"), std::string::npos) << history;
}

// A paste of a 1 MiB line through a terminal arrives whole and in one line.
TEST_F(ConsoleProcessTest, PastedLongLineArrivesWhole)
{
    int terminal = -1;
    // The child gets the pseudo-terminal as its controlling terminal and standard streams, and
    // terminal holds the parent's end.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string data = mDir.File("data");
        execl(kConsoleBin.c_str(), "kiv-console", "--plugin", kFakePlugin.c_str(), "--data-dir", data.c_str(),
              "--log-file", mDir.File("log").c_str(), static_cast<char*>(nullptr));
        // _exit(127) ends a child whose exec failed without running the test framework's teardown
        // in the copy.
        _exit(127);
    }
    // Non-blocking I/O lets read and write return at once, so the loop keeps both directions
    // moving.
    fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
    // 1 << 20 is 1048576 bytes of 'x'.
    const std::string word(1 << 20, 'x');
    const std::string input = "sdk echo " + word + "\nexit\n";
    const std::string expected = "<" + word + ">";
    std::string out;
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Typing starts at the prompt; output is read all along, or both sides
    // of the terminal would fill up.
    while (std::chrono::steady_clock::now() < deadline && out.find(expected) == std::string::npos) {
        // POLLOUT is asked for only once the prompt was seen and input remains.
        pollfd fd{
            terminal,
            static_cast<short>(POLLIN | (out.find("kiv> ") != std::string::npos && sent < input.size() ? POLLOUT : 0)),
            0};
        // A 100 ms timeout lets the loop recheck the deadline and the expected text.
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t got = read(terminal, buffer, sizeof(buffer));
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
        }
        if ((fd.revents & POLLOUT) != 0) {
            // At most 4096 bytes go per round. The 1048591-byte input ("sdk echo ", the word, a
            // newline and "exit\n") takes 257 writes.
            const ssize_t written = write(terminal, input.data() + sent, std::min<size_t>(4096, input.size() - sent));
            sent += written > 0 ? static_cast<size_t>(written) : 0;
        }
        // On Linux the parent's end reads EIO once the child has closed the terminal.
        if (got == 0 || (got < 0 && errno == EIO)) {
            break;  // the console ended
        }
    }
    // On failure, what the console said apart from the echoed word.
    std::string said;
    // Only the first 'x' of each run is kept, so "<xxxx>" shows as "<x>" in the failure message.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 'x' || i == 0 || out[i - 1] != 'x') {
            said += out[i];
        }
    }
    EXPECT_NE(out.find(expected), std::string::npos)
        << "output of " << out.size() << " bytes, " << sent << " bytes typed; runs of x shown as one x:\n"
        << said.substr(0, 6000);
    // The console is stopped and reaped whatever happened, so no child outlives the test.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
}

}  // namespace
}  // namespace tarn::kiv::test
