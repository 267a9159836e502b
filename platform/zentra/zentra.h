#ifndef ZENTRA_H
#define ZENTRA_H

// Per-operation trace records: count, errors and latency percentiles of each
// named operation, recorded without a global lock while tracing is enabled.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::zentra {

// A readable table of every operation recorded since the last clear: count,
// errors, p50, p99, p99.9 and max latency in microseconds.
std::string GetTraceInfo();

// One operation's records, for machine readers: the figures of GetTraceInfo's
// table (since the last clear) and the totals since the process started.
struct TraceOpStats {
    std::string name;
    uint64_t count = 0;  // since the last clear
    uint64_t errors = 0;
    double p50Us = 0;  // latency percentiles at bucket resolution (12.5 %)
    double p99Us = 0;
    double p999Us = 0;
    double maxUs = 0;
    // Never reset by ClearTraceInfo, so that they only grow, as the counters
    // of a monitoring system must (a reset would read as a process restart).
    uint64_t totalCount = 0;
    uint64_t totalErrors = 0;
    double totalLatencySeconds = 0;  // the sum of every recorded latency
};

// Every operation with at least one record since the process started, in the
// order of registration.
std::vector<TraceOpStats> GetTraceStats();

// Starts the figures since the last clear afresh (the operations stay
// registered; the totals keep counting).
void ClearTraceInfo();

// Starts (true) or stops (false) recording. Initially stopped.
void ZentraSetEnable(bool enable);
bool ZentraIsEnabled();

using TraceOpId = uint32_t;
constexpr TraceOpId kInvalidTraceOp = UINT32_MAX;

// The id of the operation called name, registered on first use (at most 256
// operations; kInvalidTraceOp beyond). Takes a lock: call it once per
// operation and keep the id.
TraceOpId ZentraRegisterOp(const std::string& name);

// Records one call of op that took latencyNs; failed counts it as an error.
void ZentraRecord(TraceOpId op, uint64_t latencyNs, bool failed);

// Times a scope and records it as op when tracing was enabled at its start.
class ZentraScope {
public:
    explicit ZentraScope(TraceOpId op) : mOp(op), mActive(ZentraIsEnabled())
    {
        if (mActive) {
            mStart = std::chrono::steady_clock::now();
        }
    }
    ~ZentraScope()
    {
        if (mActive) {
            const auto elapsed = std::chrono::steady_clock::now() - mStart;
            ZentraRecord(mOp, static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count()), mFailed);
        }
    }
    ZentraScope(const ZentraScope&) = delete;
    ZentraScope& operator=(const ZentraScope&) = delete;

    // Marks the call as failed when result is not 0; returns result.
    int Result(int result)
    {
        mFailed = result != 0;
        return result;
    }

private:
    TraceOpId mOp;
    bool mActive;
    bool mFailed = false;
    std::chrono::steady_clock::time_point mStart;
};

}  // namespace tarn::zentra

#endif
