#ifndef KIV_CONSOLE_ENGINE_H
#define KIV_CONSOLE_ENGINE_H

#include <cstdint>
#include <string>

namespace tarn::kiv {

// Everything the console asks of the embedded SDK engine.

// Sends the SDK client log to the service logger, letting records of level
// and above through.
void RouteClientLog(int level);

// Creates or grows the regular file path to bytes (sparse) and appends it to
// the settings' disk list; before StartEngine. 0 or the SDK's result code.
int32_t AddDevelopmentDiskFile(const std::string& path, uint64_t bytes);

// Starts the engine from the process settings, with its state in dataDir;
// disks added with "sdk adddisk" are recorded beside confPath when it is not
// empty; with cluster, as a node of the cluster the settings describe.
// False after logging why.
bool StartEngine(const std::string& dataDir, const std::string& confPath, bool cluster);

// Writes memory data to disk and stops every engine thread.
void StopEngine();

}  // namespace tarn::kiv

#endif
