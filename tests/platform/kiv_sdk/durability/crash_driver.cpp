// Drives the engine for the crash tests, in a process of its own that the
// test kills.
//
//   kiv_crash_driver run WORKLOAD SEED DATA_DIR DISK_FILE LOG_FD
//     starts the engine on DISK_FILE, runs WORKLOAD from several threads and
//     writes the event log (crash_expectation.h) to LOG_FD until it is killed
//     or receives SIGTERM, which stops it cleanly (KivShutdown, exit 0).
//   kiv_crash_driver verify WORKLOAD DATA_DIR DISK_FILE EXPECTATION_FILE
//     starts the engine on the same files, checks every cache and object of
//     the expectation, stops and starts once more and checks that nothing
//     changed; prints one "mismatch:" line per fault and a "verify:" summary,
//     and exits 0 when everything matched.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash_expectation.h"
#include "crash_workloads.h"
#include "kiv_service.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test::crash {
namespace {

// A put refused with a transient code is tried again this often.
constexpr int kTransientRetries = 200;
constexpr auto kTransientPause = std::chrono::milliseconds(5);
// A driver nobody stops ends by itself.
constexpr int kLongestRunSeconds = 120;

int StartEngine(const Workload& w, const std::string& dataDir, const std::string& diskFile)
{
    const int result = ConfigureEngine(w.setup, {diskFile});
    return result != KIV_OK ? result : KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{dataDir, ""});
}

class EventLog {
public:
    explicit EventLog(int fd) : mFd(fd) {}

    // One write() per line: lines of concurrent threads never interleave,
    // and a line is in the pipe once this returns.
    void Line(const std::string& text) const
    {
        const std::string line = text + "\n";
        if (write(mFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            _exit(3);  // the test is gone
        }
    }

    void Begin(const char* op, const std::string& key, uint64_t version) const
    {
        Line(std::string("begin ") + op + " " + key + " " + std::to_string(version));
    }

    void Ack(const char* op, const std::string& key, uint64_t version, int result) const
    {
        Line(std::string("ack ") + op + " " + key + " " + std::to_string(version) + " " + std::to_string(result));
    }

private:
    int mFd;
};

class Runner {
public:
    Runner(const Workload& w, uint64_t seed, const EventLog& log) : mWorkload(w), mSeed(seed), mLog(log) {}

    // Runs the workload on `threads` threads until Stop(); at each clean
    // restart point, restart is called by the last thread to reach it while
    // the others wait.
    void Start(std::function<void()> restart)
    {
        mRestart = std::move(restart);
        mBarrier.emplace(mWorkload.threads, RestartStep{this});
        for (int t = 0; t < mWorkload.threads; ++t) {
            mThreads.emplace_back([this, t] { mWorkload.cacheCycles ? CacheCycles(t) : Objects(t); });
        }
    }

    void Stop()
    {
        mStop.store(true);
        for (auto& thread : mThreads) {
            thread.join();
        }
    }

private:
    struct RestartStep {
        Runner* runner;
        void operator()() noexcept
        {
            if (!runner->mStop.load()) {
                runner->mRestart();
            }
        }
    };

    // Puts version `version` of key, again while the engine answers with a
    // transient code; value is the caller's buffer, reused.
    void Put(uint32_t tenant, const std::string& key, uint64_t version, std::string& value)
    {
        FillValue(key, version, value, ValueSize(mWorkload, key, version));
        const std::string engineKey(EngineKey(key));
        for (int attempt = 0; attempt < kTransientRetries; ++attempt) {
            mLog.Begin("put", key, version);
            const int result =
                KivPut(tenant, engineKey.c_str(), value.data(), value.size(), KeyLocation(mWorkload, key));
            mLog.Ack("put", key, version, result);
            if (result != KIV_ERR_NO_SPACE_RETRY && result != KIV_ERR_BUSY) {
                return;
            }
            std::this_thread::sleep_for(kTransientPause);
        }
    }

    void Delete(uint32_t tenant, const std::string& key, uint64_t version)
    {
        const std::string engineKey(EngineKey(key));
        mLog.Begin("del", key, version);
        mLog.Ack("del", key, version, KivDelete(tenant, engineKey.c_str(), KeyLocation(mWorkload, key)));
    }

