#ifndef KIV_METRICS_SNAPSHOT_H
#define KIV_METRICS_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

#include "kiv_sdk_api.h"
#include "zentra.h"

namespace tarn::kiv {

// Everything the metrics page shows, taken at one moment through the SDK's C
// operations and the trace library.
struct MetricsSnapshot {
    int32_t hitResult = -1;  // result of KivShowCacheHitRatio; the records below are valid when 0
    CacheHitStat cluster{};
    std::vector<CacheHitStat> nodes;
    int32_t resourceResult = -1;  // result of KivShowCacheResource
    std::vector<CacheResourceInfo> resources;
    bool tracing = false;
    std::vector<zentra::TraceOpStats> operations;
    double collectSeconds = 0;      // how long the collection took
    double collectedAtSeconds = 0;  // wall clock, seconds since the epoch
};

// Takes a snapshot now; safe beside console lines on other threads.
MetricsSnapshot CollectMetrics();

// The snapshot in the Prometheus text exposition format (version 0.0.4).
std::string RenderMetrics(const MetricsSnapshot& snapshot);

}  // namespace tarn::kiv

#endif
