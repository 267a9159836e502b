#ifndef KIV_BACKLOG_DRIVER_PROCESS_H
#define KIV_BACKLOG_DRIVER_PROCESS_H

// The backlog driver (backlog_driver.cpp) as a child process that a test
// talks to and kills: another node, or this node before its crash.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace tarn::kiv::test {

class BacklogDriver {
public:
    // Starts the driver on dataDir and disk with count objects; mode: none,
    // "commands" or "remote" (backlog_driver.cpp).
    BacklogDriver(const std::string& dataDir, const std::string& disk, int count, const char* mode = nullptr)
    {
        int toDriver[2];
        int fromDriver[2];
        if (pipe(toDriver) != 0 || pipe(fromDriver) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toDriver[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromDriver[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, toDriver[1]);
        posix_spawn_file_actions_addclose(&actions, fromDriver[0]);
        const std::string countText = std::to_string(count);
        char* argv[] = {const_cast<char*>(KIV_BACKLOG_DRIVER),
                        const_cast<char*>(dataDir.c_str()),
                        const_cast<char*>(disk.c_str()),
                        const_cast<char*>(countText.c_str()),
                        const_cast<char*>(mode),
                        nullptr};
        if (posix_spawn(&mPid, KIV_BACKLOG_DRIVER, &actions, nullptr, argv, environ) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(toDriver[0]);
        close(fromDriver[1]);
        mTo = toDriver[1];
        mFrom = fdopen(fromDriver[0], "r");
    }
    ~BacklogDriver()
    {
        Kill();
        if (mFrom != nullptr) {
            std::fclose(mFrom);
        }
        if (mTo >= 0) {
            close(mTo);
        }
    }
    BacklogDriver(const BacklogDriver&) = delete;
    BacklogDriver& operator=(const BacklogDriver&) = delete;

    // Reads the driver's output (the engine's log shares it) until the line
    // wanted; false when the driver ended first.
    bool WaitFor(const std::string& wanted)
    {
        char line[512] = {};
        while (mFrom != nullptr && std::fgets(line, sizeof(line), mFrom) != nullptr) {
            if (wanted + "\n" == line) {
                return true;
            }
        }
        return false;
    }
    bool Send(const std::string& command)
    {
        const std::string line = command + "\n";
        return mTo >= 0 && write(mTo, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // SIGKILL, and the exit status (also of a driver that ended by itself).
    int Kill()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &mStatus, 0);
            mPid = -1;
        }
        return mStatus;
    }

private:
    pid_t mPid = -1;
    int mTo = -1;
    FILE* mFrom = nullptr;
    int mStatus = 0;
};

}  // namespace tarn::kiv::test

#endif
