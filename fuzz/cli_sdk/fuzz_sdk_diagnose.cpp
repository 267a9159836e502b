// Feeds arbitrary console lines to the plug-in's process function while the
// test SDK answers with arbitrary results. Input layout: byte 0 picks the
// sub-command word (or keeps the typed one), byte 1 the SDK's answers, byte 2
// the state of the process; the rest is the typed words, separated by '\n'.
// File paths are kept inside a private directory: the harness must never
// write where the fuzzer points it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fake_kiv_sdk.h"
#include "kiv_client.h"
#include "recording_agent.h"
#include "sdk_diagnose.h"

namespace {

using tarn::kiv::CmNodeId;
using tarn::kiv::CmNodeInfo;
using tarn::kiv::CmPtInfo;
using tarn::kiv::FlowInstance;
using tarn::kiv::KivClient;
using tarn::kiv::MakeRef;
using tarn::kiv::MirrorClient;
using tarn::kiv::Ref;
using tarn::kiv::testing::FakeSdk;
using tarn::kiv::testing::RecordingAgent;

const char* const kWords[] = {"list",         "create",      "open",     "destroy",       "put",
                              "get",          "stat",        "exist",    "listall",       "load",
                              "delete",       "adddisk",     "show",     "trace",         "notifyupdate",
                              "finishupdate", "checkupdate", "cachehit", "cacheresource", "exit"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

const char* const kOperations[] = {"KivCreateCache",
                                   "KivGetCache",
                                   "KivDestroyCache",
                                   "KivCalcLocation",
                                   "KivPut",
                                   "KivGet",
                                   "KivStat",
                                   "KivBatchExist",
                                   "KivLoad",
                                   "KivDelete",
                                   "KivListAll",
                                   "KivShowCacheHitRatio",
                                   "KivShowCacheResource"};

struct Sandbox {
    std::string dir;
    std::string valueFile;
};

// Never destroyed, so that the exit handler removing it can still read it.
const Sandbox& TheSandbox()
{
    static const Sandbox* const sandbox = [] {
        char pattern[] = "/tmp/fuzz_sdk_diagnose.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        const auto* s = new Sandbox{made, std::string(made) + "/value"};
        FILE* file = std::fopen(s->valueFile.c_str(), "w");
        if (file == nullptr) {
            std::abort();
        }
        std::fputs("0123456789abcdef", file);
        std::fclose(file);
        std::atexit([] { std::filesystem::remove_all(TheSandbox().dir); });
        return s;
    }();
    return *sandbox;
}

Ref<MirrorClient> SmallCluster()
{
    Ref<MirrorClient> mirror = MakeRef<MirrorClient>();
    CmPtInfo pt;
    pt.ptId = 1;
    pt.copies = {{1, 0, 0}, {2, 1, 0}};
    mirror->mPtTable[1] = pt;
    CmNodeInfo node;
    node.id = CmNodeId(0, 1);
    node.ip = "127.0.0.1";
    node.disks = {{0, 0}};
    mirror->mNodeTable[node.id] = node;
    mirror->mLocalNodeId = node.id;
    mirror->mFlowTable[1] = MakeRef<FlowInstance>(5);
    mirror->mFlowTable[2] = nullptr;
    return mirror;
}

ObjInfo Object(const char* key, time_t time)
{
    ObjInfo info{};
    std::snprintf(info.key, sizeof(info.key), "%s", key);
    info.size = 3;
    info.time = time;
    return info;
}

void ProgramSdk(uint8_t answers)
{
    FakeSdk& sdk = FakeSdk::Get();
    for (const char* operation : kOperations) {
        if ((answers & 1) != 0) {
            sdk.results[operation] = answers >> 1;
        }
    }
    sdk.openedCacheId = answers;
    sdk.existFlag = answers & 2;
    sdk.loadCompletion = answers & 4;
    sdk.storedValue = std::string(answers & 15, 'v');
    if ((answers & 8) != 0) {
        sdk.reportedLength = uint64_t{1} << (answers & 63);
    }
    // Times that ctime cannot render too.
    const time_t time = (answers & 16) != 0 ? INT64_MAX : answers;
    sdk.statInfo = Object("k", time);
    sdk.listed = {Object("a", time), Object("b", -time)};
    CacheHitStat hits{};
    hits.wcache_total = answers & 32;
    hits.rcache_hit = answers;
    sdk.clusterHits = hits;
    sdk.nodeHits = {hits, hits};
    CacheResourceInfo resource{};
    resource.rCacheMemCapacity = answers & 64;
    resource.rCacheDiskCapacity = 1;
    resource.wCacheMemCapacity = 1;
    resource.wCacheDiskCapacity = answers;
    resource.wCacheMemUsedSize = UINT64_MAX;
    sdk.resources = {resource};
    sdk.traceText = std::string(answers & 128, 't');
}

// put reads word 2 and get writes word 5: both stay inside the sandbox.
void ConfineFiles(std::vector<std::string>& words, uint8_t state)
{
    const Sandbox& sandbox = TheSandbox();
    const std::string choices[] = {sandbox.valueFile, sandbox.dir + "/out", sandbox.dir + "/missing/x", sandbox.dir};
    const std::string& path = choices[state & 3];
    if (words[0] == "put" && words.size() > 2) {
        words[2] = path == sandbox.dir + "/out" ? sandbox.valueFile : path;
    }
    if (words[0] == "get" && words.size() > 5) {
        words[5] = path == sandbox.valueFile ? sandbox.dir + "/out" : path;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const bool bound = tarn::kiv::diagnose::KivSdkCommand::Initialize() == 0;
    if (!bound || size < 3) {
        return 0;
    }
    const uint8_t pick = data[0];
    const uint8_t answers = data[1];
    const uint8_t state = data[2];

    std::vector<std::string> words(1);
    for (std::size_t i = 3; i < size; ++i) {
        if (data[i] == '\n') {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (pick < kWordCount * 8) {
        words[0] = kWords[pick % kWordCount];
    }
    // The benchmarks start worker threads against an SDK that is not made for
    // them and wait for seconds by design; their input checks have tests of
    // their own.
    static const std::set<std::string> kBenchmarkWords = {"perf", "batchget", "batchgetperf", "batchgetmixperf"};
    if (kBenchmarkWords.count(words[0]) != 0) {
        return 0;
    }
    ConfineFiles(words, state);

    FakeSdk::Reset();
    ProgramSdk(answers);
    tarn::kiv::diagnose::gTenantId = (state & 4) != 0 ? state : tarn::kiv::diagnose::kNoOpenCache;
    KivClient::Instance().SetMirrorClient((state & 8) != 0 ? SmallCluster() : nullptr);

    RecordingAgent::RunLine(words);
    RecordingAgent::TakeOutput();
    return 0;
}
