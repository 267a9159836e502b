#ifndef KIV_METRICS_READINESS_H
#define KIV_METRICS_READINESS_H

#include <functional>
#include <string>
#include <vector>

#include "kiv_sdk_host.h"

namespace tarn::kiv {

// One condition a node must meet to take work: a probe that returns an empty
// string while the condition holds, and otherwise one line saying why not.
// A probe may wait (on a remote store, say), so readiness is evaluated on a
// thread of its own, never in a request.
struct ReadinessCheck {
    std::string name;
    std::function<std::string()> probe;
};

// The result of one evaluation: ready when every probe passed; text is
// "ready" or one "NAME: why" line per failed probe.
struct Readiness {
    bool ready = false;
    std::string text;
};

Readiness EvaluateReadiness(const std::vector<ReadinessCheck>& checks);

// Why an engine in this state cannot take work, per condition: "engine" (it
// runs), "disks" (with cache disks, one of them takes writes) and "underfs"
// (a configured under-file-system answers). Empty strings for those that
// hold. Without an engine, only "engine" fails.
std::string EngineNotStarted(const KivEngineHealth& health);
std::string DisksNotWritable(const KivEngineHealth& health);
std::string UnderFsUnreachable(const KivEngineHealth& health);

// The checks of a node that is not part of a cluster: the three above on
// one probe of the engine (KivProbeEngineHealth). A clustered node adds
// its own (the cluster joined) to this list.
std::vector<ReadinessCheck> EngineReadinessChecks();

}  // namespace tarn::kiv

#endif
