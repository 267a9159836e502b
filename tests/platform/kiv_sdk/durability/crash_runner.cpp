#include "crash_runner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarn::kiv::test::crash {
namespace {

// A put refused with a transient code is tried again this often.
constexpr int kTransientRetries = 200;
constexpr auto kTransientPause = std::chrono::milliseconds(5);
// A driver nobody stops ends by itself.
constexpr int kLongestRunSeconds = 120;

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
            const int result = KivPut(tenant, engineKey.c_str(), value.data(), value.size(),
                                      KeyLocation(mWorkload, key));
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

}  // namespace

int RunWorkload(const Workload& w, uint64_t seed, const std::string& dataDir, const std::string& diskFile, int logFd)
{
    // Dies with the test; SIGTERM is taken by sigwait below, never by a
    // thread (engine threads inherit this mask).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const EventLog log(logFd);
    int result = StartWorkloadEngine(w, dataDir, diskFile);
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
        const int started = StartWorkloadEngine(w, dataDir, diskFile);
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

}  // namespace tarn::kiv::test::crash
