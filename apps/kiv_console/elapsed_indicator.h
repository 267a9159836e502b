#ifndef KIV_ELAPSED_INDICATOR_H
#define KIV_ELAPSED_INDICATOR_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarn::kiv {

// Shows "[running Ns]" on the terminal's standard error while a command runs
// for longer than a second, and removes it when the command ends. Output of
// the command erases it first (Erase) so that the two never mix on a line.
class ElapsedIndicator {
public:
    ElapsedIndicator() = default;
    ~ElapsedIndicator();
    ElapsedIndicator(const ElapsedIndicator&) = delete;
    ElapsedIndicator& operator=(const ElapsedIndicator&) = delete;

    void Begin();
    void End();
    void Erase();

private:
    void Run(std::chrono::steady_clock::time_point start);
    void EraseLocked();

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mRunning = false;
    bool mShown = false;
    std::thread mThread;
};

}  // namespace tarn::kiv

#endif
