#include "elapsed_indicator.h"

#include <cstdio>

namespace tarn::kiv {

ElapsedIndicator::~ElapsedIndicator()
{
    End();
}

void ElapsedIndicator::Begin()
{
    End();
    std::lock_guard<std::mutex> guard(mLock);
    mRunning = true;
    mThread = std::thread(&ElapsedIndicator::Run, this, std::chrono::steady_clock::now());
}

void ElapsedIndicator::End()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mRunning = false;
        EraseLocked();
    }
    mChanged.notify_all();
    if (mThread.joinable()) {
        mThread.join();
    }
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
    while (!mChanged.wait_until(lock, next, [this] { return !mRunning; })) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        std::fprintf(stderr, "\r\033[K[running %llds]", static_cast<long long>(seconds.count()));
        std::fflush(stderr);
        mShown = true;
        next += std::chrono::seconds(1);
    }
}

}  // namespace tarn::kiv
