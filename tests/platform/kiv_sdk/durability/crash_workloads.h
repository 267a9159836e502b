#ifndef KIV_CRASH_WORKLOADS_H
#define KIV_CRASH_WORKLOADS_H

// The workloads of the crash driver: what each one does to the engine and
// how long the crash test lets it run before the kill.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_setup.h"

namespace tarn::kiv::test::crash {

// The cache every object workload writes to; the cache workload's own
// caches are kCycleTenantBase + 10 * thread + n.
constexpr uint32_t kMainTenant = 7;
constexpr uint32_t kCycleTenantBase = 100;
constexpr uint32_t kCycleTenantsPerThread = 3;

struct Workload {
    std::string name;
    std::string what;  // one line for the test report
    EngineSetup setup;
    int threads = 4;
    int keysPerThread = 32;
    bool sequentialKeys = false;  // walk the keys in order instead of at random
    // Value sizes are drawn from this table (each lowered by a little jitter).
    std::vector<uint64_t> sizes;
    int deletePercent = 0;
    // Each thread creates a cache, fills it, deletes a few objects and
    // destroys it, round after round.
    bool cacheCycles = false;
    // Every this many operations per thread: a clean stop and start while
    // the threads wait. 0: none.
    int cleanRestartEveryOps = 0;
    // The crash test kills the driver this long after it is ready.
    int killAfterMinMs = 50;
    int killAfterMaxMs = 1500;
};

const std::vector<Workload>& Workloads();
// Null for an unknown name.
const Workload* FindWorkload(std::string_view name);

// Configures the settings holder for w and starts the engine on one disk
// file and a data directory; the engine's result.
int StartWorkloadEngine(const Workload& w, const std::string& dataDir, const std::string& diskFile);

// Size of the value that version `version` of key has under workload w.
uint64_t ValueSize(const Workload& w, std::string_view key, uint64_t version);
// The bytes of that value: any two (key, version) pairs differ.
void FillValue(std::string_view key, uint64_t version, std::string& out, uint64_t size);

// Where key lives: spread over every partition of the workload's engine.
ObjLocation KeyLocation(const Workload& w, std::string_view key);

// The key of object `index` of thread `thread` in cache `tenant`, as the
// event log spells it: "<tenant>:t<thread>k<index>".
std::string ObjectKey(uint32_t tenant, int thread, int index);
// The cache of a key of that form; false when key has no tenant prefix.
bool TenantOfKey(std::string_view key, uint32_t& tenant);
// The key without its tenant prefix, as the engine stores it.
std::string_view EngineKey(std::string_view key);

}  // namespace tarn::kiv::test::crash

#endif
