/*
 * Shows a running-time line on standard error, redrawn once a second while a console line runs,
 * with a percentage and a remaining-time estimate once progress is reported. Begin starts a
 * drawing thread, SetProgress updates the counts it reads, and End stops and joins it; mLock
 * guards every shared field.
 */
#include "elapsed_indicator.h"

#include <unistd.h>

#include <cstdio>

namespace tarn::kiv {

ElapsedIndicator::~ElapsedIndicator()
{
    End();
}

void ElapsedIndicator::Begin()
{
    // Any previous run is ended first, so at most one drawing thread exists. Without a terminal on
    // standard error, no thread starts.
    End();
    if (isatty(STDERR_FILENO) == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mLock);
    mRunning = true;
    mDone = 0;
    mTotal = 0;
    mThread = std::thread(&ElapsedIndicator::Run, this, std::chrono::steady_clock::now());
}

void ElapsedIndicator::End()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mRunning = false;
        EraseLocked();
    }
    // The notify comes after the lock is released. The thread wakes, sees mRunning false and
    // returns, so the join does not wait out the rest of the second.
    mChanged.notify_all();
    if (mThread.joinable()) {
        mThread.join();
    }
}

void ElapsedIndicator::SetProgress(uint64_t done, uint64_t total)
{
    std::lock_guard<std::mutex> guard(mLock);
    mDone = done;
    mTotal = total;
}

void ElapsedIndicator::Erase()
{
    std::lock_guard<std::mutex> guard(mLock);
    EraseLocked();
}

void ElapsedIndicator::EraseLocked()
{
    if (mShown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        mShown = false;
    }
}

void ElapsedIndicator::Run(std::chrono::steady_clock::time_point start)
{
    std::unique_lock<std::mutex> lock(mLock);
    auto next = start + std::chrono::seconds(1);
    // wait_until returns true only once mRunning is false; a timeout redraws the line instead.
    // next advances from start in whole seconds, so the ticks do not drift.
    while (!mChanged.wait_until(lock, next, [this] { return !mRunning; })) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        const long long elapsed = seconds.count();
        if (mTotal > 0 && mDone > 0 && mDone <= mTotal) {
            const double share = static_cast<double>(mDone) / static_cast<double>(mTotal);
            // The remaining time extrapolates the rate so far: 30 s with 25 of 100 done gives a
            // share of 0.25, and 30 × 0.75 / 0.25 = 90 s left.
            const auto left = static_cast<long long>(static_cast<double>(elapsed) * (1.0 - share) / share);
            std::fprintf(stderr, "\r\033[K[running %llds, %.0f%%, about %llds left]", elapsed, share * 100.0, left);
        } else {
            std::fprintf(stderr, "\r\033[K[running %llds]", elapsed);
        }
        std::fflush(stderr);
        mShown = true;
        next += std::chrono::seconds(1);
    }
}

}  // namespace tarn::kiv
