#ifndef KIV_ELAPSED_INDICATOR_H
#define KIV_ELAPSED_INDICATOR_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tarn::kiv {

// Shows "[running Ns]" on standard error while a command runs for longer than
// a second, with the share done and the time left once the command reports
// progress, and removes it when the command ends. Output of the command
// erases it first (Erase) so that the two never mix on a line. Shows nothing
// when standard error is not a terminal: no escape codes reach a file.
class ElapsedIndicator {
public:
    ElapsedIndicator() = default;
    ~ElapsedIndicator();
    ElapsedIndicator(const ElapsedIndicator&) = delete;
    ElapsedIndicator& operator=(const ElapsedIndicator&) = delete;

    void Begin();
    void End();
    void Erase();
    // The running command has done `done` of `total` units.
    void SetProgress(uint64_t done, uint64_t total);

private:
    void Run(std::chrono::steady_clock::time_point start);
    void EraseLocked();

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mRunning = false;
    bool mShown = false;
    uint64_t mDone = 0;
    uint64_t mTotal = 0;
    std::thread mThread;
};

}  // namespace tarn::kiv

#endif
