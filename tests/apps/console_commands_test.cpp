// The console's own commands (config, info, session) and the idle time-out
// of attach sessions, through kiv-cli against a running console as operators
// use them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "app_process.h"
#include "attach_client.h"
#include "console_test_paths.h"
#include "kiv_attach_protocol.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

// Configuration key for the attach-session idle time-out. Its default of 900 shows in the "config
// show" and "info" tests. The idle tests lower it to 2 or 1 so that sessions end within the test.
constexpr const char* kIdleKey = "veyra.console.session_idle_timeout_sec";

// Lines of text that hold needle.
int CountOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    // Counts every occurrence, overlapping ones too, because each search resumes one character
    // past the last match: "aa" in "aaa" gives 2. Callers pass "\n" when they want a line count.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Each test gets its own temporary directory holding the configuration, the socket and the
// console's output files. At most one console runs per test, held in mConsole, and TearDown stops
// it.
class ConsoleCommandsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        // The socket path lies inside sock/, so this directory must exist before any console
        // starts. The failed assertion ends the test before its body runs.
        ASSERT_EQ(mkdir(mDir.File("sock").c_str(), 0700), 0);
    }

    void TearDown() override
    {
        // Tests that never start a console leave mConsole null. Otherwise its input is closed
        // before SIGTERM is sent.
        if (mConsole) {
            mConsole->CloseInput();
            mConsole->Stop(SIGTERM);
        }
    }

    std::string ConfPath() const { return mDir.File("veyra.conf"); }
    std::string SocketPath() const { return mDir.File("sock/console.sock"); }
    // Reads the console's stderr afresh on each call, so it reflects everything written up to that
    // moment.
    std::string Log() const { return TempDir::ReadFile(mDir.File("console.err")); }

    // Starts a console on a memory-only file with extra lines.
    void StartConsole(const std::string& extra = "")
    {
        // The info log level is needed by the tests that look for info lines, such as "Diagnose
        // plug-in" or ") started.". Extra lines come last, for example the idle key set to 2.
        ASSERT_TRUE(mDir.WriteFile("veyra.conf", kPlainConf + "veyra.log.level = info\n" + extra));
        // The backup test writes its own files and calls StartConsoleOnFile directly.
        StartConsoleOnFile();
    }

    void StartConsoleOnFile()
    {
        mConsole = std::make_unique<BackgroundProcess>(
            ConsoleArgs(mDir, {"--config", ConfPath(), "--socket", SocketPath()}), mDir.File("console.out"),
            mDir.File("console.err"));
        // "Diagnose plug-in" in stderr marks the console as far enough into its start to accept
        // sessions. On a time-out the log is printed with the failure.
        ASSERT_TRUE(WaitForText(*mConsole, mDir.File("console.err"), "Diagnose plug-in")) << Log();
    }

    ProcessResult Cli(const std::vector<std::string>& lines, const std::string& input = "")
    {
        // Each entry in lines becomes a separate argument after the socket. Every call opens a new
        // attach session, so session numbers rise by one per Cli call; several tests rely on that
        // count.
        std::vector<std::string> argv{kCliBin, "--socket", SocketPath()};
        argv.insert(argv.end(), lines.begin(), lines.end());
        return RunProcess(argv, input, 60);
    }

    std::unique_ptr<BackgroundProcess> StartCli(const std::string& name)
    {
        // With no command arguments, kiv-cli reads its commands from stdin. That stdin stays open
        // in the background, so the session sits waiting for input until the console ends it.
        return std::make_unique<BackgroundProcess>(std::vector<std::string>{kCliBin, "--socket", SocketPath()},
                                                   mDir.File(name + ".out"), mDir.File(name + ".err"));
    }

    TempDir mDir{"kiv_commands"};
    std::unique_ptr<BackgroundProcess> mConsole;
};