    // Puts and deletes on the thread's own keys of the main cache.
    void Objects(int thread)
    {
        std::mt19937_64 random(mSeed * 1000 + static_cast<uint64_t>(thread));
        std::vector<uint64_t> versions(static_cast<size_t>(mWorkload.keysPerThread), 0);
        std::string value;
        const uint64_t restartEvery = static_cast<uint64_t>(mWorkload.cleanRestartEveryOps);
        for (uint64_t n = 0; !mStop.load(); ++n) {
            if (restartEvery != 0 && n != 0 && n % restartEvery == 0) {
                mBarrier->arrive_and_wait();
            }
            const size_t index = mWorkload.sequentialKeys ? n % versions.size() : random() % versions.size();
            const std::string key = ObjectKey(kMainTenant, thread, static_cast<int>(index));
            const uint64_t version = ++versions[index];
            if (static_cast<int>(random() % 100) < mWorkload.deletePercent) {
                Delete(kMainTenant, key, version);
            } else {
                Put(kMainTenant, key, version, value);
            }
        }
        if (restartEvery != 0) {
            mBarrier->arrive_and_drop();  // the others restart without this thread
        }
    }

    // Round after round: create a cache, fill it and delete a few of its
    // objects. A cache of an odd round is destroyed at once, while its
    // objects may still be on their way to disk; one of an even round is
    // kept until the next even round, so a filled cache is always there.
    // Tenant ids come back every few rounds: objects of a destroyed cache
    // that return would show up in its successor.
    void CacheCycles(int thread)
    {
        std::mt19937_64 random(mSeed * 1000 + static_cast<uint64_t>(thread));
        std::map<std::string, uint64_t> versions;
        std::string value;
        std::string kept;
        uint64_t keptRound = 0;
        for (uint64_t round = 1; !mStop.load(); ++round) {
            const uint32_t tenant = kCycleTenantBase + 10 * static_cast<uint32_t>(thread) +
                                    static_cast<uint32_t>(round % kCycleTenantsPerThread);
            const std::string name = std::to_string(tenant);
            mLog.Begin("create", name, round);
            const int created = KivCreateCache(tenant, KivCacheAttr{1, 2});
            mLog.Ack("create", name, round, created);
            if (created != KIV_OK) {
                return;  // the verifier reports what the log shows
            }
            for (int i = 0; i < mWorkload.keysPerThread && !mStop.load(); ++i) {
                const std::string key = ObjectKey(tenant, thread, i);
                Put(tenant, key, ++versions[key], value);
            }
            for (int i = 0; i < 3 && !mStop.load(); ++i) {
                const int index = static_cast<int>(random() % static_cast<uint64_t>(mWorkload.keysPerThread));
                const std::string key = ObjectKey(tenant, thread, index);
                Delete(tenant, key, ++versions[key]);
            }
            if (mStop.load()) {
                return;  // a clean stop leaves the caches and their objects
            }
            if (round % 2 == 1) {
                Destroy(name, round);
                continue;
            }
            if (!kept.empty()) {
                Destroy(kept, keptRound);
            }
            kept = name;
            keptRound = round;
        }
    }

    void Destroy(const std::string& tenant, uint64_t round)
    {
        mLog.Begin("destroy", tenant, round);
        mLog.Ack("destroy", tenant, round, KivDestroyCache(static_cast<uint32_t>(std::stoul(tenant))));
    }

    const Workload& mWorkload;
    const uint64_t mSeed;
    const EventLog& mLog;
    std::atomic<bool> mStop{false};
    std::function<void()> mRestart;
    std::optional<std::barrier<RestartStep>> mBarrier;
    std::vector<std::thread> mThreads;
};

int Run(const Workload& w, uint64_t seed, const std::string& dataDir, const std::string& diskFile, int logFd)
{
    // Dies with the test; SIGTERM is taken by sigwait below, never by a
    // thread (engine threads inherit this mask).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const EventLog log(logFd);
    int result = StartEngine(w, dataDir, diskFile);
    if (result != KIV_OK) {
        std::fprintf(stderr, "engine start failed: %d\n", result);
        return 2;
    }
    const std::string main = std::to_string(kMainTenant);
    log.Begin("create", main, 0);
    result = KivCreateCache(kMainTenant, KivCacheAttr{3, 4});
    log.Ack("create", main, 0, result);
    if (result != KIV_OK) {
        return 2;
    }
    log.Line("ready");
    Runner runner(w, seed, log);
    runner.Start([&] {
        KivShutdown();
        const int started = StartEngine(w, dataDir, diskFile);
        uint64_t id = 0;
        if (started != KIV_OK || KivGetCache(kMainTenant, &id) != KIV_OK) {
            std::fprintf(stderr, "clean restart failed: start %d, cache %d\n", started, KivGetCache(kMainTenant, &id));
            _exit(2);
        }
        log.Line("restart");
    });
    const timespec limit{kLongestRunSeconds, 0};
    sigtimedwait(&term, nullptr, &limit);
    runner.Stop();
    KivShutdown();
    log.Line("stopped");
    return 0;
}

// What a read of an object found.
struct Observed {
    enum Kind { kAbsent, kPresent, kWrongBytes, kUnreadable } kind = kAbsent;
    uint64_t detail = 0;  // the version, the byte count or the result

