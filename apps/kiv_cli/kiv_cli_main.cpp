// kiv-cli: runs console lines in a running kiv-console through its attach
// socket and prints their output.

#include <fcntl.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kiv_attach_protocol.h"
#include "kiv_exit_status.h"
#include "kiv_peer_trust.h"
#include "kiv_readline_completion.h"
#include "kiv_version.h"

namespace tarn::kiv {
namespace {

// How long kiv-cli looks for the reason after the console stopped taking lines.
constexpr int kByeWaitMs = 2000;

const char* kUsage = "Usage: kiv-cli [--socket PATH] [LINE]...\n"
                     "       kiv-cli [--socket PATH] --complete TEXT\n"
                     "Runs each LINE (for example \"sdk list\") in the kiv-console that serves PATH\n"
                     "(default " KIV_DEFAULT_SOCKET ") and prints its output. Without LINE, reads\n"
                     "lines from a prompt with completion, or one per input line when standard input\n"
                     "is not a terminal; \"exit\" ends the session. Ctrl-C cancels the running line.\n"
                     "The console must run as this user or as root; kiv-cli sends nothing otherwise.\n"
                     "\n"
                     "Exit status: 0 when every line succeeded; 1 when the console cannot be reached\n"
                     "or closed the session; 2 on a usage error; 3 when a line failed (a failed SDK\n"
                     "call, invalid input, an unknown word); the following lines still run; 4 when\n"
                     "the console ended the session (\"session kill\", the idle time-out), said in\n"
                     "one line.\n"
                     "\n"
                     "      --complete TEXT  print the words the console offers after the complete\n"
                     "                       words of TEXT, one per line (shell completion), and exit\n"
                     "      --version        print the version and exit\n";

// Written by the SIGINT handler while a line runs; read by the line's loop.
int gInterruptPipe[2] = {-1, -1};

void OnInterrupt(int)
{
    const int savedErrno = errno;
    const char byte = 'i';
    [[maybe_unused]] const ssize_t written = write(gInterruptPipe[1], &byte, 1);
    errno = savedErrno;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "kiv-cli: %s\n", message.c_str());
    return kExitFailure;
}

// True when the process at the other end runs as this user or as root; a
// socket path that someone else could replace must not receive our lines.
bool ServerTrusted(int fd, const std::string& path)
{
    ucred peer{};
    const PeerTrust trust = CheckPeer(fd, peer);
    if (trust == PeerTrust::UNKNOWN) {
        Fail("cannot tell who serves " + path + ": " + std::strerror(errno) + "; nothing sent");
        return false;
    }
    if (trust == PeerTrust::FOREIGN) {
        Fail("refusing the console at " + path + ": it runs as uid " + std::to_string(peer.uid) + " (pid " +
             std::to_string(peer.pid) + "), not as this user or root; nothing sent");
        return false;
    }
    return true;
}

// Connects and reads the console's greeting; -1 after printing why.
int Connect(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        Fail("socket path " + path + " is too long");
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        Fail("cannot connect to the console at " + path + ": " + std::strerror(error) +
             (error == ENOENT || error == ECONNREFUSED ? " (is kiv-console running with --socket " + path + "?)" : ""));
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    if (!ServerTrusted(fd, path)) {
        close(fd);
        return -1;
    }
    AttachFrameType type{};
    std::string payload;
    const AttachReadResult read = ReadAttachFrame(fd, type, payload);
    if (read == AttachReadResult::OK && type == AttachFrameType::HELLO) {
        return fd;
    }
    if (read == AttachReadResult::OK && type == AttachFrameType::REFUSED) {
        Fail("the console at " + path + " refused the session: " + payload);
    } else {
        Fail("the console at " + path + " did not greet (is it a kiv-console socket?)");
    }
    close(fd);
    return -1;
}

enum class LineResult { OK, FAILED, BROKEN, ENDED };

// Says why the console ended the session; the exit status.
int ReportEnd(const std::string& reason)
{
    std::fprintf(stderr, "kiv-cli: the console ended the session: %s\n", reason.c_str());
    return kExitEndedByConsole;
}

// After the console stopped taking lines: ENDED once its BYE said why (the
// frames before it are dropped), else BROKEN after saying the session closed.
LineResult ClosedOrEnded(int fd)
{
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        AttachFrameType type{};
        std::string payload;
        if (poll(&ready, 1, kByeWaitMs) != 1 || ReadAttachFrame(fd, type, payload) != AttachReadResult::OK) {
            Fail("the console closed the session");
            return LineResult::BROKEN;
        }
        if (type == AttachFrameType::BYE) {
            ReportEnd(payload);
            return LineResult::ENDED;
        }
    }
}

// Waits until fd is readable, sending CANCEL for each Ctrl-C meanwhile;
// false when the session broke.
bool WaitForReply(int fd)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {gInterruptPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            char byte = 0;
            while (read(gInterruptPipe[0], &byte, 1) == 1) {
            }
            if (!WriteAttachFrame(fd, AttachFrameType::CANCEL, "")) {
                return false;
            }
        }
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

