#ifndef KIV_CONFIG_CHECK_H
#define KIV_CONFIG_CHECK_H

#include <functional>
#include <string>

namespace tarn::kiv {

// Checks a service configuration file as the start (KivConfig::Initialize
// and the engine) would see it, without starting anything or changing any
// file, and reports every problem rather than the first:
//   - a file, a pending backup, or a directory or link on their paths that
//     a user other than root and this one can change (IsTrustedConfigFile);
//   - a pending backup beside the file ("veyra.conf.bak.init" or
//     "veyra.conf.bak"), which the start would put in its place: named, and
//     checked instead of the file;
//   - a file that is missing or not a regular file (a FIFO is refused
//     without waiting for a writer);
//   - CRLF line endings, every refused key with the configuration
//     framework's own message, every value the validators refuse;
//   - keys set on several lines (a note: the last value is used);
//   - every cache disk problem (SurveyCacheDisks);
//   - when nothing else was found, the derivation of the settings on this
//     machine (memory, network, under-file-system), whose failure the
//     service log explains.
// The framework's messages go to standard output as at start-up; the
// check's own lines go to `print`, one call per line without a newline. The
// configuration dump (debug records) is written to the service log only
// when the file sets "veyra.log.level" to debug or trace. Uses the process-wide store and
// holder: run it once per process, before anything else loads them.
// True when the file is valid.
bool CheckServiceConfigFile(const std::string& path, const std::function<void(const std::string&)>& print);

// True when only root and this process's user can change what the start
// would read for path: the file and the pending backups beside it, which
// the start would put in its place (IsTrustedPath); those missing are not
// looked at. False with one line in problem that says which and why.
bool IsTrustedConfigFile(const std::string& path, std::string& problem);

}  // namespace tarn::kiv

#endif