    bool operator==(const Observed&) const = default;

    std::string Text() const
    {
        switch (kind) {
            case kPresent:
                return "version " + std::to_string(detail);
            case kWrongBytes:
                return std::to_string(detail) + " bytes of no version written";
            case kUnreadable:
                return "unreadable (result " + std::to_string(detail) + ")";
            default:
                return "absent";
        }
    }
};

class Verifier {
public:
    Verifier(const Workload& w, const Expectation& expectation) : mWorkload(w), mExpectation(expectation) {}

    // Reads every cache and object and judges them against the expectation.
    void Check()
    {
        Observe();
        for (const auto& [tenant, outcomes] : mExpectation.caches) {
            const bool exists = mCacheExists[tenant];
            if (exists ? !outcomes.mayExist : !outcomes.mayBeAbsent) {
                Mismatch("cache " + std::to_string(tenant) + (exists ? " is back after its destroy" : " is gone"));
            }
        }
        for (const auto& [key, outcomes] : mExpectation.objects) {
            Judge(key, outcomes, mObserved[key]);
        }
    }

    // After a clean restart, everything must be as Check() saw it.
    void CheckUnchanged()
    {
        const std::map<std::string, Observed> before = mObserved;
        const std::map<uint32_t, bool> cachesBefore = mCacheExists;
        const size_t faults = mMismatches;
        Observe();
        for (const auto& [tenant, exists] : cachesBefore) {
            if (mCacheExists[tenant] != exists) {
                Mismatch("cache " + std::to_string(tenant) + " changed at the clean restart");
            }
        }
        for (const auto& [key, seen] : before) {
            if (!(mObserved[key] == seen)) {
                Mismatch(key + " changed at the clean restart: " + seen.Text() + " before, " + mObserved[key].Text() +
                         " after");
            }
        }
        mRestartFaults = mMismatches - faults;
    }

    // "recovered" counts the objects that had to exist and were found as
    // acknowledged (after the clean restart).
    void Summary(double crashStartMs, double cleanStartMs) const
    {
        size_t mustExist = 0;
        size_t recovered = 0;
        for (const auto& [key, outcomes] : mExpectation.objects) {
            if (outcomes.mayBeAbsent) {
                continue;
            }
            ++mustExist;
            const Observed& seen = mObserved.at(key);
            recovered += seen.kind == Observed::kPresent && outcomes.versions.count(seen.detail) != 0 ? 1 : 0;
        }
        std::printf("verify: %zu objects known, %zu must exist, %zu recovered; %zu mismatches, %zu more at the clean "
                    "restart; start %.0f ms after the stop, %.0f ms after the clean restart\n",
                    mExpectation.objects.size(), mustExist, recovered, mMismatches - mRestartFaults, mRestartFaults,
                    crashStartMs, cleanStartMs);
    }

    size_t Mismatches() const { return mMismatches; }

private:
    void Mismatch(const std::string& text)
    {
        // The first ones tell the story; the count says how many more.
        if (++mMismatches <= 40) {
            std::printf("mismatch: %s\n", text.c_str());
        }
    }

    void Observe()
    {
        mObserved.clear();
        mCacheExists.clear();
        for (const auto& [tenant, outcomes] : mExpectation.caches) {
            uint64_t id = 0;
            mCacheExists[tenant] = KivGetCache(tenant, &id) == KIV_OK;
        }
        for (const auto& [key, outcomes] : mExpectation.objects) {
            mObserved[key] = Read(key, outcomes);
        }
        for (const auto& [tenant, exists] : mCacheExists) {
            if (exists) {
                CheckListing(tenant);
            }
        }
    }

