/*
 * Hands out strictly rising stamps from the wall clock in nanoseconds, shared by all threads
 * through one atomic last stamp. It also converts between stamps, recorded put times (whole
 * seconds when below 2^32), seconds and 20-digit text.
 */
#include "version_stamp.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace tarn::kiv::engine {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000ull;
constexpr uint64_t kSecondsLimit = 1ull << 32;
constexpr size_t kStampDigits = 20;

std::atomic<uint64_t> gLastStamp{0};

}  // namespace

uint64_t NextStamp()
{
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint64_t last = gLastStamp.load(std::memory_order_relaxed);
    uint64_t next = 0;
    do {
        // A clock that stalls or steps back still gives last + 1: with last 100 and now 90, next
        // is 101. A failed exchange reloads last, and next is worked out again.
        next = now > last ? now : last + 1;
    } while (!gLastStamp.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
}

void StampsAbove(uint64_t stamp)
{
    uint64_t last = gLastStamp.load(std::memory_order_relaxed);
    // Only raises the last stamp; a lower stamp leaves it as it is.
    while (last < stamp && !gLastStamp.compare_exchange_weak(last, stamp, std::memory_order_relaxed)) {
    }
}

uint64_t StampOfRecorded(uint64_t recorded)
{
    return recorded < kSecondsLimit ? recorded * kNanosPerSecond : recorded;
}

uint32_t SecondsOfStamp(uint64_t stamp)
{
    const uint64_t seconds = StampOfRecorded(stamp) / kNanosPerSecond;
    return seconds < kSecondsLimit ? static_cast<uint32_t>(seconds) : UINT32_MAX;
}

std::string StampText(uint64_t stamp)
{
    char text[kStampDigits + 1];
    std::snprintf(text, sizeof(text), "%020llu", static_cast<unsigned long long>(stamp));
    return std::string(text, kStampDigits);
}

uint64_t ParseStampText(std::string_view text)
{
    uint64_t stamp = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), stamp);
    // Only exactly 20 digits parse; a shorter, longer or partly non-digit text gives 0.
    return error == std::errc() && end == text.data() + text.size() && text.size() == kStampDigits ? stamp : 0;
}

}  // namespace tarn::kiv::engine
