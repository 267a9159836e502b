/*
 * Reads the first three fields of /proc/loadavg and joins them with single spaces for printing.
 */
#include "bench_support.h"

#include <fstream>

namespace tarn::kiv::bench {

std::string LoadAverage()
{
    std::ifstream loadavg("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace tarn::kiv::bench
