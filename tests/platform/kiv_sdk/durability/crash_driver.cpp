// Drives the engine for the crash tests, in a process of its own that the
// test kills.
//
//   kiv_crash_driver run WORKLOAD SEED DATA_DIR DISK_FILE LOG_FD
//     runs a workload until killed or stopped (crash_runner.h);
//   kiv_crash_driver verify WORKLOAD DATA_DIR DISK_FILE EXPECTATION_FILE
//     checks what the engine recovered (crash_verifier.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_runner.h"
#include "crash_verifier.h"

namespace tarn::kiv::test::crash {
namespace {

int Usage()
{
    std::fprintf(stderr, "usage: kiv_crash_driver run WORKLOAD SEED DATA_DIR DISK_FILE LOG_FD\n"
                         "       kiv_crash_driver verify WORKLOAD DATA_DIR DISK_FILE EXPECTATION_FILE\n");
    return 2;
}

}  // namespace
}  // namespace tarn::kiv::test::crash

int main(int argc, char** argv)
{
    using namespace tarn::kiv::test::crash;
    if (argc != 7 && argc != 6) {
        return Usage();
    }
    const std::string mode = argv[1];
    const Workload* w = FindWorkload(argv[2]);
    if (w == nullptr) {
        std::fprintf(stderr, "unknown workload %s\n", argv[2]);
        return 2;
    }
    if (mode == "run" && argc == 7) {
        return RunWorkload(*w, std::strtoull(argv[3], nullptr, 10), argv[4], argv[5], std::atoi(argv[6]));
    }
    if (mode == "verify" && argc == 6) {
        return VerifyRecovered(*w, argv[3], argv[4], argv[5]);
    }
    return Usage();
}
