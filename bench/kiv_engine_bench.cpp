// Figures of the cache engine, each printed beside its reference:
//   1. memory-tier batch get against memcpy of the same bytes;
//   2. disk-tier batch get against plain direct-I/O read loops;
//   3. put stream against a plain sequential direct write;
//   4. index bytes per disk object, and the resident memory of an idle engine;
//   5. restart time from the index checkpoint and by header scan;
//   6. CRC-32C against ISA-L;
//   7. the same workloads on RocksDB in the same directory (the peer).
// Usage: kiv_engine_bench [--json] [work directory, default /tmp] [section number ...]
// With --json the readable lines go to standard error and standard output
// gets one JSON object: version, host, load average, options, status (and
// the failures of a failed run) and the named ratios ("ratios", "peer").
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_common.h"
#include "kiv_client_log.h"
#include "kiv_config.h"
#include "kiv_sdk_api.h"
#include "kiv_sdk_host.h"
#include "kiv_version.h"

namespace tarn::kiv::bench {

BenchFigures& Figures()
{
    static BenchFigures figures;
    return figures;
}

void BenchFailed(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    std::fputs(text, stdout);
    std::string failure = text;
    failure.erase(0, failure.find_first_not_of(' '));
    failure.erase(failure.find_last_not_of('\n') + 1);
    Figures().failures.push_back(failure);
}

uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

bool StartEngine(const std::string& dir, uint64_t diskBytes, uint64_t memCap, uint64_t memEvictLevel)
{
    Ref<KivConfig> config = KivConfig::Instance();
    config->mDaemonConfig.memCap = memCap;
    config->mDaemonConfig.memReadRatio = 0;
    config->mDaemonConfig.memWriteRatio = 10;
    config->mDaemonConfig.diskPaths.clear();
    config->mDaemonConfig.diskCapacities.clear();
    config->mDaemonConfig.traceEnable = false;
    config->ModifyConfigEvictWaterLevel(0, memEvictLevel);
    if (diskBytes != 0) {
        const std::string disk = dir + "/kiv_bench_disk";
        unlink(disk.c_str());
        if (KivAddDevelopmentDisk(disk, diskBytes) != KIV_OK) {
            BenchFailed("cannot create the disk file %s\n", disk.c_str());
            return false;
        }
    }
    const int result = KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{});
    if (result != KIV_OK || KivCreateCache(kBenchTenant, KivCacheAttr{0, 0}) != KIV_OK) {
        BenchFailed("cannot start the engine: %d\n", result);
        return false;
    }
    return true;
}

void StopEngine()
{
    KivShutdown();
}

void ForEachIoEngine(const std::function<void(const char* ioEngine)>& run)
{
    for (const char* ioEngine : kIoEngineNames) {
        KivConfig::Instance()->mDaemonConfig.ioEngine = ioEngine;
        run(ioEngine);
    }
    KivConfig::Instance()->mDaemonConfig.ioEngine = "sync";
}

int PutRetrying(const std::string& key, const void* value, uint64_t size, ObjLocation location)
{
    // A refusal lasts as long as the evictor needs; an engine that never
    // makes room must not hang the benchmark.
    constexpr auto kGiveUpAfter = std::chrono::minutes(1);
    int result = KivPut(kBenchTenant, key.c_str(), value, size, location);
    for (const auto start = std::chrono::steady_clock::now();
         result == KIV_ERR_NO_SPACE_RETRY && std::chrono::steady_clock::now() - start < kGiveUpAfter;) {
        result = KivPut(kBenchTenant, key.c_str(), value, size, location);
    }
    return result;
}

