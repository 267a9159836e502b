#ifndef KIV_CRASH_RUNNER_H
#define KIV_CRASH_RUNNER_H

#include <cstdint>
#include <string>

#include "crash_workloads.h"

namespace tarn::kiv::test::crash {

// Starts the engine on diskFile and dataDir, runs workload w with seed from
// its threads and writes the event log (crash_expectation.h) to logFd,
// until the process is killed or receives SIGTERM, which stops the workload
// and the engine cleanly. The exit status: 0 after a clean stop, 2 when the
// engine could not start.
int RunWorkload(const Workload& w, uint64_t seed, const std::string& dataDir, const std::string& diskFile, int logFd);

}  // namespace tarn::kiv::test::crash

#endif
