// kiv-cli: runs console lines in a running kiv-console through its attach
// socket and prints their output.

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
#include <string>
#include <vector>

#include "kiv_attach_protocol.h"

namespace tarn::kiv {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "Usage: kiv-cli --socket PATH [LINE]...\n"
    "Runs each LINE (for example \"sdk list\") in the kiv-console that serves PATH\n"
    "and prints its output. Without LINE, reads lines from a prompt, or one per\n"
    "input line when standard input is not a terminal; \"exit\" ends the session.\n";

int Fail(const std::string& message)
{
    std::fprintf(stderr, "kiv-cli: %s\n", message.c_str());
    return kExitFailure;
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
             (error == ENOENT || error == ECONNREFUSED ? " (is kiv-console running with --socket " + path + "?)"
                                                       : ""));
        if (fd >= 0) {
            close(fd);
        }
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

// Runs one line and copies its output to standard output; false when the
// session broke.
bool RunLine(int fd, const std::string& line)
{
    if (line.size() > kAttachMaxLineBytes) {
        std::fprintf(stderr, "kiv-cli: line longer than %zu bytes not sent\n", kAttachMaxLineBytes);
        return true;
    }
    if (!WriteAttachFrame(fd, AttachFrameType::LINE, line)) {
        Fail("the console closed the session");
        return false;
    }
    for (;;) {
        AttachFrameType type{};
        std::string payload;
        if (ReadAttachFrame(fd, type, payload) != AttachReadResult::OK) {
            Fail("the console closed the session");
            return false;
        }
        if (type == AttachFrameType::END) {
            return true;
        }
        if (type == AttachFrameType::OUTPUT) {
            std::fwrite(payload.data(), 1, payload.size(), stdout);
            std::fflush(stdout);
        }
    }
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

int RunPrompt(int fd)
{
    for (;;) {
        char* typed = readline("kiv> ");
        if (typed == nullptr) {
            std::fputs("\n", stdout);
            return kExitOk;
        }
        const std::string line(typed);
        std::free(typed);
        if (IsBlank(line)) {
            continue;
        }
        add_history(line.c_str());
        if (IsExit(line)) {
            return kExitOk;
        }
        if (!RunLine(fd, line)) {
            return kExitFailure;
        }
    }
}

int RunInput(int fd)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (IsBlank(line)) {
            continue;
        }
        if (IsExit(line)) {
            return kExitOk;
        }
        if (!RunLine(fd, line)) {
            return kExitFailure;
        }
    }
    return kExitOk;
}

int Main(int argc, char** argv)
{
    std::string socketPath;
    std::vector<std::string> lines;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg.rfind("--socket=", 0) == 0) {
            socketPath = arg.substr(9);
        } else if (arg.rfind("--", 0) == 0 && lines.empty()) {
            std::fprintf(stderr, "kiv-cli: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        } else {
            lines.push_back(arg);
        }
    }
    if (socketPath.empty()) {
        std::fprintf(stderr, "kiv-cli: --socket PATH is required\n%s", kUsage);
        return kExitUsage;
    }
    signal(SIGPIPE, SIG_IGN);
    const int fd = Connect(socketPath);
    if (fd < 0) {
        return kExitFailure;
    }
    int status = kExitOk;
    if (!lines.empty()) {
        for (const std::string& line : lines) {
            if (IsExit(line)) {
                break;
            }
            if (!RunLine(fd, line)) {
                status = kExitFailure;
                break;
            }
        }
    } else {
        status = isatty(STDIN_FILENO) != 0 ? RunPrompt(fd) : RunInput(fd);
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
