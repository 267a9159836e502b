/*
 * Tests the console's attach service end to end. A console runs as a BackgroundProcess serving a
 * Unix socket in a private directory. Clients are either kiv-cli run through RunProcess or an
 * AttachClient that speaks the frames directly. The cases cover the socket's mode and removal,
 * output and exit status, isolation of concurrent, slow and vanishing sessions, prompt closing on
 * exit or malformed frames, completion, cancelling with SIGINT, refusal of another user's peer,
 * refusal of unsafe or taken paths, and the client refusing a server run by another user.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "app_process.h"
#include "attach_client.h"
#include "console_test_paths.h"
#include "kiv_attach_protocol.h"
#include "kiv_root_check.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test {
namespace {

// Used as both uid and gid of the other user, through setpriv, chown and setuid in the root-only
// cases.
constexpr uid_t kOtherUid = 65534;
const std::string kSetpriv = "/usr/bin/setpriv";

bool HaveSetpriv()
{
    return access(kSetpriv.c_str(), X_OK) == 0;
}

std::string Parent(const std::string& path)
{
    // Everything before the last '/'; without one, rfind gives npos and the whole path comes back.
    return path.substr(0, path.rfind('/'));
}

// A console serving attach sessions at dir/sock/console.sock.
class AttachTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        // Mode 0700 satisfies the console's checks on its socket directory; some cases loosen it
        // on purpose.
        ASSERT_EQ(mkdir(SocketDir().c_str(), 0700), 0);
    }

    std::string SocketDir() const { return mDir.File("sock"); }
    std::string SocketPath() const { return SocketDir() + "/console.sock"; }
    std::string ConsoleLog() const { return TempDir::ReadFile(mDir.File("console.err")); }

    // Starts the console; false (with its log) when it ended instead.
    bool StartConsole(const std::string& socketPath)
    {
        // Assigning a new process destroys any previous one, which kills it if it still runs.
        mConsole = std::make_unique<BackgroundProcess>(ConsoleArgs(mDir, {"--socket", socketPath}),
                                                       mDir.File("console.out"), mDir.File("console.err"));
        // Attach sessions are served once the plug-in is loaded.
        return mConsole->Started() && WaitForText(*mConsole, mDir.File("console.err"), "Diagnose plug-in");
    }

    // Runs the console to its end as an operator would stop it.
    int StopConsole()
    {
        mConsole->CloseInput();
        // Stop waits for the end, so a test can check the socket's removal and the log right
        // after.
        return mConsole->Stop(SIGTERM);
    }

    ProcessResult Cli(const std::vector<std::string>& lines, const std::string& input = "",
                      const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        // prefix lets RunAsOther put setpriv and its options before the client binary; each line
        // becomes one argument.
        argv.insert(argv.end(), {kCliBin, "--socket", SocketPath()});
        argv.insert(argv.end(), lines.begin(), lines.end());
        return RunProcess(argv, input);
    }

    ProcessResult RunAsOther(const std::vector<std::string>& lines)
    {
        const std::string id = std::to_string(kOtherUid);
        // Sets real and effective uid and gid and clears supplementary groups, so the client runs
        // wholly as the other user.
        return Cli(lines, "", {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }

    TempDir mDir{"kiv_attach"};
    std::unique_ptr<BackgroundProcess> mConsole;
};

TEST_F(AttachTest, SocketIsOwnerOnlyAndGoesAwayWithTheConsole)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    struct stat status {};
    ASSERT_EQ(lstat(SocketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Only permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(StopConsole(), 0) << ConsoleLog();
    // Stop already waited for the console's end, so the socket file must be gone.
    EXPECT_NE(lstat(SocketPath().c_str(), &status), 0);
}

TEST_F(AttachTest, ClientRunsLinesInTheConsoleProcess)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    // Each argument is one line. Quoting keeps "b c" one word, and echo wraps each word in angle
    // brackets.
    ProcessResult r = Cli({"sdk echo a \"b c\"", "sdk echo d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<a><b c>\n<d>\n");

    // On stdin the empty line prints nothing, exit ends the session, and the line after it never
    // runs.
    r = Cli({}, "sdk echo from-input\n\nexit\nsdk echo never\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<from-input>\n");

    // The console's own session is not disturbed by attached ones.
    EXPECT_EQ(StopConsole(), 0);
    EXPECT_EQ(TempDir::ReadFile(mDir.File("console.out")), "");
    // The first session in this fresh console is numbered 1, and the log names its peer's uid.
    EXPECT_NE(ConsoleLog().find("Attach session 1 of uid " + std::to_string(geteuid())), std::string::npos);
}

TEST_F(AttachTest, ConcurrentSessionsGetOnlyTheirOwnOutput)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    constexpr int kSessions = 3;
    constexpr int kLines = 30;
    std::vector<ProcessResult> results(kSessions);
    std::vector<std::thread> clients;
    for (int s = 0; s < kSessions; ++s) {
        // Thread s alone writes results[s], and joins come before any read, so no lock is needed.
        clients.emplace_back([this, s, &results] {
            std::string input;
            for (int i = 0; i < kLines; ++i) {
                input += "sdk echo s" + std::to_string(s) + "-" + std::to_string(i) + "\n";
            }
            results[s] = Cli({}, input);
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (int s = 0; s < kSessions; ++s) {
        std::string expected;
        for (int i = 0; i < kLines; ++i) {
            expected += "<s" + std::to_string(s) + "-" + std::to_string(i) + ">\n";
        }
        EXPECT_EQ(results[s].status, 0);
        // Exact equality shows that no line leaked in from another session and none was lost or
        // reordered.
        EXPECT_EQ(results[s].out, expected) << "session " << s;
    }
}

TEST_F(AttachTest, ClientExitsNonZeroWhenALineFailed)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    // Each case runs once with its lines as arguments and once on stdin; both must give the
    // expected status.
    for (const LineStatusCase& c : kLineStatusCases) {
        std::string input;
        for (const std::string& line : c.lines) {
            input += line + "\n";
        }
        for (const bool viaInput : {false, true}) {
            const ProcessResult r = viaInput ? Cli({}, input) : Cli(c.lines);
            EXPECT_EQ(r.status, c.status) << c.lines[0] << (viaInput ? " (stdin)" : " (arguments)") << "\n" << r.err;
            // An empty expected output means the case does not check stdout.
            if (!c.out.empty()) {
                EXPECT_EQ(r.out, c.out) << c.lines[0];
            }
        }
    }
}

TEST_F(AttachTest, SessionsAreClosedPromptlyAfterExitOrAMalformedFrame)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each entry is a frame or a piece of one sent raw; every case must make the server close the
    // connection.
    const Case cases[] = {
        {"exit", std::string("L\0\0\0\4exit", 9)},
        {"unknown frame type", std::string("Q\0\0\0\0", 5)},
        {"over-long line", std::string("L\xff\xff\xff\xff", 5)},
        {"output frame from a client", std::string("O\0\0\0\1x", 6)},
        {"frame cut short", std::string("L\0\0", 3)},
    };
    for (const Case& c : cases) {
        AttachClient client(SocketPath());
        ASSERT_GE(client.Fd(), 0);
        ASSERT_EQ(send(client.Fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        // Only the cut-short case half-closes, so the server sees end of file in the middle of a
        // frame instead of waiting for the rest.
        if (c.bytes.size() == 3) {
            shutdown(client.Fd(), SHUT_WR);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.SeesEnd()) << c.what;
        // SeesEnd can wait up to the client's 15 second receive timeout; the 5 second bound shows
        // the server closed on its own.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    }
    // The console still serves.
    EXPECT_EQ(Cli({"sdk echo alive"}).out, "<alive>\n");
}

TEST_F(AttachTest, CompletionComesFromTheConsole)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    AttachClient client(SocketPath());
    ASSERT_GE(client.Fd(), 0);
    std::string payload;
    // Empty text lists the top-level commands, and a trailing space asks for the next word. echo
    // completes nothing, so its list is empty.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"config", "info", "sdk", "session", "help"}},
        {"sdk ", {"echo", "fail", "flood", "sleep", "trace", "wait", "whoami"}},
        {"sdk trace ", {"clear"}},
        {"sdk echo ", {}},
    };
    for (const auto& [typed, words] : cases) {
        ASSERT_TRUE(WriteAttachFrame(client.Fd(), AttachFrameType::COMPLETE, typed));
        // The answer is a W frame whose payload decodes to the words in the console's order.
        ASSERT_EQ(client.Next(payload), 'W') << typed;
        EXPECT_EQ(DecodeAttachWords(payload), words) << typed;
    }
}

TEST_F(AttachTest, CtrlCInTheClientCancelsItsLine)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    const std::string out = mDir.File("cli.out");
    // Runs in the background so a signal can reach the client while "sdk wait" blocks in the
    // console.
    BackgroundProcess cli({kCliBin, "--socket", SocketPath(), "sdk wait", "sdk echo next"}, out, mDir.File("cli.err"));
    // Seeing "waiting" ensures the line has started in the console before SIGINT is sent.
    ASSERT_TRUE(WaitForText(cli, out, "waiting\n"));
    cli.Signal(SIGINT);
    // Signal 0 sends nothing, so Stop only waits for the client to run the next line and exit.
    EXPECT_EQ(cli.Stop(0), 3);  // the cancelled line failed; the next one ran
    EXPECT_EQ(TempDir::ReadFile(out), "waiting\ncancelled\n<next>\n");
}

TEST_F(AttachTest, ClientWithoutConsoleFailsClearly)
{
    // No console was started, so the socket path does not exist and connecting fails.
    const ProcessResult r = Cli({"sdk echo a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kiv-cli: cannot connect to the console at " + SocketPath() + ": No such file or directory"),
              std::string::npos)
        << r.err;

    // Without --socket, kiv-cli looks where the console's service serves.
    const ProcessResult byDefault = RunProcess({kCliBin, "sdk echo a"});
    EXPECT_EQ(byDefault.status, 1);
    EXPECT_NE(byDefault.err.find("cannot connect to the console at /run/kiv-console/console.sock"), std::string::npos)
        << byDefault.err;
    const ProcessResult help = RunProcess({kCliBin, "--help"});
    EXPECT_NE(help.out.find("default /run/kiv-console/console.sock"), std::string::npos) << help.out;
}

TEST_F(AttachTest, PeerOfAnotherUserIsRefused)
{
    if (!IsRoot()) {
        GTEST_SKIP() << NeedsRootReason("run the client as another user");
    }
    if (!HaveSetpriv()) {
        GTEST_SKIP() << "setpriv is not installed";
    }
    // The other user may reach the socket directory but not write it.
    ASSERT_EQ(chmod(mDir.Path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(SocketDir().c_str(), 0711), 0);
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();

    // The socket's mode alone keeps the other user out.
    ProcessResult r = RunAsOther({"sdk whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot connect to the console at " + SocketPath() + ": Permission denied"), std::string::npos)
        << r.err;

    // Should the mode be opened, the peer check still refuses the session.
    ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);
    r = RunAsOther({"sdk whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // After the mode is opened, the console itself refuses the peer: the client gets the message
    // and the console logs the uid.
    EXPECT_NE(r.err.find("refused the session: permission denied"), std::string::npos) << r.err;
    EXPECT_NE(ConsoleLog().find("Refused attach session of uid " + std::to_string(kOtherUid)), std::string::npos)
        << ConsoleLog();

    // The owner still gets in.
    r = Cli({"sdk whoami"});
    // whoami prints the uid the console saw for its peer.
    EXPECT_EQ(r.out, "uid " + std::to_string(geteuid()) + "\n");
}

TEST_F(AttachTest, UnsafeOrTakenSocketPathsAreRefused)
{
    struct Case {
        const char* what;
        void (*prepare)(const std::string& dir, const std::string& path);
        std::string logText;
        bool needsRoot;
    };
    // Each case breaks one condition the console checks on its socket path; the needsRoot cases
    // chown to another uid.
    const Case cases[] = {
        {"directory writable by others", [](const std::string& dir, const std::string&) { chmod(dir.c_str(), 0777); },
         "can be written by other users", false},
        {"directory writable by the group",
         [](const std::string& dir, const std::string&) { chmod(dir.c_str(), 0770); }, "can be written by other users",
         false},
        {"directory of another user",
         [](const std::string& dir, const std::string&) {
             [[maybe_unused]] const int rc = chown(dir.c_str(), kOtherUid, kOtherUid);
         },
         "belongs to uid " + std::to_string(kOtherUid), true},
        {"parent writable by others without a sticky bit",
         [](const std::string& dir, const std::string&) { chmod(Parent(dir).c_str(), 0777); },
         "has no sticky bit, so they could replace what lies below it", false},
        {"parent of another user",
         [](const std::string& dir, const std::string&) {
             [[maybe_unused]] const int rc = chown(Parent(dir).c_str(), kOtherUid, kOtherUid);
         },
         "belongs to uid " + std::to_string(kOtherUid) + ", not to this user or root", true},
        {"a regular file at the path",
         [](const std::string&, const std::string& path) { std::ofstream(path) << "not a socket\n"; },
         "exists and is not a socket", false},
    };
    // Root-only cases are skipped, not failed, when the test does not run as root.
    for (const Case& c : cases) {
        if (c.needsRoot && !IsRoot()) {
            continue;
        }
        // A fresh directory per case, so one case's changes cannot reach the next.
        TempDir dir{"kiv_attach_unsafe"};
        const std::string sockDir = dir.File("sock");
        const std::string path = sockDir + "/console.sock";
        ASSERT_EQ(mkdir(sockDir.c_str(), 0700), 0);
        c.prepare(sockDir, path);
        // The console must refuse before serving anything: status 1, no output, and the echo line
        // never runs.
        const ProcessResult r = RunProcess(ConsoleArgs(dir, {"--socket", path}), "sdk echo never\n");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_NE(r.err.find("Cannot serve attach sessions: "), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.logText), std::string::npos) << c.what << "\n" << r.err;
    }
}

TEST_F(AttachTest, StickyWorldWritableParentIsAccepted)
{
    // Like /tmp: others may add entries there but not rename ours.
    ASSERT_EQ(chmod(mDir.Path().c_str(), 01777), 0);
    // Unlike the 0777 parent case, the sticky bit makes a world-writable parent acceptable.
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    EXPECT_EQ(Cli({"sdk echo a"}).out, "<a>\n");
}

TEST_F(AttachTest, SlowOrVanishingClientsHoldUpNoOtherSession)
{
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    // Another client must get its echo within 5 seconds while the slow or vanishing session is
    // pending.
    const auto promptly = [this] {
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = Cli({"sdk echo x"});
        return r.out == "<x>\n" && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
    };
    // Output that its client does not read yet waits for it, in a bound.
    AttachClient slow(SocketPath());
    // Nothing is read until Finish, so 4194304 bytes of output pile up for this client.
    ASSERT_TRUE(slow.Send("sdk flood 4194304"));
    EXPECT_TRUE(promptly());
    EXPECT_TRUE(promptly());
    std::string out;
    int32_t result = -1;
    ASSERT_TRUE(slow.Finish(out, result));
    // After the wait, all 4194304 bytes arrive intact and the line ends with result 0.
    EXPECT_EQ(out, std::string(4194304, 'f'));
    EXPECT_EQ(result, 0);

    // A client that lets more pile up loses its session, and only its own.
    AttachClient greedy(SocketPath());
    // 33554432 bytes, eight times the first flood, exceed what the console lets pile up, so it
    // drops this session.
    ASSERT_TRUE(greedy.Send("sdk flood 33554432"));
    EXPECT_TRUE(promptly());
    EXPECT_TRUE(greedy.SeesEnd());
    EXPECT_NE(ConsoleLog().find("Attach session lost: its client left more than"), std::string::npos);

    // A client that goes away in the middle of a line.
    {
        AttachClient vanishing(SocketPath());
        // The client is destroyed, closing its socket while the sleep line still runs.
        ASSERT_TRUE(vanishing.Send("sdk sleep 1000"));
    }
    EXPECT_TRUE(promptly());
    // The console must still stop cleanly after a session's line was abandoned.
    EXPECT_EQ(StopConsole(), 0) << ConsoleLog();
}

// Serves one session at path as uid 65534 would, greeting like a console and
// answering any line with a forged success; exits 1 once it got a line.
pid_t StartImpostor(const std::string& path, int readyFd)
{
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // The group goes first: once setuid gives up root, the gid can no longer be changed.
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) {
        _exit(3);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // 0666 lets the root client connect, so only the server's uid can make the client refuse.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || chmod(path.c_str(), 0666) != 0 ||
        listen(fd, 1) != 0) {
        _exit(4);
    }
    // Tells the parent the socket is listening, so the client does not start before it exists.
    [[maybe_unused]] const ssize_t ready = write(readyFd, "r", 1);
    const int client = accept(fd, nullptr, nullptr);
    WriteAttachFrame(client, AttachFrameType::HELLO, AttachHelloText());
    AttachFrameType type{};
    std::string line;
    if (ReadAttachFrame(client, type, line) != AttachReadResult::OK) {
        // Exit 0 means the client never sent a line, which is what the test requires.
        _exit(0);
    }
    WriteAttachOutput(client, "Put value success, key:secret, length:10.\n");
    WriteAttachFrame(client, AttachFrameType::END, EncodeAttachResult(0));
    // Exit 1 marks that a line reached the impostor, which the test counts as a failure.
    _exit(1);
}

TEST_F(AttachTest, ClientSendsNothingToAServerOfAnotherUser)
{
    if (!IsRoot()) {
        GTEST_SKIP() << NeedsRootReason("serve a socket as another user");
    }
    // The other user's own directory, as after a hijack of the path.
    const std::string dir = mDir.File("impostor");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), kOtherUid, kOtherUid), 0);
    // 0755 lets the other user pass through the test directory into its own one.
    ASSERT_EQ(chmod(mDir.Path().c_str(), 0755), 0);
    const std::string path = dir + "/console.sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t impostor = StartImpostor(path, ready[1]);
    ASSERT_GT(impostor, 0);
    char byte = 0;
    // Blocks until the impostor listens.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);

    // The client must check the server's uid before sending the line; the impostor's exit status
    // shows whether it got one.
    const ProcessResult r = RunProcess({kCliBin, "--socket", path, "sdk put secret /root/.bashrc 10 3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("refusing the console at " + path + ": it runs as uid " + std::to_string(kOtherUid)),
              std::string::npos)
        << r.err;
    int status = 0;
    ASSERT_EQ(waitpid(impostor, &status, 0), impostor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the impostor got a line, status " << status;
}

TEST_F(AttachTest, SecondConsoleOnALiveSocketIsRefusedAndAStaleOneReplaced)
{
    // A socket file left behind by a console that died.
    {
        // Binding without listening leaves a socket file that nobody serves.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, SocketPath().c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    // The console must replace the stale file and serve on it.
    ASSERT_TRUE(StartConsole(SocketPath())) << ConsoleLog();
    EXPECT_EQ(Cli({"sdk echo alive"}).out, "<alive>\n");

    TempDir other{"kiv_attach_second"};
    // A second console with its own directory but the same socket path finds a live listener there
    // and must exit 1, leaving it serving.
    const ProcessResult r = RunProcess(ConsoleArgs(other, {"--socket", SocketPath()}), "sdk echo never\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another console already serves " + SocketPath()), std::string::npos) << r.err;
    EXPECT_EQ(Cli({"sdk echo still"}).out, "<still>\n");
}

}  // namespace
}  // namespace tarn::kiv::test
