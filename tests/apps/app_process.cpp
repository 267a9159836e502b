/*
 * Runs child programs for the app tests without a shell. RunProcess connects the child's standard
 * input, output and error to pipes and polls all three in one loop. It feeds the input without
 * blocking and collects output until both output pipes end, killing the child once the hang guard
 * passes, then reaps it. BackgroundProcess leaves the child running, with its input on a pipe and
 * its output in files. Running, Stop and the destructor reap the child and keep its status in
 * mStatus, which stays -1 until then.
 */
#include "app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kiv_temp_dir.h"

namespace tarn::kiv::test {

namespace {
int StatusOf(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    // Uses 128 plus the signal number for a killed child, so SIGKILL (9) gives 137; any other raw
    // status maps to -1.
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

[[noreturn]] void Exec(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit runs no atexit handlers or stdio flushes inherited from the parent; 127 marks a
    // program that could not be executed.
    _exit(127);
}
}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input, unsigned hangGuardSec)
{
    ProcessResult result;
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these ends out of the executed program; dup2 clears the flag on the copies
    // at 0, 1 and 2, so only those survive execv.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        Exec(argv);
    }
    // The parent closes the child's ends, so end of file shows on out and err once the child
    // exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Non-blocking, so a long input is written as far as the pipe has room instead of stalling
    // while the child waits to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hangGuardSec);
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        // A negative fd makes poll ignore that slot. The one-second timeout wakes the loop to
        // check the deadline even when the child is silent.
        pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, 3, 1000) < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Only kills; the loop goes on until the pipes report end of file, resending SIGKILL
            // on each pass meanwhile.
            kill(pid, SIGKILL);
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
                if (got > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
                } else {
                    (i == 0 ? outOpen : errOpen) = false;
                }
            }
        }
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t put = write(inFd, input.data() + written, input.size() - written);
            if (put > 0) {
                written += static_cast<size_t>(put);
            }
            // A write error ends the feeding, and the rest of the input is dropped.
            if (put < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) {
        close(inFd);
    }
    close(out[0]);
    close(err[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = StatusOf(raw);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& outFile,
                                     const std::string& errFile)
{
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    mPid = fork();
    if (mPid == 0) {
        // Opened in the child after fork, so the parent holds no descriptors for these files;
        // O_TRUNC starts each run empty.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        Exec(argv);
    }
    close(in[0]);
    mInput = in[1];
}

BackgroundProcess::~BackgroundProcess()
{
    // A child not yet reaped is killed and waited for, so none outlives the object.
    if (mPid > 0 && mStatus < 0) {
        Stop(SIGKILL);
    }
    CloseInput();
}

bool BackgroundProcess::Write(const std::string& text)
{
    size_t written = 0;
    while (mInput >= 0 && written < text.size()) {
        const ssize_t n = write(mInput, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return mInput >= 0;
}

void BackgroundProcess::Signal(int signal)
{
    // mStatus >= 0 means the child was already reaped and its pid may belong to another process,
    // so no signal is sent.
    if (mPid > 0 && mStatus < 0) {
        kill(mPid, signal);
    }
}

bool BackgroundProcess::Running()
{
    if (mPid <= 0 || mStatus >= 0) {
        return false;
    }
    int raw = 0;
    // WNOHANG checks without blocking. The status is kept once the child is reaped, since a second
    // waitpid could not return it.
    if (waitpid(mPid, &raw, WNOHANG) == mPid) {
        mStatus = StatusOf(raw);
        return false;
    }
    return true;
}

void BackgroundProcess::CloseInput()
{
    if (mInput >= 0) {
        close(mInput);
        mInput = -1;
    }
}

int BackgroundProcess::Stop(int signal)
{
    // Running reaps a child that has already ended, so Stop then only returns the kept status.
    // Signal 0 sends nothing and just waits.
    if (Running()) {
        kill(mPid, signal);
        int raw = 0;
        waitpid(mPid, &raw, 0);
        mStatus = StatusOf(raw);
    }
    return mStatus;
}

bool WaitForText(BackgroundProcess& process, const std::string& path, const std::string& text)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Rereads the whole file every 20 ms; text that is found wins even after the process ended,
    // because it is checked before Running.
    while (TempDir::ReadFile(path).find(text) == std::string::npos) {
        if (!process.Running() || std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tarn::kiv::test
