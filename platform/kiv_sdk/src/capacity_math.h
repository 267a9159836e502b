#ifndef KIV_CAPACITY_MATH_H
#define KIV_CAPACITY_MATH_H

#include <algorithm>
#include <cstdint>

namespace tarn::kiv::engine {

// The part of total that the ratio part:other gives (negative shares count as
// 0); 0 when both shares are 0. Exact for any 64-bit inputs.
inline uint64_t ShareOf(uint64_t total, int64_t part, int64_t other)
{
    const auto a = static_cast<unsigned __int128>(part > 0 ? part : 0);
    const auto b = static_cast<unsigned __int128>(other > 0 ? other : 0);
    return a + b == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(total) * a / (a + b));
}

// level percent (at most 100) of total.
inline uint64_t PercentOf(uint64_t total, uint64_t level)
{
    return static_cast<uint64_t>(static_cast<unsigned __int128>(total) * std::min<uint64_t>(level, 100) / 100);
}

}  // namespace tarn::kiv::engine

#endif
