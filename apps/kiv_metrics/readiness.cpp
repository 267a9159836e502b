#include "readiness.h"

#include <memory>

#include "kiv_sdk_api.h"

namespace tarn::kiv {

Readiness EvaluateReadiness(const std::vector<ReadinessCheck>& checks)
{
    Readiness readiness;
    for (const ReadinessCheck& check : checks) {
        const std::string why = check.probe();
        if (!why.empty()) {
            readiness.text += check.name + ": " + why + "\n";
        }
    }
    readiness.ready = readiness.text.empty();
    if (readiness.ready) {
        readiness.text = "ready\n";
    }
    return readiness;
}

std::string EngineNotStarted(const KivEngineHealth& health)
{
    return health.running ? "" : "the cache engine is not running";
}

std::string DisksNotWritable(const KivEngineHealth& health)
{
    // A node that lost some of its disks still serves on the others
    // (kiv_engine_failed_disks tells the operator); one that lost all of
    // them refuses every put that memory cannot hold.
    if (!health.running || health.disks == 0 || health.failedDisks < health.disks) {
        return "";
    }
    return "every cache disk failed a write (" + std::to_string(health.failedDisks) + " of " +
           std::to_string(health.disks) + ") and takes no more data";
}

std::string UnderFsUnreachable(const KivEngineHealth& health)
{
    if (!health.running || !health.underFs || health.underFsResult == KIV_OK) {
        return "";
    }
    return "the under-file-system did not answer (result " + std::to_string(health.underFsResult) + ")";
}

std::vector<ReadinessCheck> EngineReadinessChecks()
{
    // The engine is probed once per evaluation: the first check takes the
    // probe, the others read what it found.
    auto health = std::make_shared<KivEngineHealth>();
    return {
        {"engine",
         [health] {
             *health = KivProbeEngineHealth();
             return EngineNotStarted(*health);
         }},
        {"disks", [health] { return DisksNotWritable(*health); }},
        {"underfs", [health] { return UnderFsUnreachable(*health); }},
    };
}

}  // namespace tarn::kiv