TEST_F(ConsoleCommandsTest, ConfigShowGivesEachValueWithItsSourceAndTheFile)
{
    StartConsole();
    struct Case {
        std::string line;
        int status;
        std::string out;
    };
    // The source column is padded to nine characters, for example "file     " and "default  ". An
    // empty expected output stands for the usage text, which wrong word counts produce with status
    // 3.
    const Case cases[] = {
        {"config show veyra.log.level", 0, "file     veyra.log.level = info\n"},
        {"config show veyra.mem.size_in_gb", 0, "file     veyra.mem.size_in_gb = 0\n"},
        {"config show veyra.cm.pts_count", 0, "default  veyra.cm.pts_count = 16\n"},
        {"config show veyra.disk.path", 0, "file     veyra.disk.path = \n"},
        {"config show veyra.nope", 3, "Unknown configuration key veyra.nope.\n"},
        {"config show a b", 3, ""},
        {"config", 3, ""},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Cli({c.line});
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.line;
        } else {
            // rfind(prefix, 0) == 0 tests that the output starts with the prefix.
            EXPECT_EQ(r.out.rfind("Usage:\nconfig show [KEY]", 0), 0u) << c.line << "\n" << r.out;
        }
    }
    // The whole configuration: the file first, then every key once, in order.
    const ProcessResult all = Cli({"config show"});
    EXPECT_EQ(all.status, 0);
    // The listing opens with the configuration file's path. Then each key must appear once:
    // pts_count is counted exactly, and the idle key shows its default of 900 on a line of its
    // own.
    EXPECT_EQ(all.out.rfind("configuration file: " + ConfPath() + "\n", 0), 0u) << all.out;
    EXPECT_EQ(CountOf(all.out, " veyra.cm.pts_count = "), 1);
    EXPECT_NE(all.out.find("\ndefault  " + std::string(kIdleKey) + " = 900\n"), std::string::npos) << all.out;
    EXPECT_LT(all.out.find(" veyra.bdm."), all.out.find(" veyra.work.scene"));
}

TEST_F(ConsoleCommandsTest, ValuesOfABackupThatTheStartPutInPlaceSayBackup)
{
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", kPlainConf));
    // Only the backup sets pts_count to 8. The start takes the backup's values, so the key reports
    // "backup". copy_num is in neither file, so it stays "default".
    ASSERT_TRUE(mDir.WriteFile("veyra.conf.bak", kPlainConf + "veyra.cm.pts_count = 8\n"));
    StartConsoleOnFile();
    EXPECT_EQ(Cli({"config show veyra.cm.pts_count"}).out, "backup   veyra.cm.pts_count = 8\n");
    EXPECT_EQ(Cli({"config show veyra.cm.copy_num"}).out, "default  veyra.cm.copy_num = 2\n");
}

