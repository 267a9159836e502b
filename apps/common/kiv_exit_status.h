#ifndef KIV_EXIT_STATUS_H
#define KIV_EXIT_STATUS_H

// Exit statuses of kiv-console and kiv-cli, the same number meaning the same
// outcome in both (each program's --help says which of them it uses).

namespace tarn::kiv {

// Every line succeeded (or the program only printed its help or version).
constexpr int kExitOk = 0;
// The console could not start; kiv-cli could not reach the console, or the
// session broke.
constexpr int kExitFailure = 1;
// The command line was wrong.
constexpr int kExitUsage = 2;
// A line failed (a failed SDK call, invalid input, an unknown word); the
// following lines still ran.
constexpr int kExitLineFailed = 3;
// kiv-cli: the console ended the session ("session kill", the idle time-out).
constexpr int kExitEndedByConsole = 4;

}  // namespace tarn::kiv

#endif
