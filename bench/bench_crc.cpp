// 6. The engine's CRC-32C beside ISA-L's crc32_iscsi and the table
// implementation, over the same bytes.
#include <isa-l/crc.h>

#include <functional>
#include <vector>

#include "bench_common.h"
#include "kiv_crc32c.h"

namespace tarn::kiv::bench {
namespace {

// Least time, in seconds, that each Rate measurement runs.
constexpr double kSeconds = 0.3;

// GB/s of crc over size bytes, repeated for about kSeconds.
double Rate(uint64_t size, const std::function<uint32_t()>& crc)
{
    uint64_t rounds = 0;
    // volatile keeps each call's result used, so the calls are not dropped.
    volatile uint32_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        // The clock is read only after every 64 calls, which keeps its cost small beside 64-byte
        // CRCs.
        for (int i = 0; i < 64; ++i) {
            sink = sink + crc();
        }
        rounds += 64;
        elapsed = SecondsSince(start);
    } while (elapsed < kSeconds);
    // Example: 1,000,000 rounds over 4096 bytes in 0.3 s give 4.096e9 / 0.3 / 1e9 ≈ 13.65 GB/s.
    return rounds * size / elapsed / 1e9;
}

}  // namespace

void RunCrc()
{
    std::printf("6. CRC-32C, one thread (goal: engine >= ISA-L) [load %s]\n", LoadAverage().c_str());
    std::vector<unsigned char> bytes(64 << 10);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 11);
    }
    // All three implementations read the first size bytes of the same buffer.
    for (uint64_t size : {64ull, 4096ull, 65536ull}) {
        const double ours = Rate(size, [&] { return Crc32c(bytes.data(), size); });
        const double isal = Rate(size, [&] { return ~crc32_iscsi(bytes.data(), static_cast<int>(size), ~0u); });
        const double table = Rate(size, [&] { return Crc32cSoftware(bytes.data(), size); });
        // The last column is the engine's rate as a percentage of ISA-L's.
        std::printf("  %5llu B  engine %6.2f GB/s | ISA-L crc32_iscsi %6.2f GB/s | table %5.2f GB/s | engine/ISA-L "
                    "%5.1f %%\n",
                    static_cast<unsigned long long>(size), ours, isal, table, 100 * ours / isal);
    }
}

}  // namespace tarn::kiv::bench
