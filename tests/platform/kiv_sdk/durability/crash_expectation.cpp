/*
 * Replays the driver's event log to work out which states of each object and cache recovery may
 * show, and converts that result to and from text. ExpectationFromLog splits the log on newlines
 * and feeds each line to Replay::Line, which sends begin lines to Begin and ack lines to Ack.
 * These keep, per key and per tenant, the last successfully acknowledged state and any operation
 * begun but not yet acknowledged. Result is called last: it turns that state into an Expectation
 * and adds the in-flight counts. Malformed or inconsistent lines go into LogCounts::errors and the
 * replay continues.
 */
#include "crash_expectation.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "crash_workloads.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::test::crash {
namespace {

// present and version hold the last state acknowledged with 0. inFlight holds the op and version
// of a begin that has no matching ack yet.
struct KeyState {
    bool present = false;
    uint64_t version = 0;
    // Raised at every begin, including ones later refused. This lets the verifier try every
    // version ever written.
    uint64_t newestVersion = 0;
    std::optional<std::pair<std::string, uint64_t>> inFlight;  // op, version
};

struct CacheState {
    bool exists = false;
    std::optional<std::string> inFlight;  // create or destroy
};

class Replay {
public:
    explicit Replay(LogCounts& counts) : mCounts(counts) {}

    void Line(const std::string& line)
    {
        std::istringstream in(line);
        std::string word;
        std::string op;
        std::string key;
        uint64_t version = 0;
        in >> word;
        if (word == "ready") {
            mCounts.ready = true;
            return;
        }
        // Only "restart" is counted; "stopped" is accepted and ignored.
        if (word == "restart" || word == "stopped") {
            mCounts.cleanRestarts += word == "restart" ? 1 : 0;
            return;
        }
        // Begin and ack lines both need op, key and version; an ack line also needs a result after
        // them.
        if ((word != "begin" && word != "ack") || !(in >> op >> key >> version)) {
            mCounts.errors.push_back("malformed: " + line);
            return;
        }
        if (word == "begin") {
            Begin(op, key, version, line);
            return;
        }
        int result = 0;
        if (!(in >> result)) {
            mCounts.errors.push_back("malformed: " + line);
            return;
        }
        Ack(op, key, version, result, line);
    }

    Expectation Result()
    {
        Expectation expectation;
        for (const auto& [tenant, state] : mCaches) {
            CacheOutcomes& outcomes = expectation.caches[tenant];
            // Result sets at least one flag, since exists or !exists always holds. For example, an
            // existing cache with a destroy begun but never acknowledged gets both flags, which is
            // written as "either".
            outcomes.mayExist = state.exists || state.inFlight == "create";
            outcomes.mayBeAbsent = !state.exists || state.inFlight == "destroy";
        }
        for (const auto& [key, state] : mKeys) {
            ObjectOutcomes& outcomes = expectation.objects[key];
            outcomes.newestVersion = state.newestVersion;
            // For example, put v3 acknowledged and then put v4 begun gives versions {3,4}. If del
            // v4 is begun instead, the result is {3} and mayBeAbsent.
            if (state.present) {
                outcomes.versions.insert(state.version);
            } else {
                outcomes.mayBeAbsent = true;
            }
            if (state.inFlight && state.inFlight->first == "put") {
                outcomes.versions.insert(state.inFlight->second);
            } else if (state.inFlight) {
                outcomes.mayBeAbsent = true;
            }
            uint32_t tenant = 0;
            TenantOfKey(key, tenant);
            auto cache = mCaches.find(tenant);
            // An unacknowledged destroy of the key's cache may have removed the object along with
            // the cache.
            if (cache != mCaches.end() && cache->second.inFlight == "destroy") {
                outcomes.mayBeAbsent = true;
            }
        }
        // Counted here rather than during replay, so calling Result twice would count in-flight
        // operations twice.
        for (const auto& [key, state] : mKeys) {
            mCounts.inFlight += state.inFlight ? 1 : 0;
        }
        for (const auto& [tenant, state] : mCaches) {
            mCounts.inFlight += state.inFlight ? 1 : 0;
        }
        return expectation;
    }

private:
    bool IsCacheOp(const std::string& op) const { return op == "create" || op == "destroy"; }

    void Begin(const std::string& op, const std::string& key, uint64_t version, const std::string& line)
    {
        if (IsCacheOp(op)) {
            CacheState& cache = mCaches[static_cast<uint32_t>(std::stoul(key))];
            // A second begin overwrites the first in-flight op after recording the error.
            if (cache.inFlight) {
                mCounts.errors.push_back("two operations in flight: " + line);
            }
            cache.inFlight = op;
            return;
        }
        uint32_t tenant = 0;
        if ((op != "put" && op != "del") || !TenantOfKey(key, tenant)) {
            mCounts.errors.push_back("unknown operation: " + line);
            return;
        }
        KeyState& state = mKeys[key];
        if (state.inFlight) {
            mCounts.errors.push_back("two operations in flight: " + line);
        }
        state.inFlight = std::make_pair(op, version);
        state.newestVersion = std::max(state.newestVersion, version);
    }

