#ifndef KIV_CONSOLE_CONFIG_H
#define KIV_CONSOLE_CONFIG_H

#include <cstdint>
#include <string>

namespace tarn::kiv {

// The text of default.conf, built into the console.
extern const char* const kEmbeddedDefaultConf;

// Size of the development disk file (sparse).
constexpr uint64_t kDevelopmentDiskBytes = 4ULL << 30;

// Writes the embedded default configuration to dataDir/conf/veyra.conf and
// returns that path; empty, after logging why, when it cannot be written.
std::string WriteEmbeddedDefaultConf(const std::string& dataDir);

// Initialises the process settings from path (recovery from backups, read,
// validation, derivation), sets the log level that the file names and then
// writes the configuration dump (debug records). False after logging why.
bool InitializeConsoleConfig(const std::string& path);

// Lets records of level and above through, in the service log and the SDK's
// client log.
void ApplyLogLevel(int level);

// Turns the development disk file into the cache disk as a configured raw
// disk would be: disk caching enabled, the write-cache memory water level
// taken from its key as it is. False after logging why.
bool AddDevelopmentDisk(const std::string& dataDir);

// Checks the configuration file at path as the start would see it, without
// changing any file or starting anything (CheckServiceConfigFile), printing
// every problem and the verdict to standard output; true when it is valid.
bool CheckConfigFile(const std::string& path);

}  // namespace tarn::kiv

#endif
