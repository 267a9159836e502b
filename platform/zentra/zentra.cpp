/*
 * Counts calls, errors and latencies of named operations and reports them as a stats list and as a
 * text table. ZentraRegisterOp appends an OpRecord under the registry lock and publishes its
 * pointer with a release store. ZentraRecord reads that pointer with acquire and adds to the
 * calling thread's stripe with relaxed atomics, without the lock. GetTraceStats and ClearTraceInfo
 * take the lock and sum every stripe. They compare the sums with a baseline taken at the last
 * clear, so the count, error, latency-sum and bucket counters never decrease.
 */
#include "zentra.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "zentra_histogram.h"

namespace tarn::zentra {
namespace {

// ZentraRegisterOp returns kInvalidTraceOp once this many operations exist.
constexpr size_t kMaxOps = 256;
// Recording threads spread over this many stripes, so that threads rarely
// share a cache line of counters.
constexpr size_t kStripes = 16;

struct alignas(64) Stripe {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> sumNs{0};
    std::atomic<uint64_t> maxNs{0};  // since the last clear
    std::array<std::atomic<uint64_t>, LatencyHistogram::kBuckets> buckets{};
};

// What the stripes held at the last clear: the figures since then are the
// stripes' less these, so the stripes themselves only ever grow.
struct ClearBaseline {
    uint64_t count = 0;
    uint64_t errors = 0;
    std::array<uint64_t, LatencyHistogram::kBuckets> buckets{};
};

struct OpRecord {
    explicit OpRecord(std::string opName) : name(std::move(opName)) {}
    const std::string name;
    std::array<Stripe, kStripes> stripes;
    ClearBaseline baseline;  // guarded by the registry's lock
};

struct Registry {
    std::mutex lock;  // registration and listing only
    // Slots stay null until registered, which ZentraRecord checks for.
    std::array<std::atomic<OpRecord*>, kMaxOps> ops{};
    std::atomic<uint32_t> count{0};
    // Holds each record for the process lifetime; pointers in ops stay valid when the vector
    // grows, because only the unique_ptrs move.
    std::vector<std::unique_ptr<OpRecord>> owned;
};

Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

std::atomic<bool> gEnabled{false};
std::atomic<uint32_t> gNextStripe{0};

size_t ThreadStripe()
{
    // Each thread takes a stripe once, round-robin: the 17th thread to record gets 16 % 16 = 0 and
    // shares stripe 0 with the first.
    thread_local const size_t stripe = gNextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
}

// The stripes of one operation added up, since the process started.
struct OpTotals : ClearBaseline {
    uint64_t sumNs = 0;
    uint64_t maxNs = 0;  // since the last clear
};

OpTotals AddStripes(const OpRecord& op)
{
    OpTotals totals;
    for (const Stripe& stripe : op.stripes) {
        totals.count += stripe.count.load(std::memory_order_relaxed);
        totals.errors += stripe.errors.load(std::memory_order_relaxed);
        totals.sumNs += stripe.sumNs.load(std::memory_order_relaxed);
        // Each stripe's maximum is zeroed at a clear, so this is the maximum since the last clear.
        totals.maxNs = std::max(totals.maxNs, stripe.maxNs.load(std::memory_order_relaxed));
        for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
            totals.buckets[i] += stripe.buckets[i].load(std::memory_order_relaxed);
        }
    }
    return totals;
}

// The records since the last clear.
struct OpSummary {
    uint64_t count = 0;
    uint64_t errors = 0;
    uint64_t maxNs = 0;
    LatencyHistogram histogram;
};

OpSummary SinceClear(const OpTotals& totals, const ClearBaseline& baseline)
{
    OpSummary summary;
    // Every summed counter only grows and the baseline was summed earlier, so this cannot
    // underflow: a baseline of 40 and a sum of 55 give 15 since the clear.
    summary.count = totals.count - baseline.count;
    summary.errors = totals.errors - baseline.errors;
    summary.maxNs = totals.maxNs;
    for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
        summary.histogram.Add(i, totals.buckets[i] - baseline.buckets[i]);
    }
    return summary;
}

double Micros(uint64_t ns)
{
    return static_cast<double>(ns) / 1000.0;
}

// A percentile at bucket resolution, never above the largest value seen.
double PercentileMicros(const OpSummary& summary, double fraction)
{
    // Percentile returns a bucket's middle, which can exceed every real value: a single 96 ns
    // record lands in the bucket 96..103, whose middle is 100, so the min gives 0.096 us.
    return Micros(std::min(summary.histogram.Percentile(fraction), summary.maxNs));
}

}  // namespace

