#ifndef KIV_BENCH_SUPPORT_H
#define KIV_BENCH_SUPPORT_H

// What every benchmark program uses: the clock, the load average printed
// beside the figures, and the I/O engines of the disk tier that the figures
// are taken with.

#include <chrono>
#include <string>

namespace tarn::kiv::bench {

inline double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The three figures of /proc/loadavg, printed beside every figure: the
// machine may be busy with other work.
std::string LoadAverage();

// The disk tier's I/O engines as the configuration names them, in the order
// the benchmarks run them; "sync" is the default.
inline constexpr const char* kIoEngineNames[] = {"sync", "io_uring"};

}  // namespace tarn::kiv::bench

#endif
