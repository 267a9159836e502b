/*
 * Finds programs along PATH plus the system binary folders and runs them with fork and execv. One
 * pipe feeds the child's standard input; another carries both its standard output and error. The
 * parent writes the input and reads the combined output in one poll loop until the output reaches
 * end of file. It then reaps the child and turns its wait status into a return code.
 */
#include "kiv_run_command.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn::kiv::test {
namespace {

// PATH first; the system folders after it because administration tools
// (losetup, sfdisk, mkfs.ext4) live there and a test runner's PATH may lack them.
std::string FindProgram(const std::string& program)
{
    // A name containing a slash is taken as a path and only checked for execute permission, never
    // searched.
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0 ? program : "";
    }
    const char* env = std::getenv("PATH");
    std::string dirs = std::string(env != nullptr ? env : "") +
                       ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // Splits on ':' and skips empty entries: PATH "/a::/b" tries /a, then /b, then each system
    // folder in order. The <= condition lets the last entry, which has no trailing colon, be read.
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + program;
            struct stat st {};
            // Only a regular file matches, so an executable directory on the search path is passed
            // over.
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return "";
}

}  // namespace

bool HaveProgram(const std::string& program)
{
    return !FindProgram(program).empty();
}

int RunCommand(const std::vector<std::string>& argv, const std::string& input, std::string* output)
{
    if (argv.empty()) {
        return -1;
    }
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) {
        if (output != nullptr) {
            *output = argv[0] + ": not found";
        }
        return -1;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int inPipe[2];
    int outPipe[2];
    // O_CLOEXEC closes the unused pipe ends in the child at exec, after dup2 has put copies
    // without the flag on descriptors 0, 1 and 2.
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
            close(fd);
        }
        return -1;
    }
    if (pid == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(outPipe[1], STDERR_FILENO);
        execv(program.c_str(), args.data());
        // Reached only when execv failed, so the caller sees status 127.
        _exit(127);
    }
    close(inPipe[0]);
    // The parent drops the child's ends, so reading outPipe sees end of file once the child and
    // anything it spawned close their output.
    close(outPipe[1]);

    // Feed the input and drain the output together so that neither side
    // blocks on a full pipe.
    // A child that exits without reading its input must not kill the test
    // process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = inPipe[1];
    // With no input, standard input is closed at once, so the child reads end of file instead of
    // waiting.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    std::string collected;
    bool outOpen = true;
    while (outOpen) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        // Once the input end is closed, only the first entry is passed, and poll watches the
        // output alone.
        if (poll(fds, inFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
            // A failed write, such as EPIPE when the child stopped reading, closes the input end
            // and drops the rest of the input.
            if (n < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = read(outPipe[0], buffer, sizeof(buffer));
            if (n > 0) {
                collected.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                outOpen = false;
            }
        }
    }
    if (inFd >= 0) {
        close(inFd);
    }
    close(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (output != nullptr) {
        *output = collected;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child killed by SIGKILL (9) returns 137; any other outcome gives -1.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace tarn::kiv::test
