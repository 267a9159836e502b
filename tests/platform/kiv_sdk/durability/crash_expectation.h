#ifndef KIV_CRASH_EXPECTATION_H
#define KIV_CRASH_EXPECTATION_H

// What the engine must hold after the driver stopped, worked out from the
// driver's event log, and the text form the test hands to the verifier.
//
// Event log, one line per event, written with one write() each:
//   "ready"                              the engine runs, the workload starts
//   "restart"                            a clean stop and start was done
//   "stopped"                            the engine was stopped cleanly
//   "begin OP KEY VERSION"               before the call
//   "ack OP KEY VERSION RESULT"          after it returned RESULT
// OP is put or del (KEY "<tenant>:<name>") or create or destroy (KEY the
// tenant). An operation acknowledged with 0 must have taken effect; one with
// another result must not have; one begun and never acknowledged may have.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::kiv::test::crash {

// An object's acceptable outcomes: present with one of `versions`, or absent
// when `mayBeAbsent`.
struct ObjectOutcomes {
    uint64_t newestVersion = 0;  // of every operation begun on the key
    std::set<uint64_t> versions;
    bool mayBeAbsent = false;
};

struct CacheOutcomes {
    bool mayExist = false;
    bool mayBeAbsent = false;
};

struct Expectation {
    std::map<std::string, ObjectOutcomes> objects;  // by log key
    std::map<uint32_t, CacheOutcomes> caches;
};

// Figures of one event log.
struct LogCounts {
    uint64_t ackedPuts = 0;
    uint64_t ackedDeletes = 0;
    uint64_t ackedDestroys = 0;
    uint64_t refused = 0;     // acknowledged with a non-zero result
    uint64_t retryCodes = 0;  // of those, the transient no-space code
    uint64_t inFlight = 0;    // begun, never acknowledged
    bool ready = false;
    uint64_t cleanRestarts = 0;
    std::vector<std::string> errors;  // malformed or inconsistent lines
};

// Replays the log; the counts describe it.
Expectation ExpectationFromLog(std::string_view log, LogCounts& counts);

std::string ExpectationText(const Expectation& expectation);
// False with a reason for a malformed text.
bool ParseExpectation(std::string_view text, Expectation& expectation, std::string& error);

}  // namespace tarn::kiv::test::crash

#endif
