#ifndef KIV_HIT_COUNTERS_H
#define KIV_HIT_COUNTERS_H

#include <array>
#include <atomic>
#include <cstdint>

#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

// Where a read query was served.
enum class HitKind { kWriteMem, kWriteDisk, kReadMem, kBackend };

// Cache-hit counters, striped by thread so that concurrent readers do not
// fight over one cache line.
class HitCounters {
public:
    void Count(HitKind kind);
    // Sums of every counter (nodeId left 0).
    CacheHitStat Snapshot() const;

private:
    struct alignas(64) Stripe {
        std::atomic<uint64_t> total{0};
        std::atomic<uint64_t> writeMem{0};
        std::atomic<uint64_t> writeDisk{0};
        std::atomic<uint64_t> readMem{0};
        std::atomic<uint64_t> backend{0};
    };
    static constexpr size_t kStripes = 16;
    std::array<Stripe, kStripes> mStripes;
};

}  // namespace tarn::kiv::engine

#endif
