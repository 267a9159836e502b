/*
 * Counts where read queries were served, in 16 cache-line-aligned stripes of relaxed atomics. Each
 * thread keeps to one stripe, fixed on its first call. Snapshot adds every stripe into one
 * CacheHitStat.
 */
#include "hit_counters.h"

namespace tarn::kiv::engine {
namespace {

std::atomic<uint32_t> gNextStripe{0};

size_t ThreadStripe(size_t stripes)
{
    // The thread_local initialiser runs once per thread, so threads take stripes in turn. For
    // example, the 17th thread gets 16, which is stripe 0, shared with the first thread.
    thread_local const size_t stripe = gNextStripe.fetch_add(1, std::memory_order_relaxed);
    return stripe % stripes;
}

}  // namespace

void HitCounters::Count(HitKind kind)
{
    Stripe& stripe = mStripes[ThreadStripe(kStripes)];
    // Every counted query bumps total whatever its kind, so total is the sum of all four kinds.
    stripe.total.fetch_add(1, std::memory_order_relaxed);
    switch (kind) {
        case HitKind::kWriteMem:
            stripe.writeMem.fetch_add(1, std::memory_order_relaxed);
            break;
        case HitKind::kWriteDisk:
            stripe.writeDisk.fetch_add(1, std::memory_order_relaxed);
            break;
        case HitKind::kReadMem:
            stripe.readMem.fetch_add(1, std::memory_order_relaxed);
            break;
        case HitKind::kBackend:
            stripe.backend.fetch_add(1, std::memory_order_relaxed);
            break;
    }
}

CacheHitStat HitCounters::Snapshot() const
{
    CacheHitStat stat{};
    for (const Stripe& stripe : mStripes) {
        const uint64_t total = stripe.total.load(std::memory_order_relaxed);
        // The same total is reported as both the write-cache and read-cache total.
        stat.wcache_total += total;
        stat.rcache_total += total;
        stat.wcache_mem += stripe.writeMem.load(std::memory_order_relaxed);
        stat.wcache_disk += stripe.writeDisk.load(std::memory_order_relaxed);
        stat.rcache_mem += stripe.readMem.load(std::memory_order_relaxed);
        stat.backend += stripe.backend.load(std::memory_order_relaxed);
    }
    stat.wcache_hit = stat.wcache_mem + stat.wcache_disk;
    // rcache_disk is never filled from the stripes and stays 0 from stat{}, so rcache_hit equals
    // rcache_mem.
    stat.rcache_hit = stat.rcache_mem + stat.rcache_disk;
    return stat;
}

}  // namespace tarn::kiv::engine
