#ifndef SDK_JSON_RESULTS_H
#define SDK_JSON_RESULTS_H

// Machine-readable results of the statistics commands and the benchmarks.
// When the host names a file in the environment variable
// KIV_DIAGNOSE_JSON_FILE (kiv-console --json-results FILE sets it), each
// finished benchmark and each successful cachehit, cacheresource and
// "trace show" appends one JSON object, on one line, to that file:
//   {"command":"perf","time":"2026-03-01T12:00:00+01:00", ...figures...}
// Field names follow the printed report; sizes are in bytes, times in
// microseconds unless the name says otherwise. Nothing printed changes.

#include <nlohmann/json.hpp>

namespace tarn::kiv::diagnose {

using JsonObject = nlohmann::ordered_json;

constexpr const char* kJsonResultsEnv = "KIV_DIAGNOSE_JSON_FILE";

// True when a results file is named.
bool JsonResultsWanted();

// Appends {"command": command, "time": now, ...figures} as one line with one
// write (O_APPEND), so records of several processes never interleave.
void AppendJsonResult(const char* command, const JsonObject& figures);

void WarnJsonResultFailed(const char* command, const char* reason) noexcept;

// Builds the figures (build() returns a JsonObject) and appends them, only
// when a results file is named. Whatever fails here (memory, an unwritable
// file) costs one client-log warning, never the command or its clean-up.
template <typename Build>
void RecordJsonResult(const char* command, Build&& build) noexcept
{
    if (!JsonResultsWanted()) {
        return;
    }
    try {
        AppendJsonResult(command, build());
    } catch (const std::exception& error) {
        WarnJsonResultFailed(command, error.what());
    }
}

}  // namespace tarn::kiv::diagnose

#endif
