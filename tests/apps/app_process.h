#ifndef KIV_TEST_APP_PROCESS_H
#define KIV_TEST_APP_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn::kiv::test {

struct ProcessResult {
    int status = -1;  // exit status; 128 + signal when killed; -1 when not started
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path, no shell) with input on its standard input until
// it ends, keeping standard output and error apart. A process still running
// after hangGuardSec is killed, so that a hanging program fails its test
// instead of blocking the suite.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         unsigned hangGuardSec = 300);

// A program left running in the background: standard input is a pipe that
// stays open until CloseInput(), standard output and error go to files.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool Started() const { return mPid > 0; }
    pid_t Pid() const { return mPid; }
    // True while the process runs.
    bool Running();
    // Writes text to the process's standard input; false when it is closed.
    bool Write(const std::string& text);
    void CloseInput();
    // Sends signal without waiting.
    void Signal(int signal);
    // Sends signal and waits for the end; the exit status as RunProcess gives it.
    int Stop(int signal);

private:
    pid_t mPid = -1;
    int mInput = -1;
    int mStatus = -1;
};

// Waits until the file at path holds text, or the process ends (or two
// minutes pass); false in the second case.
bool WaitForText(BackgroundProcess& process, const std::string& path, const std::string& text);

}  // namespace tarn::kiv::test

#endif
