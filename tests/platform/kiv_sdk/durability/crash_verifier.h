#ifndef KIV_CRASH_VERIFIER_H
#define KIV_CRASH_VERIFIER_H

#include <string>

#include "crash_workloads.h"

namespace tarn::kiv::test::crash {

// Starts the engine on the files workload w ran on, checks every cache and
// object of the expectation in expectationPath, stops and starts it once
// more and checks that nothing changed. Prints one "mismatch:" line per
// fault (the first ones) and a "verify:" summary. The exit status: 0 when
// everything matched, 1 otherwise, 2 for an unreadable expectation.
int VerifyRecovered(const Workload& w, const std::string& dataDir, const std::string& diskFile,
                    const std::string& expectationPath);

}  // namespace tarn::kiv::test::crash

#endif