    Observed Read(const std::string& key, const ObjectOutcomes& outcomes)
    {
        uint32_t tenant = 0;
        TenantOfKey(key, tenant);
        if (!mCacheExists[tenant]) {
            return Observed{};
        }
        const std::string engineKey(EngineKey(key));
        uint64_t readLength = 0;
        mBuffer.resize(kLargestValue + 1);
        const int result = KivGet(tenant, engineKey.c_str(), 0, mBuffer.size(), KeyLocation(mWorkload, key),
                                  mBuffer.data(), &readLength);
        if (result == KIV_ERR_NOT_FOUND) {
            return Observed{};
        }
        if (result != KIV_OK) {
            return Observed{Observed::kUnreadable, static_cast<uint64_t>(result)};
        }
        // Every version ever written is a candidate, to tell an old state
        // from garbage.
        for (uint64_t version = outcomes.newestVersion + 1; version-- > 0;) {
            const uint64_t size = ValueSize(mWorkload, key, version);
            if (size != readLength) {
                continue;
            }
            FillValue(key, version, mExpected, size);
            if (std::memcmp(mBuffer.data(), mExpected.data(), readLength) == 0) {
                return Observed{Observed::kPresent, version};
            }
        }
        return Observed{Observed::kWrongBytes, readLength};
    }

    void Judge(const std::string& key, const ObjectOutcomes& outcomes, const Observed& seen)
    {
        if (seen.kind == Observed::kAbsent) {
            if (!outcomes.mayBeAbsent) {
                Mismatch(key + " lost: acknowledged version " + std::to_string(*outcomes.versions.rbegin()));
            }
        } else if (seen.kind != Observed::kPresent) {
            Mismatch(key + " " + seen.Text());
        } else if (outcomes.versions.count(seen.detail) == 0) {
            Mismatch(key + (outcomes.versions.empty() ? " is back after its delete or its cache's destroy: "
                                                      : " holds an older state: ") +
                     seen.Text());
        }
    }

    // The listing and the reads must agree: a listed key reads back, and
    // every object read is listed.
    void CheckListing(uint32_t tenant)
    {
        ObjInfo* objects = nullptr;
        uint64_t count = 0;
        const int result = KivListAll(tenant, "", &objects, &count);
        if (result != KIV_OK) {
            Mismatch("listing cache " + std::to_string(tenant) + " failed: " + std::to_string(result));
            return;
        }
        size_t expectedListed = 0;
        const std::string prefix = std::to_string(tenant) + ":";
        for (const auto& [key, seen] : mObserved) {
            expectedListed += key.compare(0, prefix.size(), prefix) == 0 && seen.kind != Observed::kAbsent ? 1 : 0;
        }
        for (uint64_t i = 0; i < count; ++i) {
            auto it = mObserved.find(prefix + objects[i].key);
            if (it == mObserved.end() || it->second.kind == Observed::kAbsent) {
                Mismatch("cache " + std::to_string(tenant) + " lists " + objects[i].key + " that does not read back");
            }
        }
        if (count != expectedListed) {
            Mismatch("cache " + std::to_string(tenant) + " lists " + std::to_string(count) + " objects, " +
                     std::to_string(expectedListed) + " read back");
        }
        KivFreeListResources(&objects);
    }

    static constexpr uint64_t kLargestValue = 256 << 10;
    const Workload& mWorkload;
    const Expectation& mExpectation;
    std::map<std::string, Observed> mObserved;
    std::map<uint32_t, bool> mCacheExists;
    std::string mBuffer;
    std::string mExpected;
    size_t mMismatches = 0;
    size_t mRestartFaults = 0;
};

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int Verify(const Workload& w, const std::string& dataDir, const std::string& diskFile, const std::string& path)
{
    Expectation expectation;
    std::string error;
    if (!ParseExpectation(TempDir::ReadFile(path), expectation, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    int result = StartEngine(w, dataDir, diskFile);
    const double crashStartMs = MillisecondsSince(start);
    if (result != KIV_OK) {
        std::printf("mismatch: the engine does not start after the stop: %d\n", result);
        return 1;
    }
    Verifier verifier(w, expectation);
    verifier.Check();
    KivShutdown();
    start = std::chrono::steady_clock::now();
    result = StartEngine(w, dataDir, diskFile);
    const double cleanStartMs = MillisecondsSince(start);
    if (result != KIV_OK) {
        std::printf("mismatch: the engine does not start after a clean stop: %d\n", result);
        return 1;
    }
    verifier.CheckUnchanged();
    KivShutdown();
    verifier.Summary(crashStartMs, cleanStartMs);
    return verifier.Mismatches() == 0 ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: kiv_crash_driver run WORKLOAD SEED DATA_DIR DISK_FILE LOG_FD\n"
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
        return Run(*w, std::strtoull(argv[3], nullptr, 10), argv[4], argv[5], std::atoi(argv[6]));
    }
    if (mode == "verify" && argc == 6) {
        return Verify(*w, argv[3], argv[4], argv[5]);
    }
    return Usage();
}
