#ifndef SDK_RUN_LATENCY_H
#define SDK_RUN_LATENCY_H

// The latencies of one benchmark run's operations: percentiles at the trace
// library's bucket resolution (at most 12.5 % wide, never above the largest
// value) and the exact maximum. Each worker fills its own and the handler
// adds them up once the workers are joined.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "sdk_json_results.h"
#include "zentra_histogram.h"

namespace tarn::kiv::diagnose {

class RunLatency {
public:
    void Add(std::chrono::steady_clock::duration elapsed)
    {
        const auto ns = static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count());
        mHistogram.Add(zentra::LatencyHistogram::BucketOf(ns), 1);
        mMaxNs = std::max(mMaxNs, ns);
    }
    void Add(const RunLatency& other)
    {
        mHistogram.Add(other.mHistogram);
        mMaxNs = std::max(mMaxNs, other.mMaxNs);
    }

    // "latency_p50_us", "latency_p99_us", "latency_p99.9_us" and
    // "latency_max_us" (all 0 without operations).
    JsonObject Fields() const
    {
        return {{"latency_p50_us", Micros(Percentile(0.5))},
                {"latency_p99_us", Micros(Percentile(0.99))},
                {"latency_p99.9_us", Micros(Percentile(0.999))},
                {"latency_max_us", Micros(mMaxNs)}};
    }

private:
    uint64_t Percentile(double fraction) const { return std::min(mHistogram.Percentile(fraction), mMaxNs); }
    static double Micros(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

    zentra::LatencyHistogram mHistogram;
    uint64_t mMaxNs = 0;
};

}  // namespace tarn::kiv::diagnose

#endif