void WaitUntilOnDisk()
{
    for (int tries = 0; tries < 2000; ++tries) {
        CacheResourceInfo* nodes = nullptr;
        uint64_t count = 0;
        KivShowCacheResource(&nodes, &count);
        const bool done = count == 1 && nodes[0].memObjectCount == 0;
        KivFreeCacheResourcePtr(&nodes, count);
        if (done) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

double KeysPerSecond(uint32_t objects, uint32_t batch, double seconds, const std::function<bool(uint32_t)>& read)
{
    uint64_t keys = 0;
    uint32_t first = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        if (!read(first)) {
            return 0;
        }
        first = (first + batch) % objects;
        keys += batch;
        elapsed = SecondsSince(start);
    } while (elapsed < seconds);
    return keys / elapsed;
}

double& RestartOneMillionSeconds()
{
    static double seconds = 0;
    return seconds;
}

bool BatchObjects::Put(const std::string& prefix, uint64_t objectSize, uint32_t count)
{
    size = objectSize;
    const std::vector<char> value(size, 'v');
    for (uint32_t i = 0; i < count; ++i) {
        keys.push_back(prefix + std::to_string(i));
        locations.push_back(ObjLocation{{i % 2, 0}});
        const int result = PutRetrying(keys.back(), value.data(), size, locations.back());
        if (result != KIV_OK) {
            BenchFailed("put failed: %d\n", result);
            return false;
        }
    }
    for (const auto& key : keys) {
        keyPointers.push_back(key.c_str());
    }
    return true;
}

bool BatchObjects::Read(uint32_t first, uint32_t batch, void* const* callerBuffers)
{
    offsets.assign(batch, 0);
    lengths.assign(batch, size);
    readLengths.resize(batch);
    results.resize(batch);
    buffers.assign(callerBuffers, callerBuffers + batch);
    const int result = KivBatchGet(kBenchTenant, keyPointers.data() + first, batch, offsets.data(), lengths.data(),
                                   locations.data() + first, buffers.data(), readLengths.data(), results.data());
    bool ok = result == KIV_OK;
    for (uint32_t i = 0; ok && i < batch; ++i) {
        ok = results[i] == KIV_OK && readLengths[i] == size;
    }
    KivBatchGetFree(kBenchTenant, buffers.data(), batch);
    return ok;
}

namespace {

std::string HostName()
{
    char name[256] = "";
    return gethostname(name, sizeof(name) - 1) == 0 ? name : "";
}

// One object: where and with what the figures were taken, whether every
// section ran (status "ok", or "failed" with the failures in order), and
// the named ratios.
void PrintJson(FILE* out, const std::string& dir, const std::set<int>& sections)
{
    const BenchFigures& figures = Figures();
    nlohmann::ordered_json record{
        {"command", "kiv_engine_bench"},
        {"version", KIV_VERSION},
        {"host", HostName()},
        {"load_average", LoadAverage()},
        {"options", {{"dir", dir}, {"sections", sections.empty() ? std::set<int>{1, 2, 3, 4, 5, 6, 7} : sections}}},
        {"status", figures.failures.empty() ? "ok" : "failed"},
    };
    if (!figures.failures.empty()) {
        record["errors"] = figures.failures;
    }
    record["ratios"] = figures.ratios;
    record["peer"] = figures.peer;
    std::fprintf(out, "%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace
}  // namespace tarn::kiv::bench

int main(int argc, char** argv)
{
    using namespace tarn::kiv::bench;
    int arg = 1;
    const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    FILE* jsonOut = nullptr;
    if (json) {
        ++arg;
        // The readable lines of every section go to standard error.
        std::fflush(stdout);
        jsonOut = fdopen(dup(STDOUT_FILENO), "w");
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    const std::string dir = argc > arg ? argv[arg] : "/tmp";
    std::set<int> sections;
    for (int i = arg + 1; i < argc; ++i) {
        sections.insert(std::atoi(argv[i]));
    }
    auto wanted = [&sections](int section) { return sections.empty() || sections.count(section) != 0; };
    tarn::kiv::KivClientLog::Instance().mLogLevel = 5;  // figures only
    if (wanted(1)) {
        RunMemoryBatchGet();
    }
    if (wanted(2)) {
        RunDiskBatchGet(dir);
    }
    if (wanted(3)) {
        RunPutStream(dir);
    }
    if (wanted(4)) {
        RunIndexCost();
    }
    if (wanted(5)) {
        RunRestart(dir);
    }
    if (wanted(6)) {
        RunCrc();
    }
    if (wanted(7)) {
        RunPeer(dir);
    }
    std::fflush(stdout);
    if (jsonOut != nullptr) {
        PrintJson(jsonOut, dir, sections);
        std::fclose(jsonOut);
    }
    return 0;
}