// Runs one line and copies its output to standard output.
LineResult RunLine(int fd, const std::string& line)
{
    if (line.size() > kAttachMaxLineBytes) {
        std::fprintf(stderr, "kiv-cli: line longer than %zu bytes not sent\n", kAttachMaxLineBytes);
        return LineResult::FAILED;
    }
    if (!WriteAttachFrame(fd, AttachFrameType::LINE, line)) {
        return ClosedOrEnded(fd);
    }
    // Ctrl-C cancels this line only; at the prompt it keeps its usual effect.
    struct sigaction cancel {};
    struct sigaction previous {};
    cancel.sa_handler = OnInterrupt;
    sigemptyset(&cancel.sa_mask);
    sigaction(SIGINT, &cancel, &previous);
    LineResult result = LineResult::BROKEN;
    for (;;) {
        AttachFrameType type{};
        std::string payload;
        if (!WaitForReply(fd) || ReadAttachFrame(fd, type, payload) != AttachReadResult::OK) {
            Fail("the console closed the session");
            break;
        }
        if (type == AttachFrameType::BYE) {
            ReportEnd(payload);
            result = LineResult::ENDED;
            break;
        }
        int32_t lineResult = 0;
        if (type == AttachFrameType::END && DecodeAttachResult(payload, lineResult)) {
            result = lineResult == 0 ? LineResult::OK : LineResult::FAILED;
            break;
        }
        if (type == AttachFrameType::OUTPUT) {
            std::fwrite(payload.data(), 1, payload.size(), stdout);
            std::fflush(stdout);
        }
    }
    sigaction(SIGINT, &previous, nullptr);
    return result;
}

bool IsExit(const std::string& line)
{
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    if (first == std::string::npos) {
        return false;
    }
    const std::string word = line.substr(first, last - first + 1);
    return word == "exit" || word == "quit";
}

bool IsBlank(const std::string& line)
{
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Set by an input source that saw the session end while it waited for input.
LineResult gEndWhileWaiting = LineResult::OK;

// Whatever the console sent between lines: only a BYE or the end can come.
void SessionEndedWhileWaiting(int fd)
{
    AttachFrameType type{};
    std::string payload;
    if (ReadAttachFrame(fd, type, payload) == AttachReadResult::OK && type == AttachFrameType::BYE) {
        ReportEnd(payload);
        gEndWhileWaiting = LineResult::ENDED;
    } else {
        Fail("the console closed the session");
        gEndWhileWaiting = LineResult::BROKEN;
    }
}

// Runs lines until one ends the session; the exit status.
template <typename NextLine>
int RunLines(int fd, NextLine&& next)
{
    int status = kExitOk;
    std::string line;
    while (next(line)) {
        if (IsBlank(line)) {
            continue;
        }
        if (IsExit(line)) {
            break;
        }
        const LineResult result = RunLine(fd, line);
        if (result == LineResult::BROKEN) {
            return kExitFailure;
        }
        if (result == LineResult::ENDED) {
            return kExitEndedByConsole;
        }
        if (result == LineResult::FAILED) {
            status = kExitLineFailed;
        }
    }
    if (gEndWhileWaiting == LineResult::ENDED) {
        return kExitEndedByConsole;
    }
    return gEndWhileWaiting == LineResult::BROKEN ? kExitFailure : status;
}

enum class Waited { INPUT, ENDED, INTERRUPTED };

// Waits for standard input, the session's end (SessionEndedWhileWaiting then
// says why) or a Ctrl-C that OnInterrupt caught.
Waited WaitForInput(int fd)
{
    for (;;) {
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}, {gInterruptPipe[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Waited::INPUT;  // let the read report it
        }
        if (fds[2].revents != 0) {
            return Waited::INTERRUPTED;
        }
        if (fds[1].revents != 0) {
            return Waited::ENDED;  // between lines, only a BYE or the end can come
        }
        if (fds[0].revents != 0) {
            return Waited::INPUT;
        }
    }
}

// Lines of standard input that is not a terminal, read as they come, so that
// an end of the session while input waits is seen at once.
class InputLines {
public:
    explicit InputLines(int fd) : mFd(fd) {}

    bool Next(std::string& line)
    {
        for (;;) {
            const size_t end = mBuffer.find('\n');
            if (end != std::string::npos) {
                line = mBuffer.substr(0, end);
                mBuffer.erase(0, end + 1);
                return true;
            }
            if (mEof) {
                line = mBuffer;
                mBuffer.clear();
                return !line.empty();
            }
            if (WaitForInput(mFd) == Waited::ENDED) {
                SessionEndedWhileWaiting(mFd);
                return false;
            }
            char chunk[4096];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (got > 0) {
                mBuffer.append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                mEof = true;
            }
        }
    }

private:
    int mFd;
    std::string mBuffer;
    bool mEof = false;
};

// The session's socket, for readline's completion callback.
int gCompletionFd = -1;
// The reason of a BYE that came instead of the words.
std::string gByeAtCompletion;

// Readline's callback interface leaves no room for a context argument.
struct PromptState {
    bool done = false;
    bool haveLine = false;
    std::string line;
};
PromptState gPrompt;

void OnPromptLine(char* typed)
{
    gPrompt.haveLine = true;
    if (typed == nullptr) {
        std::fputs("\n", stdout);
        gPrompt.done = true;
        return;
    }
    gPrompt.line = typed;
    std::free(typed);
    if (!IsBlank(gPrompt.line)) {
        add_history(gPrompt.line.c_str());
    }
}

// The next line typed at the prompt; false at the end of input or once the
// session ended while the prompt waited.
bool NextPromptLine(int fd, std::string& line)
{
    gPrompt.haveLine = false;
    // Ctrl-C at the prompt ends kiv-cli as usual, once the terminal is restored.
    struct sigaction interrupt {};
    struct sigaction previous {};
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, &previous);
    rl_callback_handler_install("kiv> ", OnPromptLine);
    bool ended = false;
    while (!gPrompt.haveLine && gByeAtCompletion.empty()) {
        const Waited waited = WaitForInput(fd);
        if (waited == Waited::INTERRUPTED) {
            rl_callback_handler_remove();
            std::fputs("\n", stdout);
            signal(SIGINT, SIG_DFL);
            raise(SIGINT);
        }
        if (waited == Waited::ENDED) {
            ended = true;
            break;
        }
        rl_callback_read_char();
    }
    rl_callback_handler_remove();
    sigaction(SIGINT, &previous, nullptr);
    if (ended || !gByeAtCompletion.empty()) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        if (ended) {
            SessionEndedWhileWaiting(fd);
        } else {
            ReportEnd(gByeAtCompletion);
            gEndWhileWaiting = LineResult::ENDED;
        }
        return false;
    }
    if (gPrompt.done) {
        return false;
    }
    line = gPrompt.line;
    return true;
}