TEST_F(ConsoleCommandsTest, ConfigSetChangesOnlyWhatMayChangeAtRunTime)
{
    StartConsole();
    // Saved so that the end of the test can check that run-time changes never rewrote the file.
    const std::string file = TempDir::ReadFile(ConfPath());
    struct Case {
        std::string line;
        int status;
        std::string out;  // exactly, or a part of it when it starts with "~"
    };
    // Only the two water levels are accepted. The other cases are refused in turn: a value over
    // 100, a non-number, 0 on a memory-only cache, an unknown log level, two start-only keys, an
    // unknown key and a missing value.
    const Case cases[] = {
        {"config set veyra.wcache.disk_evict_water_level 75", 0, "runtime  veyra.wcache.disk_evict_water_level = 75\n"},
        {"config set veyra.wcache.evict_water_level 80", 0, "runtime  veyra.wcache.evict_water_level = 80\n"},
        {"config set veyra.wcache.evict_water_level 101", 3, "~it should be between 0~100"},
        {"config set veyra.wcache.evict_water_level 8x", 3,
         "<veyra.wcache.evict_water_level> takes a whole number, not \"8x\".\n"},
        // A memory-only cache must leave memory at some level.
        {"config set veyra.wcache.evict_water_level 0", 3, "~without a cache disk"},
        {"config set veyra.log.level loud", 3, "~it should be one of error||warn||info||debug||trace"},
        {"config set veyra.cm.pts_count 8", 3,
         "veyra.cm.pts_count is read only at start: change it in " + ConfPath() + " and restart the console.\n"},
        {"config set veyra.cache.mem_read_write_ratio 3:7", 3, "~is read only at start"},
        {"config set veyra.nope 1", 3, "Unknown configuration key veyra.nope.\n"},
        {"config set veyra.log.level", 3, "~Usage:\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Cli({c.line});
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        // Partial matches also fix the line count. Single errors must be one line (1 newline), and
        // usage outputs, recognised by "Usage" in the expected text, must be three.
        if (c.out[0] == '~') {
            EXPECT_NE(r.out.find(c.out.substr(1)), std::string::npos) << c.line << "\n" << r.out;
            EXPECT_EQ(CountOf(r.out, "\n"), c.out.find("Usage") == std::string::npos ? 1 : 3) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << c.line;
        }
    }
    // The refused values changed nothing; the accepted ones went through the
    // engine's run-time change and show as such; the file stays as it was.
    EXPECT_EQ(Cli({"config show veyra.wcache.evict_water_level"}).out,
              "runtime  veyra.wcache.evict_water_level = 80\n");
    EXPECT_EQ(Cli({"config show veyra.log.level"}).out, "file     veyra.log.level = info\n");
    // The engine logs each accepted change: tier 0 for evict_water_level (90 => 80) and tier 1 for
    // disk_evict_water_level (90 => 75).
    EXPECT_NE(Log().find("config changed tier:0, wcacheMemEvictLevel, 90 => 80"), std::string::npos) << Log();
    EXPECT_NE(Log().find("config changed tier:1, wcacheMemEvictLevel, 90 => 75"), std::string::npos) << Log();
    EXPECT_EQ(TempDir::ReadFile(ConfPath()), file);
}

TEST_F(ConsoleCommandsTest, LogLevelChangesAtOnce)
{
    StartConsole();
    // Each kiv-cli session logs its start at the info level, before its line.
    const std::string started = ") started.";
    ASSERT_EQ(Cli({"config set veyra.log.level error"}).status, 0);
    // The baseline is counted after the switch to error. The switching session itself started at
    // info, so its line is already in the count.
    const int before = CountOf(Log(), started);
    EXPECT_EQ(Cli({"info"}).status, 0);
    EXPECT_EQ(CountOf(Log(), started), before);
    // This session started while the level was still error, so it logs no start line. Only the
    // following "info" run adds one, making before + 1.
    ASSERT_EQ(Cli({"config set veyra.log.level info"}).status, 0);
    EXPECT_EQ(Cli({"info"}).status, 0);
    EXPECT_EQ(CountOf(Log(), started), before + 1);
}

TEST_F(ConsoleCommandsTest, InfoSaysWhatTheConsoleRunsOneFactPerLine)
{
    StartConsole();
    const ProcessResult r = Cli({"info"});
    EXPECT_EQ(r.status, 0);
    // Each fact is searched with a newline on both sides, so it must fill a whole line. "sessions:
    // 1" is this kiv-cli run itself.
    for (const std::string& line :
         {"\nconfig_file: " + ConfPath() + "\n", "\ndata_dir: " + mDir.File("data") + "\n",
          std::string("\nengine: running\n"), std::string("\ndisks: 0\n"), std::string("\ndisks_failed: 0\n"),
          std::string("\nunder_fs: none\n"), std::string("\ncluster: standalone\n"), std::string("\nsessions: 1\n"),
          std::string("\nsession_limit: 16\n"), std::string("\nsession_idle_timeout_sec: 900\n"),
          "\npid: " + std::to_string(mConsole->Pid()) + "\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    }
    // The first line has no newline before it, so "version" is checked as a prefix.
    EXPECT_EQ(r.out.rfind("version: ", 0), 0u) << r.out;
    // Splits the output at each newline and requires every line to have the "name: value" form.
    for (size_t start = 0; start < r.out.size();) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        EXPECT_NE(line.find(": "), std::string::npos) << line;
        start = end + 1;
    }
}

TEST_F(ConsoleCommandsTest, SessionListAndKillEndAForgottenSessionWithOneLine)
{
    StartConsole();
    // The raw client connects and never sends a line, so it becomes session 1 in state idle. A
    // non-negative descriptor means the connect worked.
    AttachClient forgotten(SocketPath());
    ASSERT_GE(forgotten.Fd(), 0);
    std::unique_ptr<BackgroundProcess> waiting = StartCli("waiting");  // input stays open
    // Waiting for session 2 in the log fixes the numbering before the listing session, number 3,
    // runs.
    ASSERT_TRUE(WaitForText(*mConsole, mDir.File("console.err"), "Attach session 2 of uid")) << Log();

    // Sessions 3 to 9 are the kiv-cli runs below, one each.
    ProcessResult r = Cli({"session list"});
    EXPECT_EQ(r.status, 0);
    // The forgotten client came first, then the waiting kiv-cli, then this one.
    const std::string uid = std::to_string(geteuid());
    // The raw client lives in this test process, so session 1 shows this process's pid.
    EXPECT_EQ(r.out.rfind("id=1 uid=" + uid + " pid=" + std::to_string(getpid()) + " age=", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" state=idle self=no\nid=2 uid=" + uid + " pid=" + std::to_string(waiting->Pid())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("state=running self=yes\n"), std::string::npos) << r.out;

    struct Kill {
        std::string line;
        int status;
        std::string out;
    };
    // These run as sessions 4 to 8. Session 4 ends session 1, and session 5 finds it gone. Session
    // 99 never existed, "x" is not a number, and session 8 ends session 2.
    const Kill kills[] = {
        {"session kill 1", 0, "Session 1 ended.\n"},
        {"session kill 1", 3, "No attach session 1.\n"},
        {"session kill 99", 3, "No attach session 99.\n"},
        {"session kill x", 3, "Session number x is not a positive whole number.\n"},
        {"session kill 2", 0, "Session 2 ended.\n"},
    };
    for (const Kill& k : kills) {
        r = Cli({k.line});
        EXPECT_EQ(r.status, k.status) << k.line;
        EXPECT_EQ(r.out, k.out) << k.line;
    }
    // A session cannot end itself by number.
    r = Cli({}, "session kill 9\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Session 9 is this session; type exit to end it.\n");

    // The raw client is told why, then the end.
    std::string payload;
    // The raw client receives a 'B' frame whose payload names the killing session, 4, and then the
    // connection end.
    EXPECT_EQ(forgotten.Next(payload), 'B');
    EXPECT_EQ(payload, "killed by session 4");
    EXPECT_TRUE(forgotten.SeesEnd());
    // kiv-cli says it in one line and exits with 4, while it waited for input.
    EXPECT_EQ(waiting->Stop(0), 4);
    EXPECT_EQ(TempDir::ReadFile(mDir.File("waiting.err")),
              "kiv-cli: the console ended the session: killed by session 8\n");
    EXPECT_NE(Log().find("Attach session 2 ended: killed by session 8."), std::string::npos) << Log();
}

TEST_F(ConsoleCommandsTest, KillCancelsTheRunningLineAndItsClientHearsWhy)
{
    StartConsole();
    // The session's last line, which holds every other session's lines:
    // "session" runs beside it, and the client has nothing more to send.
    BackgroundProcess busy({kCliBin, "--socket", SocketPath(), "sdk wait"}, mDir.File("busy.out"),
                           mDir.File("busy.err"));
    // Waiting for "waiting" ensures the line is running before the listing. The busy client is
    // session 1, the listing is session 2 and the kill is session 3.
    ASSERT_TRUE(WaitForText(busy, mDir.File("busy.out"), "waiting\n"));
    EXPECT_NE(Cli({"session list"}).out.find(" state=running self=no\n"), std::string::npos);
    EXPECT_EQ(Cli({"session kill 1"}).out, "Session 1 ended.\n");
    EXPECT_EQ(busy.Stop(0), 4);
    // "cancelled" shows that the running line itself was stopped by the kill, not just left
    // behind.
    EXPECT_EQ(TempDir::ReadFile(mDir.File("busy.out")), "waiting\ncancelled\n");
    EXPECT_EQ(TempDir::ReadFile(mDir.File("busy.err")),
              "kiv-cli: the console ended the session: killed by session 3\n");
}

TEST_F(ConsoleCommandsTest, IdleSessionsEndSoForgottenOnesLockNoOneOut)
{
    StartConsole(std::string(kIdleKey) + " = 2\n");
    // Sixteen forgotten sessions fill the console.
    std::vector<std::unique_ptr<AttachClient>> forgotten;
    // Sixteen silent raw clients take all sixteen places (session_limit in the info test), so the
    // next kiv-cli is refused with status 1.
    for (int i = 0; i < 16; ++i) {
        forgotten.push_back(std::make_unique<AttachClient>(SocketPath()));
        ASSERT_GE(forgotten.back()->Fd(), 0);
    }
    ProcessResult r = Cli({"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the session: too many sessions (16 are open;"), std::string::npos) << r.err;
    std::string payload;
    // The idle reason has the form "idle for N s (key)", with N the time-out in force.
    EXPECT_EQ(forgotten[0]->Next(payload), 'B');
    EXPECT_EQ(payload, "idle for 2 s (" + std::string(kIdleKey) + ")");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the log every 50 ms, for up to 30 s, until all sixteen idle ends are logged. Missing
    // the deadline is not a failure by itself; the listing below catches it.
    while (CountOf(Log(), " ended: idle for 2 s") < 16 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A line that runs longer than the time-out is no idleness.
    r = Cli({"sdk sleep 3000", "session list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("slept 3000 ms\n", 0), 0u) << r.out;
    // Every forgotten session is gone by then.
    EXPECT_EQ(CountOf(r.out, "\nid="), 1) << r.out;

    // kiv-cli waiting for input gets one line and status 4.
    std::unique_ptr<BackgroundProcess> waiting = StartCli("waiting");
    EXPECT_EQ(waiting->Stop(0), 4);
    EXPECT_EQ(TempDir::ReadFile(mDir.File("waiting.err")),
              "kiv-cli: the console ended the session: idle for 2 s (" + std::string(kIdleKey) + ")\n");
}

TEST_F(ConsoleCommandsTest, IdleTimeOutChangesAtRunTime)
{
    StartConsole();
    AttachClient idle(SocketPath());
    ASSERT_GE(idle.Fd(), 0);
    // The raw client would otherwise wait out the default 900 s. After the change to 1 it is ended
    // within seconds, and its payload reports 1 s.
    EXPECT_EQ(Cli({"config set " + std::string(kIdleKey) + " 1"}).status, 0);
    EXPECT_NE(Cli({"info"}).out.find("session_idle_timeout_sec: 1\n"), std::string::npos);
    std::string payload;
    EXPECT_EQ(idle.Next(payload), 'B');
    EXPECT_EQ(payload, "idle for 1 s (" + std::string(kIdleKey) + ")");
}

TEST_F(ConsoleCommandsTest, BothProgramsCompleteTheConsoleCommands)
{
    StartConsole();
    AttachClient client(SocketPath());
    ASSERT_GE(client.Fd(), 0);
    // Sends a COMPLETE frame holding the typed text. The answer must be a 'W' frame, which is
    // decoded into the offered words.
    const auto complete = [&client](const std::string& typed) {
        std::string payload;
        EXPECT_TRUE(WriteAttachFrame(client.Fd(), AttachFrameType::COMPLETE, typed));
        EXPECT_EQ(client.Next(payload), 'W') << typed;
        return DecodeAttachWords(payload);
    };
    using Words = std::vector<std::string>;
    // "config set" offers only the four keys that may change at run time. A complete line gets no
    // words. Only the raw client's session, 1, is open, so "session kill " offers just "1".
    const std::pair<std::string, Words> cases[] = {
        {"", {"config", "info", "sdk", "session", "help"}},
        {"config ", {"show", "set"}},
        {"config set ",
         {kIdleKey, "veyra.log.level", "veyra.wcache.disk_evict_water_level", "veyra.wcache.evict_water_level"}},
        {"config set veyra.log.level ", {"error", "warn", "info", "debug", "trace"}},
        {"config set veyra.log.level debug ", {}},
        {"session ", {"list", "kill"}},
        {"session kill ", {"1"}},
        {"info ", {}},
        {"help ", {"config", "info", "sdk", "session"}},
    };
    for (const auto& [typed, words] : cases) {
        EXPECT_EQ(complete(typed), words) << typed;
    }
    const Words keys = complete("config show ");
    // "config show" offers every key, start-only ones such as pts_count too. The first key is
    // batchget.thread.num.
    EXPECT_EQ(keys.front(), "veyra.batchget.thread.num");
    EXPECT_NE(std::find(keys.begin(), keys.end(), "veyra.cm.pts_count"), keys.end());

    // Help derives from the same table.
    const ProcessResult help = Cli({"help session"});
    // Two lines, one per session subcommand: list first, then "kill N".
    EXPECT_EQ(CountOf(help.out, "\n"), 2) << help.out;
    EXPECT_EQ(help.out.rfind("session list ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\nsession kill N "), std::string::npos) << help.out;
}

TEST_F(ConsoleCommandsTest, KivCliAtItsPromptSaysAtOnceThatTheSessionEnded)
{
    StartConsole(std::string(kIdleKey) + " = 1\n");
    // script(1) gives kiv-cli a terminal; typing "inf<Tab>" completes the word.
    const std::string command = "'" + kCliBin + "' --socket '" + SocketPath() + "'";
    // After 0.5 s the pipeline types "inf" and Tab, and 0.3 s later Enter. The pipe then stays
    // open 5 s, leaving kiv-cli at its prompt longer than the 1 s time-out. script(1) runs it on a
    // terminal, and -e passes on its exit status.
    const ProcessResult r = RunProcess(
        {"/bin/sh", "-c",
         "(sleep 0.5; printf 'inf\\t'; sleep 0.3; printf '\\n'; sleep 5) | /usr/bin/script -q -e -c \"" + command +
             "\" /dev/null"},
        "", 60);
    EXPECT_EQ(r.status, 4) << r.out;
    // "uptime_sec: " in the output shows that the completed "info" line ran before the session
    // timed out.
    EXPECT_NE(r.out.find("uptime_sec: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kiv-cli: the console ended the session: idle for 1 s"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarn::kiv::test
