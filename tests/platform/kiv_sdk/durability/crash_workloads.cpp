/*
 * Defines the crash-test workloads and derives keys, value sizes, value bytes and partitions
 * deterministically from a key and a version. Workloads() builds the table once, FindWorkload
 * looks entries up by name, and StartWorkloadEngine turns a workload's setup into engine options
 * and starts the engine. ValueSize and FillValue both seed from HashOf(key, version), so any code
 * holding the same workload can recompute a value without it being stored. ObjectKey, TenantOfKey
 * and EngineKey convert between the "<tenant>:t<thread>k<index>" form and the key the engine
 * stores.
 */
#include "crash_workloads.h"

#include <cstring>

namespace tarn::kiv::test::crash {
namespace {

uint64_t Mix(uint64_t x)
{
    // splitmix64's finaliser: every input bit moves every output bit.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// FNV-1a over the key bytes, then combined with the mixed version and mixed again, so two versions
// of one key give unrelated hashes.
uint64_t HashOf(std::string_view key, uint64_t version)
{
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (unsigned char c : key) {
        h = (h ^ c) * 0x100000001B3ull;
    }
    return Mix(h ^ Mix(version));
}

// Sizes around the inline limit of a record (a 4 KiB block less the record
// header and key), empty values, and whole blocks.
const std::vector<uint64_t> kMixedSizes = {0,     1,     100,   2000,   3990,   4096,  4097,
                                           12288, 65536, 98304, 200000, 262144, 262144};
const std::vector<uint64_t> kSmallSizes = {0, 1, 700, 3990, 4096, 9000, 16384, 65536};
const std::vector<uint64_t> kLargeSizes = {98304, 131072, 196608, 262144};

// The engine's settings with memory of memCap bytes that the evictor keeps
// at memEvictLevel percent, on one disk file of diskBytes.
EngineSetup SmallEngine(uint64_t memCap, uint64_t memEvictLevel, uint64_t diskBytes = 64ull << 20)
{
    EngineSetup setup;
    setup.memCap = memCap;
    setup.memEvictLevel = memEvictLevel;
    setup.devFileBytes = diskBytes;
    setup.segmentSize = 1 << 20;
    return setup;
}

constexpr uint64_t kMiB = 1 << 20;

std::vector<Workload> MakeWorkloads()
{
    return {
        {.name = "puts",
         .what = "new keys of mixed sizes (0 B to 256 KiB), later overwritten",
         .setup = SmallEngine(16 * kMiB, 90),
         .keysPerThread = 64,
         .sequentialKeys = true,
         .sizes = kMixedSizes},
        {.name = "overwrites",
         .what = "overwrites of 8 keys per thread",
         .setup = SmallEngine(16 * kMiB, 90),
         .keysPerThread = 8,
         .sizes = kSmallSizes},
        // Small memory: deleted objects were on disk before.
        {.name = "deletes",
         .what = "puts and deletes, half each, of 32 keys per thread",
         .setup = SmallEngine(4 * kMiB, 10),
         .sizes = kSmallSizes,
         .deletePercent = 50},
        {.name = "caches",
         .what = "caches created, filled, thinned and destroyed",
         .setup = SmallEngine(2 * kMiB, 0),
         .threads = 3,
         .keysPerThread = 30,
         .sizes = kSmallSizes,
         .cacheCycles = true},
        {.name = "compaction",
         .what = "overwrites of 16 MiB of live data on a 48 MiB disk with objects leaving memory",
         .setup = SmallEngine(4 * kMiB, 10, 48 * kMiB),
         .threads = 3,
         .keysPerThread = 40,
         .sizes = kLargeSizes,
         .deletePercent = 10,
         .killAfterMinMs = 1500,
         .killAfterMaxMs = 4000},
        {.name = "restart",
         .what = "puts and deletes with a clean stop and start every 400 per thread",
         .setup = SmallEngine(16 * kMiB, 90),
         .sizes = kMixedSizes,
         .deletePercent = 30,
         .cleanRestartEveryOps = 400,
         .killAfterMinMs = 200,
         .killAfterMaxMs = 3000},
    };
}

}  // namespace

const std::vector<Workload>& Workloads()
{
    // A function-local static is built on the first call only, so the pointers FindWorkload
    // returns stay valid for the rest of the program.
    static const std::vector<Workload> all = MakeWorkloads();
    return all;
}

const Workload* FindWorkload(std::string_view name)
{
    for (const Workload& w : Workloads()) {
        if (w.name == name) {
            return &w;
        }
    }
    return nullptr;
}

int StartWorkloadEngine(const Workload& w, const std::string& dataDir, const std::string& diskFile)
{
    engine::EngineOptions options;
    // When the options cannot be made, their error code is returned and the engine is not started.
    const int result = MakeTestEngineOptions(w.setup, dataDir, {diskFile}, options);
    return result != KIV_OK ? result : engine::StartEngine(options);
}

// Needs a nonempty size table. The low bits pick the base size, and the high 32 bits take off a
// jitter in [0, base/16]. For base 4096 the size lands in 3840..4096. For base 0 the jitter is x %
// 1 = 0, so the size stays 0 and never underflows.
uint64_t ValueSize(const Workload& w, std::string_view key, uint64_t version)
{
    const uint64_t h = HashOf(key, version);
    const uint64_t base = w.sizes[h % w.sizes.size()];
    return base - (h >> 32) % (base / 16 + 1);
}

// Each Mix step yields 8 bytes. The last step copies only what is left, so size 13 copies 8 bytes
// and then 5. Size 0 leaves out empty.
void FillValue(std::string_view key, uint64_t version, std::string& out, uint64_t size)
{
    out.resize(size);
    uint64_t state = HashOf(key, version);
    for (uint64_t i = 0; i < size; i += sizeof(uint64_t)) {
        state = Mix(state);
        std::memcpy(out.data() + i, &state, std::min<uint64_t>(sizeof(uint64_t), size - i));
    }
}

// Hashes with version 0, so every version of a key maps to the same partition.
ObjLocation KeyLocation(const Workload& w, std::string_view key)
{
    return ObjLocation{{HashOf(key, 0) % static_cast<uint64_t>(w.setup.ptsCount), 0}};
}

std::string ObjectKey(uint32_t tenant, int thread, int index)
{
    return std::to_string(tenant) + ":t" + std::to_string(thread) + "k" + std::to_string(index);
}

// Rejects a missing colon, an empty prefix and any non-digit. The check before each multiply keeps
// value from overflowing 64 bits. tenant is written before the final range test, so "4294967296:x"
// stores a truncated tenant and still returns false.
bool TenantOfKey(std::string_view key, uint32_t& tenant)
{
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    uint64_t value = 0;
    for (char c : key.substr(0, colon)) {
        if (c < '0' || c > '9' || value > UINT32_MAX) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    tenant = static_cast<uint32_t>(value);
    return value <= UINT32_MAX;
}

// A key with no colon comes back unchanged.
std::string_view EngineKey(std::string_view key)
{
    const size_t colon = key.find(':');
    return colon == std::string_view::npos ? key : key.substr(colon + 1);
}

}  // namespace tarn::kiv::test::crash
