#ifndef ZENTRA_HISTOGRAM_H
#define ZENTRA_HISTOGRAM_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarn::zentra {

// Log-linear latency buckets: values below 16 ns exactly, above that 8
// buckets per power of two (at most 12.5 % wide), up to 2^64 ns.
class LatencyHistogram {
public:
    static constexpr size_t kExact = 16;
    static constexpr size_t kSubBuckets = 8;
    static constexpr size_t kBuckets = kExact + (64 - 4) * kSubBuckets;

    static size_t BucketOf(uint64_t ns)
    {
        if (ns < kExact) {
            return static_cast<size_t>(ns);
        }
        const unsigned exponent = 63 - static_cast<unsigned>(std::countl_zero(ns));  // >= 4
        const uint64_t sub = (ns >> (exponent - 3)) & (kSubBuckets - 1);
        return kExact + (exponent - 4) * kSubBuckets + static_cast<size_t>(sub);
    }

    // Middle of the values that land in bucket.
    static uint64_t ValueOf(size_t bucket)
    {
        if (bucket < kExact) {
            return bucket;
        }
        const size_t exponent = (bucket - kExact) / kSubBuckets + 4;
        const uint64_t sub = (bucket - kExact) % kSubBuckets;
        const uint64_t low = (kSubBuckets + sub) << (exponent - 3);
        const uint64_t width = uint64_t{1} << (exponent - 3);
        return low + width / 2;
    }

    void Add(size_t bucket, uint64_t count)
    {
        mCounts[bucket] += count;
        mTotal += count;
    }
    void Add(const LatencyHistogram& other)
    {
        for (size_t i = 0; i < kBuckets; ++i) {
            mCounts[i] += other.mCounts[i];
        }
        mTotal += other.mTotal;
    }

    // The smallest recorded value v such that at least fraction of the
    // records are at most v (bucket resolution); 0 without records.
    uint64_t Percentile(double fraction) const
    {
        if (mTotal == 0) {
            return 0;
        }
        auto rank = static_cast<uint64_t>(fraction * static_cast<double>(mTotal));
        if (static_cast<double>(rank) < fraction * static_cast<double>(mTotal)) {
            ++rank;
        }
        rank = rank == 0 ? 1 : rank;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += mCounts[i];
            if (seen >= rank) {
                return ValueOf(i);
            }
        }
        return ValueOf(kBuckets - 1);
    }

private:
    std::array<uint64_t, kBuckets> mCounts{};
    uint64_t mTotal = 0;
};

}  // namespace tarn::zentra

#endif