    void Ack(const std::string& op, const std::string& key, uint64_t version, int result, const std::string& line)
    {
        // A delete of an absent key is answered "not found": no refusal.
        if (result != 0 && !(op == "del" && result == KIV_ERR_NOT_FOUND)) {
            ++mCounts.refused;
            mCounts.retryCodes += result == KIV_ERR_NO_SPACE_RETRY ? 1 : 0;
        }
        if (IsCacheOp(op)) {
            CacheState& cache = mCaches[static_cast<uint32_t>(std::stoul(key))];
            // An empty optional never equals op, so an ack without a begin is reported.
            if (cache.inFlight != op) {
                mCounts.errors.push_back("acknowledged but not begun: " + line);
            }
            cache.inFlight.reset();
            if (result == 0) {
                // A successful create sets exists and a successful destroy clears it. In-flight is
                // cleared either way.
                cache.exists = op == "create";
                mCounts.ackedDestroys += op == "destroy" ? 1 : 0;
                if (op == "destroy") {
                    ForgetObjectsOf(key);
                }
            }
            return;
        }
        KeyState& state = mKeys[key];
        // The ack must match the op and the version of the begin, or an error is recorded.
        if (!state.inFlight || state.inFlight->first != op || state.inFlight->second != version) {
            mCounts.errors.push_back("acknowledged but not begun: " + line);
        }
        state.inFlight.reset();
        if (result == 0) {
            state.present = op == "put";
            state.version = version;
            // The conditional picks which counter to increment.
            ++(op == "put" ? mCounts.ackedPuts : mCounts.ackedDeletes);
        }
    }

    // An acknowledged destroy takes every object of the cache with it.
    void ForgetObjectsOf(const std::string& tenant)
    {
        // The colon keeps tenant 1 from matching keys of tenant 12: "1:" is not a prefix of
        // "12:…".
        const std::string prefix = tenant + ":";
        // The map is ordered, so all keys with the prefix are contiguous from lower_bound.
        for (auto it = mKeys.lower_bound(prefix); it != mKeys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
             ++it) {
            // Only present is cleared. Result then allows absence, and versions stay empty unless
            // a put is in flight.
            it->second.present = false;
        }
    }

    LogCounts& mCounts;
    std::map<std::string, KeyState> mKeys;
    std::map<uint32_t, CacheState> mCaches;
};

}  // namespace

Expectation ExpectationFromLog(std::string_view log, LogCounts& counts)
{
    Replay replay(counts);
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        // The last line must end with a newline; an unterminated tail is reported and not
        // replayed.
        if (end == std::string_view::npos) {
            counts.errors.push_back("unterminated last line");
            break;
        }
        replay.Line(std::string(log.substr(start, end - start)));
        start = end + 1;
    }
    return replay.Result();
}

// "cache TENANT present|absent|either" and
// "object KEY NEWEST_VERSION [absent] VERSION..." lines.
std::string ExpectationText(const Expectation& expectation)
{
    std::ostringstream out;
    for (const auto& [tenant, cache] : expectation.caches) {
        out << "cache " << tenant << " "
            << (cache.mayExist && cache.mayBeAbsent ? "either"
                : cache.mayExist                    ? "present"
                                                    : "absent")
            << "\n";
    }
    for (const auto& [key, object] : expectation.objects) {
        // Versions come out of the std::set in ascending order, so the line reads "object KEY 5
        // absent 3 5".
        out << "object " << key << " " << object.newestVersion;
        if (object.mayBeAbsent) {
            out << " absent";
        }
        for (uint64_t version : object.versions) {
            out << " " << version;
        }
        out << "\n";
    }
    return out.str();
}

// Adds to the maps of expectation without clearing them first.
bool ParseExpectation(std::string_view text, Expectation& expectation, std::string& error)
{
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        std::string name;
        std::string state;
        words >> kind >> name;
        uint32_t tenant = 0;
        // The tenant is given the "<tenant>:" key form that TenantOfKey is given for objects.
        if (kind == "cache" && TenantOfKey(name + ":", tenant) && words >> state &&
            (state == "present" || state == "absent" || state == "either")) {
            // "present" becomes {true,false}, "absent" becomes {false,true} and "either" becomes
            // {true,true}.
            expectation.caches[tenant] = CacheOutcomes{state != "absent", state != "present"};
            continue;
        }
        // A cache line with a bad state, or a blank line, falls through to here and is rejected.
        if (kind != "object" || !TenantOfKey(name, tenant)) {
            error = "malformed line: " + line;
            return false;
        }
        ObjectOutcomes& object = expectation.objects[name];
        // On this failure, the object entry already made for name stays in expectation.
        if (!(words >> object.newestVersion)) {
            error = "malformed line: " + line;
            return false;
        }
        std::string word;
        while (words >> word) {
            if (word == "absent") {
                object.mayBeAbsent = true;
            } else if (word.find_first_not_of("0123456789") == std::string::npos) {
                object.versions.insert(std::stoull(word));
            } else {
                error = "malformed line: " + line;
                return false;
            }
        }
    }
    return true;
}

}  // namespace tarn::kiv::test::crash
