#ifndef CLI_COMMAND_REGISTRY_H
#define CLI_COMMAND_REGISTRY_H

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli_agent.h"

namespace tarn::kiv {

// The registered commands by word. Records are copied in, so a plug-in may
// build its record on the stack.
class CliCommandRegistry {
public:
    static CliCommandRegistry& Instance();

    int Register(const cli_command_info& info);
    int Unregister(const std::string& name);
    std::optional<cli_command_info> Find(const std::string& name);
    std::vector<std::pair<std::string, std::string>> List();

private:
    std::mutex mLock;
    std::map<std::string, cli_command_info> mCommands;
};

}  // namespace tarn::kiv

#endif
