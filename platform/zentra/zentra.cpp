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

constexpr size_t kMaxOps = 256;
// Recording threads spread over this many stripes, so that threads rarely
// share a cache line of counters.
constexpr size_t kStripes = 16;

struct alignas(64) Stripe {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> maxNs{0};
    std::array<std::atomic<uint64_t>, LatencyHistogram::kBuckets> buckets{};
};

struct OpRecord {
    explicit OpRecord(std::string opName) : name(std::move(opName)) {}
    const std::string name;
    std::array<Stripe, kStripes> stripes;
};

struct Registry {
    std::mutex lock;  // registration and listing only
    std::array<std::atomic<OpRecord*>, kMaxOps> ops{};
    std::atomic<uint32_t> count{0};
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
    thread_local const size_t stripe = gNextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
}

struct OpSummary {
    uint64_t count = 0;
    uint64_t errors = 0;
    uint64_t maxNs = 0;
    LatencyHistogram histogram;
};

OpSummary Summarise(const OpRecord& op)
{
    OpSummary summary;
    for (const Stripe& stripe : op.stripes) {
        summary.count += stripe.count.load(std::memory_order_relaxed);
        summary.errors += stripe.errors.load(std::memory_order_relaxed);
        summary.maxNs = std::max(summary.maxNs, stripe.maxNs.load(std::memory_order_relaxed));
        for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
            summary.histogram.Add(i, stripe.buckets[i].load(std::memory_order_relaxed));
        }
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
    return Micros(std::min(summary.histogram.Percentile(fraction), summary.maxNs));
}

}  // namespace

void ZentraSetEnable(bool enable)
{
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
        if (registry.ops[i].load(std::memory_order_relaxed)->name == name) {
            return i;
        }
    }
    if (count == kMaxOps) {
        return kInvalidTraceOp;
    }
    registry.owned.push_back(std::make_unique<OpRecord>(name));
    registry.ops[count].store(registry.owned.back().get(), std::memory_order_release);
    registry.count.store(count + 1, std::memory_order_release);
    return count;
}

void ZentraRecord(TraceOpId op, uint64_t latencyNs, bool failed)
{
    if (op >= kMaxOps || !ZentraIsEnabled()) {
        return;
    }
    OpRecord* record = GetRegistry().ops[op].load(std::memory_order_acquire);
    if (record == nullptr) {
        return;
    }
    Stripe& stripe = record->stripes[ThreadStripe()];
    stripe.count.fetch_add(1, std::memory_order_relaxed);
    if (failed) {
        stripe.errors.fetch_add(1, std::memory_order_relaxed);
    }
    stripe.buckets[LatencyHistogram::BucketOf(latencyNs)].fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = stripe.maxNs.load(std::memory_order_relaxed);
    while (latencyNs > seen && !stripe.maxNs.compare_exchange_weak(seen, latencyNs, std::memory_order_relaxed)) {
    }
}

void ClearTraceInfo()
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const auto& op : registry.owned) {
        for (Stripe& stripe : op->stripes) {
            stripe.count.store(0, std::memory_order_relaxed);
            stripe.errors.store(0, std::memory_order_relaxed);
            stripe.maxNs.store(0, std::memory_order_relaxed);
            for (auto& bucket : stripe.buckets) {
                bucket.store(0, std::memory_order_relaxed);
            }
        }
    }
}

std::vector<TraceOpStats> GetTraceStats()
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::vector<TraceOpStats> stats;
    for (const auto& op : registry.owned) {
        const OpSummary summary = Summarise(*op);
        if (summary.count == 0) {
            continue;
        }
        stats.push_back({op->name, summary.count, summary.errors, PercentileMicros(summary, 0.5),
                         PercentileMicros(summary, 0.99), PercentileMicros(summary, 0.999), Micros(summary.maxNs)});
    }
    return stats;
}

std::string GetTraceInfo()
{
    std::string text;
    char line[256];
    std::snprintf(line, sizeof(line), "%-28s %12s %10s %12s %12s %12s %12s\n", "operation", "count", "errors",
                  "p50(us)", "p99(us)", "p99.9(us)", "max(us)");
    text += line;
    for (const TraceOpStats& op : GetTraceStats()) {
        std::snprintf(line, sizeof(line), "%-28s %12" PRIu64 " %10" PRIu64 " %12.2f %12.2f %12.2f %12.2f\n",
                      op.name.c_str(), op.count, op.errors, op.p50Us, op.p99Us, op.p999Us, op.maxUs);
        text += line;
    }
    return text;
}

}  // namespace tarn::zentra
