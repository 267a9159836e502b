/*
 * Checks what the engine recovered against an Expectation read from a file. VerifyRecovered starts
 * the engine on the stopped data and runs Verifier::Check, which reads every expected cache and
 * object and judges them. It then shuts the engine down, starts it again, and runs CheckUnchanged
 * to compare a second set of reads with the first. Observe fills mObserved and mCacheExists, which
 * Check, CheckUnchanged and Summary all use, so Check must come first; Summary calls at() on
 * mObserved. Read identifies the read bytes by regenerating candidate values with FillValue, and
 * CheckListing cross-checks each cache's listing against those reads.
 */
#include "crash_verifier.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "crash_expectation.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv::test::crash {
namespace {

// What a read of an object found.
struct Observed {
    // detail holds the version for kPresent, the byte count for kWrongBytes and the engine result
    // for kUnreadable, and stays 0 for kAbsent.
    enum Kind { kAbsent, kPresent, kWrongBytes, kUnreadable } kind = kAbsent;
    uint64_t detail = 0;  // the version, the byte count or the result

    // Kind and detail are both compared, so a different version after the restart counts as a
    // change.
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
            // An existing cache that may not exist was destroyed with an acknowledgement; an
            // absent cache that may not be absent was lost.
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
        // Copied because Observe clears both maps.
        const std::map<std::string, Observed> before = mObserved;
        const std::map<uint32_t, bool> cachesBefore = mCacheExists;
        // Mismatches raised from here on, including listing mismatches from Observe, count as
        // restart faults.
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
            // at() throws if Observe has not run.
            const Observed& seen = mObserved.at(key);
            // Found with a version outside the acknowledged set does not count as recovered.
            recovered += seen.kind == Observed::kPresent && outcomes.versions.count(seen.detail) != 0 ? 1 : 0;
        }
        // The first number of mismatches covers only Check, because restart faults are subtracted.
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
            // A cache counts as existing only when KivGetCache returns KIV_OK.
            mCacheExists[tenant] = KivGetCache(tenant, &id) == KIV_OK;
        }
        for (const auto& [key, outcomes] : mExpectation.objects) {
            mObserved[key] = Read(key, outcomes);
        }
        // Listings are checked after all reads, because CheckListing compares against mObserved.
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
        // An object whose cache is missing counts as absent without a read.
        if (!mCacheExists[tenant]) {
            return Observed{};
        }
        const std::string engineKey(EngineKey(key));
        uint64_t readLength = 0;
        // The buffer is kLargestValue + 1 = 262145 bytes. Holds accepts only a read length equal
        // to a version's value size.
        mBuffer.resize(kLargestValue + 1);
        const int result = KivGet(tenant, engineKey.c_str(), 0, mBuffer.size(), KeyLocation(mWorkload, key),
                                  mBuffer.data(), &readLength);
        if (result == KIV_ERR_NOT_FOUND) {
            return Observed{};
        }
        if (result != KIV_OK) {
            return Observed{Observed::kUnreadable, static_cast<uint64_t>(result)};
        }
        // Several versions may hold the same bytes (every empty value does):
        // the bytes are an acknowledged state when any acknowledged version
        // holds them. Otherwise every version ever written is a candidate, to
        // tell an old state from garbage.
        for (const uint64_t version : outcomes.versions) {
            if (Holds(key, version, readLength)) {
                return Observed{Observed::kPresent, version};
            }
        }
        // Counts down from newestVersion through 0 inclusive; testing version-- > 0 keeps the
        // unsigned counter from wrapping. With newestVersion 2, it tries 2, 1, 0.
        for (uint64_t version = outcomes.newestVersion + 1; version-- > 0;) {
            if (Holds(key, version, readLength)) {
                return Observed{Observed::kPresent, version};
            }
        }
        return Observed{Observed::kWrongBytes, readLength};
    }

    // Whether the first readLength bytes of mBuffer are version's value of key.
    bool Holds(const std::string& key, uint64_t version, uint64_t readLength)
    {
        // Lengths are compared first, so FillValue and memcmp run only for a matching size.
        const uint64_t size = ValueSize(mWorkload, key, version);
        if (size != readLength) {
            return false;
        }
        // mExpected is reused across calls as the scratch buffer for the regenerated value.
        FillValue(key, version, mExpected, size);
        return std::memcmp(mBuffer.data(), mExpected.data(), readLength) == 0;
    }

    void Judge(const std::string& key, const ObjectOutcomes& outcomes, const Observed& seen)
    {
        if (seen.kind == Observed::kAbsent) {
            if (!outcomes.mayBeAbsent) {
                // The message names the highest acknowledged version.
                Mismatch(key + " lost: acknowledged version " + std::to_string(*outcomes.versions.rbegin()));
            }
        } else if (seen.kind != Observed::kPresent) {
            // Wrong bytes and unreadable results are mismatches even when absence is allowed.
            Mismatch(key + " " + seen.Text());
        } else if (outcomes.versions.count(seen.detail) == 0) {
            // An empty version set means only absence is allowed, so any version found is a
            // comeback. Otherwise the version found is one that was not acknowledged.
            Mismatch(key +
                     (outcomes.versions.empty() ? " is back after its delete or its cache's destroy: "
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
        // The empty prefix lists every object of the cache.
        const int result = KivListAll(tenant, "", &objects, &count);
        if (result != KIV_OK) {
            Mismatch("listing cache " + std::to_string(tenant) + " failed: " + std::to_string(result));
            return;
        }
        size_t expectedListed = 0;
        const std::string prefix = std::to_string(tenant) + ":";
        for (const auto& [key, seen] : mObserved) {
            // Wrong-bytes and unreadable reads also count as read back; only absent ones are
            // excluded.
            expectedListed += key.compare(0, prefix.size(), prefix) == 0 && seen.kind != Observed::kAbsent ? 1 : 0;
        }
        for (uint64_t i = 0; i < count; ++i) {
            // Each listed key is prefixed with "<tenant>:" to match the log keys held in
            // mObserved.
            auto it = mObserved.find(prefix + objects[i].key);
            if (it == mObserved.end() || it->second.kind == Observed::kAbsent) {
                Mismatch("cache " + std::to_string(tenant) + " lists " + objects[i].key + " that does not read back");
            }
        }
        // For example, five objects read back but four listed gives "lists 4 objects, 5 read
        // back".
        if (count != expectedListed) {
            Mismatch("cache " + std::to_string(tenant) + " lists " + std::to_string(count) + " objects, " +
                     std::to_string(expectedListed) + " read back");
        }
        KivFreeListResources(&objects);
    }

    // 256 << 10 = 262144 bytes.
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

}  // namespace

int VerifyRecovered(const Workload& w, const std::string& dataDir, const std::string& diskFile, const std::string& path)
{
    Expectation expectation;
    std::string error;
    // A malformed expectation exits with 2, apart from the mismatch status 1.
    if (!ParseExpectation(TempDir::ReadFile(path), expectation, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    // crashStartMs measures the start on the data as the driver left it.
    auto start = std::chrono::steady_clock::now();
    int result = StartWorkloadEngine(w, dataDir, diskFile);
    const double crashStartMs = MillisecondsSince(start);
    if (result != KIV_OK) {
        std::printf("mismatch: the engine does not start after the stop: %d\n", result);
        return 1;
    }
    Verifier verifier(w, expectation);
    verifier.Check();
    // The engine is shut down cleanly before the second start, whose state CheckUnchanged
    // compares.
    KivShutdown();
    start = std::chrono::steady_clock::now();
    result = StartWorkloadEngine(w, dataDir, diskFile);
    const double cleanStartMs = MillisecondsSince(start);
    if (result != KIV_OK) {
        std::printf("mismatch: the engine does not start after a clean stop: %d\n", result);
        return 1;
    }
    verifier.CheckUnchanged();
    KivShutdown();
    verifier.Summary(crashStartMs, cleanStartMs);
    // Mismatches include the restart faults, so any difference after the clean restart also fails
    // with 1.
    return verifier.Mismatches() == 0 ? 0 : 1;
}

}  // namespace tarn::kiv::test::crash
