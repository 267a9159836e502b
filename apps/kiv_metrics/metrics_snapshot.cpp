/*
 * Gathers one snapshot of cache hit counts, cache resources and trace statistics through the SDK's
 * C calls and the trace library, then renders it as Prometheus text. CollectMetrics copies the C
 * arrays into vectors, frees them, and records each call's result so that a failed source still
 * yields a page. RenderMetrics feeds the snapshot into a Page, which keeps one buffer of sample
 * lines per Family and writes them in enum order, each under its HELP and TYPE lines. A source
 * whose call failed adds only its kiv_up sample, with value 0.
 */
#include "metrics_snapshot.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace tarn::kiv {
namespace {

// The families of the page, in the order in which they are written.
enum Family : size_t {
    kUp,
    kHits,
    kQueries,
    kBackend,
    kCapacity,
    kUsed,
    kWaterLevel,
    kMemoryObjects,
    kDiskObjects,
    kDisks,
    kFailedDisks,
    kWriteBackBytes,
    kTraceEnabled,
    kCalls,
    kErrors,
    kLatency,
    kCollectSeconds,
    kCollectedAt,
    // kFamilyCount stays last: it sizes kFamilies and Page's buffers, and every enumerator indexes
    // kFamilies, so a family added above needs a row at the same place there.
    kFamilyCount,
};

struct FamilyInfo {
    const char* name;
    const char* type;
    const char* help;
};

// Rows follow the enum order exactly; a row out of place would give a family another family's
// name, type and help.
constexpr FamilyInfo kFamilies[kFamilyCount] = {
    {"kiv_up", "gauge", "1 when the engine answered the last collection, per source."},
    {"kiv_cache_hits_total", "counter", "Cache hits by cache (read, write) and tier (memory, disk)."},
    {"kiv_cache_queries_total", "counter", "Queries counted by each cache; the write cache counts every read query."},
    {"kiv_cache_backend_reads_total", "counter", "Queries served by the backend (under-file-system)."},
    {"kiv_cache_capacity_bytes", "gauge", "Capacity of each cache and tier, per node."},
    {"kiv_cache_used_bytes", "gauge", "Bytes used in each cache and tier, per node."},
    {"kiv_cache_water_level_ratio", "gauge", "Used bytes over capacity (0 to 1), where there is a capacity."},
    {"kiv_engine_memory_objects", "gauge", "Objects held in memory."},
    {"kiv_engine_disk_objects", "gauge", "Objects held only on disk."},
    {"kiv_engine_disks", "gauge", "Cache disks in use."},
    {"kiv_engine_failed_disks", "gauge", "Cache disks that failed a write and take no more data."},
    {"kiv_underfs_local_bytes", "gauge",
     "Bytes held locally whose change is not yet in the under-file-system (dirty) or whose copy there is current "
     "(clean); 0 without one."},
    {"kiv_trace_enabled", "gauge", "1 while the SDK records trace figures (sdk trace open)."},
    {"kiv_sdk_operations_total", "counter", "SDK calls recorded by the trace library since the start."},
    {"kiv_sdk_operation_errors_total", "counter", "SDK calls that returned an error, since the start."},
    {"kiv_sdk_operation_latency_seconds", "summary",
     "Latency of SDK calls: quantiles since the last sdk trace clear (quantile 1 is the maximum; NaN without a "
     "call since), sum and count since the start."},
    {"kiv_metrics_collect_seconds", "gauge", "Time taken by the last collection."},
    {"kiv_metrics_collected_timestamp_seconds", "gauge", "When the page was last collected."},
};

// Samples gathered family by family, written grouped under their HELP and
// TYPE lines; a family without samples is left out.
class Page {
public:
    // suffix: a sample of the family under another name, as a summary's
    // "_count".
    void Add(Family family, const std::string& labels, uint64_t value, const char* suffix = "")
    {
        // Integers go through to_string and stay exact; a double would lose precision above 2^53
        // bytes or calls.
        Line(family, suffix, labels, std::to_string(value));
    }
    void AddReal(Family family, const std::string& labels, double value, const char* suffix = "")
    {
        char number[64];
        if (std::isnan(value)) {
            std::snprintf(number, sizeof(number), "NaN");  // the format's spelling; printf's is "nan"
        } else {
            // %.15g writes up to 15 significant digits without trailing zeros, so 0.25 prints as
            // "0.25" and 1e-7 as "1e-07".
            std::snprintf(number, sizeof(number), "%.15g", value);
        }
        Line(family, suffix, labels, number);
    }
    std::string Text() const
    {
        std::string text;
        // Output follows the enum index rather than the order of the Add calls, so each family's
        // samples stay under one HELP/TYPE pair even though AddHits mixes kHits, kQueries and
        // kBackend node by node.
        for (size_t i = 0; i < kFamilyCount; ++i) {
            if (!mSamples[i].empty()) {
                text += std::string("# HELP ") + kFamilies[i].name + " " + kFamilies[i].help + "\n# TYPE " +
                        kFamilies[i].name + " " + kFamilies[i].type + "\n" + mSamples[i];
            }
        }
        return text;
    }

private:
    void Line(Family family, const char* suffix, const std::string& labels, const std::string& value)
    {
        std::string& samples = mSamples[family];
        samples += kFamilies[family].name;
        samples += suffix;
        if (!labels.empty()) {
            // Labels arrive already formatted; family kUsed with labels
            // node="3",cache="read",tier="disk" and value 1024 gives the line
            // kiv_cache_used_bytes{node="3",cache="read",tier="disk"} 1024.
            samples += "{" + labels + "}";
        }
        samples += " " + value + "\n";
    }
    std::string mSamples[kFamilyCount];
};

// A label value with backslash, double quote and newline escaped.
std::string LabelValue(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string NodeLabel(uint16_t nodeId)
{
    return "node=\"" + std::to_string(nodeId) + "\"";
}

void AddHits(Page& page, const std::string& node, const CacheHitStat& record)
{
    // Each label string starts with a comma because it is appended to the node label, giving
    // node="all",cache="read",tier="memory".
    const struct {
        const char* labels;
        uint64_t value;
    } hits[] = {
        {",cache=\"read\",tier=\"memory\"", record.rcache_mem},
        {",cache=\"read\",tier=\"disk\"", record.rcache_disk},
        {",cache=\"write\",tier=\"memory\"", record.wcache_mem},
        {",cache=\"write\",tier=\"disk\"", record.wcache_disk},
    };
    for (const auto& hit : hits) {
        page.Add(kHits, node + hit.labels, hit.value);
    }
    // Query totals are per cache only, without a tier label.
    page.Add(kQueries, node + ",cache=\"read\"", record.rcache_total);
    page.Add(kQueries, node + ",cache=\"write\"", record.wcache_total);
    page.Add(kBackend, node, record.backend);
}

void AddResources(Page& page, const CacheResourceInfo& node)
{
    const std::string id = NodeLabel(node.nodeId);
    const struct {
        const char* labels;
        uint64_t capacity;
        uint64_t used;
    } caches[] = {
        {",cache=\"read\",tier=\"memory\"", node.rCacheMemCapacity, node.rCacheMemUsedSize},
        {",cache=\"read\",tier=\"disk\"", node.rCacheDiskCapacity, node.rCacheDiskUsedSize},
        {",cache=\"write\",tier=\"memory\"", node.wCacheMemCapacity, node.wCacheMemUsedSize},
        {",cache=\"write\",tier=\"disk\"", node.wCacheDiskCapacity, node.wCacheDiskUsedSize},
    };
    for (const auto& cache : caches) {
        page.Add(kCapacity, id + cache.labels, cache.capacity);
        page.Add(kUsed, id + cache.labels, cache.used);
        // A cache without capacity has no level (as cacheresource says).
        if (cache.capacity > 0) {
            // Used 750 of capacity 1000 gives 0.75.
            page.AddReal(kWaterLevel, id + cache.labels,
                         static_cast<double>(cache.used) / static_cast<double>(cache.capacity));
        }
    }
    page.Add(kMemoryObjects, id, node.memObjectCount);
    page.Add(kDiskObjects, id, node.diskObjectCount);
    page.Add(kDisks, id, node.diskNum);
    page.Add(kFailedDisks, id, node.diskFailedNum);
    page.Add(kWriteBackBytes, id + ",state=\"dirty\"", node.underFsDirtyBytes);
    page.Add(kWriteBackBytes, id + ",state=\"clean\"", node.underFsCleanBytes);
}

// Counts, sum and count come from the totals, which "sdk trace clear" leaves
// alone: Prometheus takes a counter that goes down for a restart of the
// process. The quantiles describe the calls since the clear.
void AddOperation(Page& page, const zentra::TraceOpStats& op)
{
    // Operation names are arbitrary text and get escaped; node ids are numbers and are written as
    // they are.
    const std::string label = "op=\"" + LabelValue(op.name) + "\"";
    page.Add(kCalls, label, op.totalCount);
    page.Add(kErrors, label, op.totalErrors);
    const struct {
        const char* quantile;
        double micros;
    } quantiles[] = {{"0.5", op.p50Us}, {"0.99", op.p99Us}, {"0.999", op.p999Us}, {"1", op.maxUs}};
    for (const auto& q : quantiles) {
        // op.count is the number of calls since the last clear; at 0 every quantile is NaN,
        // otherwise microseconds become seconds, so a p99Us of 2500 is written as 0.0025.
        page.AddReal(kLatency, label + ",quantile=\"" + q.quantile + "\"",
                     op.count == 0 ? std::nan("") : q.micros / 1e6);
    }
    page.AddReal(kLatency, label, op.totalLatencySeconds, "_sum");
    // _count uses totalCount, the same since-start count as _sum, so the two describe the same
    // calls.
    page.Add(kLatency, label, op.totalCount, "_count");
}

}  // namespace

MetricsSnapshot CollectMetrics()
{
    const auto start = std::chrono::steady_clock::now();
    MetricsSnapshot snapshot;
    CacheHitStat* nodes = nullptr;
    uint64_t nodeCount = 0;
    // The cluster totals are written straight into snapshot.cluster; the per-node array comes back
    // from the SDK and is copied and then freed below.
    snapshot.hitResult = KivShowCacheHitRatio(&snapshot.cluster, &nodes, &nodeCount);
    // Node records are copied only on success; an array returned with a failure is freed unread.
    if (snapshot.hitResult == 0 && nodes != nullptr) {
        snapshot.nodes.assign(nodes, nodes + nodeCount);
    }
    // The array is freed on every path, with the count as the call left it.
    KivFreeCacheHitPtr(&nodes, nodeCount);

    CacheResourceInfo* resources = nullptr;
    uint64_t resourceCount = 0;
    snapshot.resourceResult = KivShowCacheResource(&resources, &resourceCount);
    if (snapshot.resourceResult == 0 && resources != nullptr) {
        snapshot.resources.assign(resources, resources + resourceCount);
    }
    KivFreeCacheResourcePtr(&resources, resourceCount);

    snapshot.tracing = zentra::ZentraIsEnabled();
    snapshot.operations = zentra::GetTraceStats();
    // The duration is measured on steady_clock, so a change of the wall clock cannot distort it;
    // the timestamp below needs wall-clock time since the epoch.
    snapshot.collectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    snapshot.collectedAtSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return snapshot;
}

std::string RenderMetrics(const MetricsSnapshot& snapshot)
{
    Page page;
    // Both kiv_up samples are always written, so a failed source shows as 0 rather than as a
    // missing series.
    page.Add(kUp, "source=\"cachehit\"", snapshot.hitResult == 0 ? 1 : 0);
    page.Add(kUp, "source=\"cacheresource\"", snapshot.resourceResult == 0 ? 1 : 0);
    if (snapshot.hitResult == 0) {
        // Cluster totals go under node="all", before the per-node samples of the same families.
        AddHits(page, "node=\"all\"", snapshot.cluster);
        for (const CacheHitStat& node : snapshot.nodes) {
            AddHits(page, NodeLabel(node.nodeId), node);
        }
    }
    if (snapshot.resourceResult == 0) {
        for (const CacheResourceInfo& node : snapshot.resources) {
            AddResources(page, node);
        }
    }
    // The trace figures come from the trace library and are written whatever the two SDK calls
    // returned.
    page.Add(kTraceEnabled, "", snapshot.tracing ? 1 : 0);
    for (const zentra::TraceOpStats& op : snapshot.operations) {
        AddOperation(page, op);
    }
    // collectSeconds covers only CollectMetrics, not the rendering done here.
    page.AddReal(kCollectSeconds, "", snapshot.collectSeconds);
    page.AddReal(kCollectedAt, "", snapshot.collectedAtSeconds);
    return page.Text();
}

}  // namespace tarn::kiv