// Completion asks the console, which knows the words of its commands: the
// words that may follow the complete words of typed (with the session's own
// words at the start of a line); none when the console did not answer.
std::vector<std::string> AskCompletions(int fd, const std::string& typed)
{
    AttachFrameType type{};
    std::string payload;
    if (!WriteAttachFrame(fd, AttachFrameType::COMPLETE, typed) ||
        ReadAttachFrame(fd, type, payload) != AttachReadResult::OK) {
        return {};
    }
    if (type == AttachFrameType::BYE) {
        gByeAtCompletion = payload;
        return {};
    }
    if (type != AttachFrameType::WORDS) {
        return {};
    }
    std::vector<std::string> words = DecodeAttachWords(payload);
    if (IsBlank(typed)) {
        words.insert(words.end(), {"exit", "quit"});
    }
    return words;
}

char** Complete(const char* text, int start, int)
{
    const std::string typed(rl_line_buffer, static_cast<size_t>(start));
    return CompleteFromWords(text, AskCompletions(gCompletionFd, typed));
}

int RunPrompt(int fd)
{
    gCompletionFd = fd;
    rl_readline_name = "kiv-cli";
    rl_attempted_completion_function = Complete;
    rl_catch_signals = 0;
    const int status = RunLines(fd, [fd](std::string& line) { return NextPromptLine(fd, line); });
    // An interactive session reports only whether it could talk to the console.
    return status == kExitLineFailed ? kExitOk : status;
}

int Main(int argc, char** argv)
{
    std::string socketPath = KIV_DEFAULT_SOCKET;
    std::vector<std::string> lines;
    std::optional<std::string> completeAfter;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--version") {
            std::puts("kiv-cli " KIV_VERSION);
            return kExitOk;
        }
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg.rfind("--socket=", 0) == 0) {
            socketPath = arg.substr(9);
        } else if (arg == "--complete" && i + 1 < argc && lines.empty()) {
            completeAfter = argv[++i];
        } else if (arg.rfind("--", 0) == 0 && lines.empty()) {
            std::fprintf(stderr, "kiv-cli: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        } else {
            lines.push_back(arg);
        }
    }
    if (socketPath.empty()) {
        std::fprintf(stderr, "kiv-cli: --socket needs a path\n%s", kUsage);
        return kExitUsage;
    }
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    const int fd = Connect(socketPath);
    if (fd < 0) {
        return kExitFailure;
    }
    int status = kExitOk;
    if (completeAfter) {
        for (const std::string& word : AskCompletions(fd, *completeAfter)) {
            std::printf("%s\n", word.c_str());
        }
    } else if (!lines.empty()) {
        size_t next = 0;
        status = RunLines(fd, [&lines, &next](std::string& line) {
            if (next == lines.size()) {
                return false;
            }
            line = lines[next++];
            return true;
        });
    } else if (isatty(STDIN_FILENO) != 0) {
        status = RunPrompt(fd);
    } else {
        InputLines input(fd);
        status = RunLines(fd, [&input](std::string& line) { return input.Next(line); });
    }
    close(fd);
    return status;
}

}  // namespace
}  // namespace tarn::kiv

int main(int argc, char** argv)
{
    return tarn::kiv::Main(argc, argv);
}
