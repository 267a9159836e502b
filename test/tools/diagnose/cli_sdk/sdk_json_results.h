#ifndef SDK_JSON_RESULTS_H
#define SDK_JSON_RESULTS_H

// Machine-readable results of the statistics commands and the benchmarks.
// When the host names a file in the environment variable
// KIV_DIAGNOSE_JSON_FILE (kiv-console --json-results FILE sets it), each
// benchmark run, finished or failed, and each successful cachehit,
// cacheresource and "trace show" appends one JSON object, on one line, to
// that file:
//   {"command":"perf","time":"2026-03-01T12:00:00+01:00","version":"1.0.0",
//    "host":"node1","status":"ok", ...options and figures...}
// Field names follow the printed report and end in their unit: sizes in
// bytes, times in microseconds unless the name says otherwise, _MiB and
// _MiBps for 2^20 bytes. Nothing printed changes.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::kiv::diagnose {

using JsonObject = nlohmann::ordered_json;

constexpr const char* kJsonResultsEnv = "KIV_DIAGNOSE_JSON_FILE";

// True when a results file is named.
bool JsonResultsWanted();

// Appends {"command": command, "time": now, ...figures} as one line, whole
// or not at all: records of several processes never interleave, and a full
// file system leaves no half line. A link that another user planted in a
// sticky directory is not followed (OpenNoForeignSymlinks).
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

// One benchmark run's record, made once its arguments are checked: the
// words typed ("args") and the options with their units. Succeeded appends
// them with status "ok" and the figures; a run that ends without it (a
// failure, a cancellation) is appended with status "failed" and, as
// "error", the first failure message the line printed since the record was
// made (KivSdkCommand::FailLine). Only one line runs at a time.
class BenchmarkRecord {
public:
    BenchmarkRecord(const char* command, const std::vector<std::string>& args, JsonObject options) noexcept;
    ~BenchmarkRecord();
    BenchmarkRecord(const BenchmarkRecord&) = delete;
    BenchmarkRecord& operator=(const BenchmarkRecord&) = delete;

    // figures() builds the run's figures, only when a results file is named.
    void Succeeded(const std::function<JsonObject()>& figures) noexcept;

    // Notes a failure message of the running line, from any of its threads.
    static void NoteFailure(const char* text) noexcept;

private:
    const char* mCommand;
    JsonObject mOptions;
    bool mDone = false;
};

}  // namespace tarn::kiv::diagnose

#endif