void ZentraSetEnable(bool enable)
{
    // Relaxed: no other data is published with the flag, so other threads may notice the change a
    // little late.
    gEnabled.store(enable, std::memory_order_relaxed);
}

bool ZentraIsEnabled()
{
    return gEnabled.load(std::memory_order_relaxed);
}

TraceOpId ZentraRegisterOp(const std::string& name)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const uint32_t count = registry.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        // A name already registered gets its old id back, so registering twice is harmless.
        if (registry.ops[i].load(std::memory_order_relaxed)->name == name) {
            return i;
        }
    }
    if (count == kMaxOps) {
        return kInvalidTraceOp;
    }
    registry.owned.push_back(std::make_unique<OpRecord>(name));
    // Release pairs with ZentraRecord's acquire load, so a recorder that sees the pointer also
    // sees the constructed record.
    registry.ops[count].store(registry.owned.back().get(), std::memory_order_release);
    registry.count.store(count + 1, std::memory_order_release);
    return count;
}

void ZentraRecord(TraceOpId op, uint64_t latencyNs, bool failed)
{
    // This bound also rejects kInvalidTraceOp.
    if (op >= kMaxOps || !ZentraIsEnabled()) {
        return;
    }
    OpRecord* record = GetRegistry().ops[op].load(std::memory_order_acquire);
    // An id below kMaxOps that is not registered yet finds a null slot.
    if (record == nullptr) {
        return;
    }
    Stripe& stripe = record->stripes[ThreadStripe()];
    stripe.count.fetch_add(1, std::memory_order_relaxed);
    stripe.sumNs.fetch_add(latencyNs, std::memory_order_relaxed);
    if (failed) {
        stripe.errors.fetch_add(1, std::memory_order_relaxed);
    }
    // The counters are updated one by one, so a concurrent sum may see this call counted but not
    // yet in its bucket.
    stripe.buckets[LatencyHistogram::BucketOf(latencyNs)].fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = stripe.maxNs.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads seen; the loop ends once our value is stored or
    // another thread stored a larger one.
    while (latencyNs > seen && !stripe.maxNs.compare_exchange_weak(seen, latencyNs, std::memory_order_relaxed)) {
    }
}

void ClearTraceInfo()
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const auto& op : registry.owned) {
        // The maximum goes first: a call recorded meanwhile may then raise
        // it again, but none recorded before the baseline is kept in it.
        for (Stripe& stripe : op->stripes) {
            stripe.maxNs.store(0, std::memory_order_relaxed);
        }
        // Assigning the totals to the ClearBaseline keeps only count, errors and buckets, so the
        // latency sum is never cleared.
        op->baseline = AddStripes(*op);
    }
}

std::vector<TraceOpStats> GetTraceStats()
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::vector<TraceOpStats> stats;
    for (const auto& op : registry.owned) {
        const OpTotals totals = AddStripes(*op);
        // An operation recorded only before the last clear stays in the list with count 0;
        // GetTraceInfo drops such rows.
        if (totals.count == 0) {
            continue;
        }
        const OpSummary summary = SinceClear(totals, op->baseline);
        // Aggregate initialisation: the values must follow the order of TraceOpStats' fields.
        stats.push_back({op->name, summary.count, summary.errors, PercentileMicros(summary, 0.5),
                         PercentileMicros(summary, 0.99), PercentileMicros(summary, 0.999), Micros(summary.maxNs),
                         totals.count, totals.errors, static_cast<double>(totals.sumNs) / 1e9});
    }
    return stats;
}

std::string GetTraceInfo()
{
    std::string text;
    char line[256];
    // The column widths match the row format below, so headings line up with the values.
    std::snprintf(line, sizeof(line), "%-28s %12s %10s %12s %12s %12s %12s\n", "operation", "count", "errors",
                  "p50(us)", "p99(us)", "p99.9(us)", "max(us)");
    text += line;
    for (const TraceOpStats& op : GetTraceStats()) {
        if (op.count == 0) {
            continue;  // nothing since the last clear
        }
        std::snprintf(line, sizeof(line), "%-28s %12" PRIu64 " %10" PRIu64 " %12.2f %12.2f %12.2f %12.2f\n",
                      op.name.c_str(), op.count, op.errors, op.p50Us, op.p99Us, op.p999Us, op.maxUs);
        text += line;
    }
    return text;
}

}  // namespace tarn::zentra
