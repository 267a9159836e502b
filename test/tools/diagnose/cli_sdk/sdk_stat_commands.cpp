/*
 * Prints the cache hit ratios and per-node cache resources fetched from the library, records them
 * as JSON, and switches or shows the trace statistics. Each handler fetches arrays the library
 * allocates and prints them. It then passes a JSON builder to RecordJsonResult while the arrays
 * still exist and frees them with the matching free call. The printed and the JSON hit figures
 * share RatiosOf.
 */
#include <string>

#include "kiv_sdk_api.h"
#include "sdk_diagnose.h"
#include "sdk_json_results.h"
#include "zentra.h"

namespace tarn::kiv::diagnose {

namespace {

// Eight hit ratios over the write-cache total, in printing order; all 0 when
// nothing was counted.
struct HitRatios {
    double total = 0;
    double readMem = 0;
    double readDisk = 0;
    double read = 0;
    double writeMem = 0;
    double writeDisk = 0;
    double write = 0;
    double backend = 0;
};

// Every ratio, read counts included, is a percentage of wcache_total: wcache_total 200 with
// rcache_hit 30 and wcache_hit 50 gives total 40, read 15 and write 25.
HitRatios RatiosOf(const CacheHitStat& stat)
{
    HitRatios ratios;
    // A zero total returns all ratios as 0 instead of dividing by zero.
    if (stat.wcache_total == 0) {
        return ratios;
    }
    const auto divisor = static_cast<double>(stat.wcache_total);
    const auto percent = [divisor](double count) { return count / divisor * 100; };
    ratios.total = percent(static_cast<double>(stat.rcache_hit) + static_cast<double>(stat.wcache_hit));
    ratios.readMem = percent(static_cast<double>(stat.rcache_mem));
    ratios.readDisk = percent(static_cast<double>(stat.rcache_disk));
    ratios.read = percent(static_cast<double>(stat.rcache_hit));
    ratios.writeMem = percent(static_cast<double>(stat.wcache_mem));
    ratios.writeDisk = percent(static_cast<double>(stat.wcache_disk));
    ratios.write = percent(static_cast<double>(stat.wcache_hit));
    ratios.backend = percent(static_cast<double>(stat.backend));
    return ratios;
}

// Whole MiB, rounded down: 1572864 bytes print as 1.
unsigned long long Megabytes(uint64_t bytes)
{
    return static_cast<unsigned long long>(bytes >> 20);
}

// Used size as a percentage of capacity, e.g. 512 MiB of 2048 MiB gives 25; callers keep capacity
// non-zero.
double WaterLevel(uint64_t used, uint64_t capacity)
{
    return static_cast<double>(used) / static_cast<double>(capacity) * 100;
}

// The same eight ratios as HitJson, labelled for the whole cluster and framed by separator lines.
void PrintClusterHits(const CacheHitStat& cluster)
{
    const HitRatios r = RatiosOf(cluster);
    const CliPrintOp print = KivSdkCommand::mPrintOp;
    print("--------------------------------\n");
    print("all node totalCacheHitRatio :%.2f%%.\n", r.total);
    print("all node rCacheHitMemRatio :%.2f%%.\n", r.readMem);
    print("all node rCacheHitDiskRatio :%.2f%%.\n", r.readDisk);
    print("all node rCacheHitRatio :%.2f%%.\n", r.read);
    print("all node wCacheHitMemRatio :%.2f%%.\n", r.writeMem);
    print("all node wCacheHitDiskRatio :%.2f%%.\n", r.writeDisk);
    print("all node wCacheHitRatio :%.2f%%.\n", r.write);
    print("all node backendHitRatio :%.2f%%.\n", r.backend);
    print("----------------------------------\n");
}

void PrintNodeHits(const CacheHitStat& node)
{
    const HitRatios r = RatiosOf(node);
    const int id = node.nodeId;
    const CliPrintOp print = KivSdkCommand::mPrintOp;
    print("node: %d totalHitCacheRatio :%.2f%%.\n", id, r.total);
    print("node: %d rCacheHitMemRatio :%.2f%%.\n", id, r.readMem);
    print("node: %d rCacheHitDiskRatio :%.2f%%.\n", id, r.readDisk);
    print("node: %d rCacheHitRatio :%.2f%%.\n", id, r.read);
    print("node: %d wCacheHitMemRatio :%.2f%%.\n", id, r.writeMem);
    print("node: %d wCacheHitDiskRatio :%.2f%%.\n", id, r.writeDisk);
    print("node: %d wCacheHitRatio :%.2f%%.\n", id, r.write);
    print("node: %d backendHitRatio :%.2f%%.\n", id, r.backend);
    print("--------------------------------\n");
}

void PrintNodeResource(const CacheResourceInfo& node)
{
    const CliPrintOp print = KivSdkCommand::mPrintOp;
    const int id = node.nodeId;
    // When any of the four capacities is 0, only the capacities are printed, so WaterLevel never
    // gets a zero capacity.
    if (node.rCacheMemCapacity == 0 || node.rCacheDiskCapacity == 0 || node.wCacheMemCapacity == 0 ||
        node.wCacheDiskCapacity == 0) {
        print("node Capacity is zero, nodeId:%d  rCacheMemCapacity(MB):%llu  rCacheDiskCapacity(MB):%llu \n", id,
              Megabytes(node.rCacheMemCapacity), Megabytes(node.rCacheDiskCapacity));
        print("wCacheMemCapacity(MB):%llu  wCacheDiskCapacity(MB):%llu \n", Megabytes(node.wCacheMemCapacity),
              Megabytes(node.wCacheDiskCapacity));
        return;
    }
    print("node: %d cache resources information(MB): \n", id);
    print("wCacheMemCapacity %llu   wCacheDiskCapacity %llu \n", Megabytes(node.wCacheMemCapacity),
          Megabytes(node.wCacheDiskCapacity));
    print("rCacheMemCapacity %llu   rCacheDiskCapacity %llu \n", Megabytes(node.rCacheMemCapacity),
          Megabytes(node.rCacheDiskCapacity));
    print("wCacheMemUsedSize %llu   wCacheDiskUsedSize %llu \n", Megabytes(node.wCacheMemUsedSize),
          Megabytes(node.wCacheDiskUsedSize));
    print("wCacheMemWaterLever %.4f%%   wCacheDiskWaterLever %.4f%% \n",
          WaterLevel(node.wCacheMemUsedSize, node.wCacheMemCapacity),
          WaterLevel(node.wCacheDiskUsedSize, node.wCacheDiskCapacity));
    print("rCacheMemUsedSize %llu   rCacheDiskUsedSize %llu \n", Megabytes(node.rCacheMemUsedSize),
          Megabytes(node.rCacheDiskUsedSize));
    print("rCacheMemWaterLever %.4f%%   rCacheDiskWaterLever %.4f%% \n",
          WaterLevel(node.rCacheMemUsedSize, node.rCacheMemCapacity),
          WaterLevel(node.rCacheDiskUsedSize, node.rCacheDiskCapacity));
    print("--------------------------------\n");
}

// Raw counters and the eight derived ratios in one object; the ratio keys match the printed
// labels.
JsonObject HitJson(const CacheHitStat& stat)
{
    const HitRatios r = RatiosOf(stat);
    return {
        {"rcache_mem", stat.rcache_mem},     {"rcache_disk", stat.rcache_disk},   {"rcache_hit", stat.rcache_hit},
        {"rcache_total", stat.rcache_total}, {"wcache_mem", stat.wcache_mem},     {"wcache_disk", stat.wcache_disk},
        {"wcache_hit", stat.wcache_hit},     {"wcache_total", stat.wcache_total}, {"backend", stat.backend},
        {"totalCacheHitRatio", r.total},     {"rCacheHitMemRatio", r.readMem},    {"rCacheHitDiskRatio", r.readDisk},
        {"rCacheHitRatio", r.read},          {"wCacheHitMemRatio", r.writeMem},   {"wCacheHitDiskRatio", r.writeDisk},
        {"wCacheHitRatio", r.write},         {"backendHitRatio", r.backend}};
}

JsonObject CacheHitJson(const CacheHitStat& cluster, const CacheHitStat* nodes, uint64_t nodeCount)
{
    JsonObject nodeList = JsonObject::array();
    // A null nodes array gives an empty list whatever nodeCount says.
    for (uint64_t i = 0; nodes != nullptr && i < nodeCount; ++i) {
        JsonObject node = {{"nodeId", nodes[i].nodeId}};
        node.update(HitJson(nodes[i]));
        nodeList.push_back(std::move(node));
    }
    return {{"cluster", HitJson(cluster)}, {"nodes", std::move(nodeList)}};
}

// Sizes in bytes; a water level (percent) only where the capacity is not 0.
JsonObject CacheResourceJson(const CacheResourceInfo* nodes, uint64_t nodeCount)
{
    JsonObject nodeList = JsonObject::array();
    for (uint64_t i = 0; nodes != nullptr && i < nodeCount; ++i) {
        const CacheResourceInfo& n = nodes[i];
        JsonObject node = {{"nodeId", n.nodeId},
                           {"rCacheMemCapacity", n.rCacheMemCapacity},
                           {"rCacheDiskCapacity", n.rCacheDiskCapacity},
                           {"wCacheMemCapacity", n.wCacheMemCapacity},
                           {"wCacheDiskCapacity", n.wCacheDiskCapacity},
                           {"rCacheMemUsedSize", n.rCacheMemUsedSize},
                           {"rCacheDiskUsedSize", n.rCacheDiskUsedSize},
                           {"wCacheMemUsedSize", n.wCacheMemUsedSize},
                           {"wCacheDiskUsedSize", n.wCacheDiskUsedSize}};
        // Pairs each level name with its used size and capacity so the four levels share one loop.
        const struct {
            const char* name;
            uint64_t used;
            uint64_t capacity;
        } levels[] = {{"rCacheMemWaterLevel", n.rCacheMemUsedSize, n.rCacheMemCapacity},
                      {"rCacheDiskWaterLevel", n.rCacheDiskUsedSize, n.rCacheDiskCapacity},
                      {"wCacheMemWaterLevel", n.wCacheMemUsedSize, n.wCacheMemCapacity},
                      {"wCacheDiskWaterLevel", n.wCacheDiskUsedSize, n.wCacheDiskCapacity}};
        for (const auto& level : levels) {
            // A zero capacity leaves the key out instead of writing a division by zero.
            if (level.capacity != 0) {
                node[level.name] = WaterLevel(level.used, level.capacity);
            }
        }
        nodeList.push_back(std::move(node));
    }
    return {{"nodes", std::move(nodeList)}};
}

JsonObject TraceJson()
{
    JsonObject operations = JsonObject::array();
    // Each traced operation becomes one entry with its count, errors and latency percentiles.
    for (const tarn::zentra::TraceOpStats& op : tarn::zentra::GetTraceStats()) {
        if (op.count == 0) {
            continue;  // nothing since the last clear, as the table shows
        }
        operations.push_back({{"operation", op.name},
                              {"count", op.count},
                              {"errors", op.errors},
                              {"p50_us", op.p50Us},
                              {"p99_us", op.p99Us},
                              {"p99.9_us", op.p999Us},
                              {"max_us", op.maxUs}});
    }
    return {{"operations", std::move(operations)}};
}

}  // namespace

void KivSdkCommand::HandleShowCacheHit(const ArgList& /*args*/)
{
    CacheHitStat cluster{};
    CacheHitStat* nodes = nullptr;
    uint64_t nodeCount = 0;
    // The library allocates nodes and sets nodeCount; the cluster totals are written into cluster.
    const int32_t result = KivShowCacheHitRatio(&cluster, &nodes, &nodeCount);
    if (result != KIV_OK) {
        // Freed on the failure path too, so nothing the call allocated outlives the handler.
        KivFreeCacheHitPtr(&nodes, nodeCount);
        mPrintOp("Show Cache Hit failed, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    PrintClusterHits(cluster);
    // A null array with a non-zero count prints no node lines.
    for (uint64_t i = 0; nodes != nullptr && i < nodeCount; ++i) {
        PrintNodeHits(nodes[i]);
    }
    // The builder reads the arrays, so it must run before they are freed on the next line.
    RecordJsonResult("cachehit", [&] { return CacheHitJson(cluster, nodes, nodeCount); });
    KivFreeCacheHitPtr(&nodes, nodeCount);
}

void KivSdkCommand::HandleShowCacheResource(const ArgList& /*args*/)
{
    CacheResourceInfo* nodes = nullptr;
    uint64_t nodeCount = 0;
    const int32_t result = KivShowCacheResource(&nodes, &nodeCount);
    if (result != KIV_OK) {
        KivFreeCacheResourcePtr(&nodes, nodeCount);
        mPrintOp("Show Cache Resource failed, result:%d \n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    // This separator is printed once; each node ends with its own.
    mPrintOp("--------------------------------\n");
    for (uint64_t i = 0; nodes != nullptr && i < nodeCount; ++i) {
        PrintNodeResource(nodes[i]);
    }
    RecordJsonResult("cacheresource", [&] { return CacheResourceJson(nodes, nodeCount); });
    KivFreeCacheResourcePtr(&nodes, nodeCount);
}

// Maps the action word to showing, clearing, enabling or disabling the trace statistics.
void KivSdkCommand::HandleSdkTrace(const ArgList& args)
{
    const std::string& action = args[1];
    if (action == "show") {
        PrintLongText(tarn::zentra::GetTraceInfo());
        // The text table is printed first, then the same statistics are recorded as JSON.
        RecordJsonResult("trace show", [] { return TraceJson(); });
    } else if (action == "clear") {
        tarn::zentra::ClearTraceInfo();
        mPrintOp("clearing statistics sdk records succeeded.\n");
    } else if (action == "open") {
        tarn::zentra::ZentraSetEnable(true);
        mPrintOp("open statistics sdk records succeeded.\n");
    } else if (action == "close") {
        tarn::zentra::ZentraSetEnable(false);
        mPrintOp("close statistics sdk records succeeded.\n");
    } else {
        MarkLineFailed();  // an unknown action prints nothing, yet the line failed
    }
}

}  // namespace tarn::kiv::diagnose
