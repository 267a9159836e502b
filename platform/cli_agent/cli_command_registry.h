#ifndef CLI_COMMAND_REGISTRY_H
#define CLI_COMMAND_REGISTRY_H

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_agent.h"

namespace tarn::kiv {

// Bytes of a plug-in that belong to each session rather than the process.
struct CliSessionStateRegion {
    std::string owner;  // the command word that declared it
    void* address = nullptr;
    std::vector<char> initial;  // what every session starts with
};

// The registered commands by word, with their completions and session state.
// Records are copied in, so a plug-in may build its record on the stack.
class CliCommandRegistry {
public:
    static CliCommandRegistry& Instance();

    int Register(const cli_command_info& info);
    // Also forgets the command's completion and session state.
    int Unregister(const std::string& name);
    std::optional<cli_command_info> Find(const std::string& name);
    std::vector<std::pair<std::string, std::string>> List();

    int SetConcurrent(const std::string& name);
    bool IsConcurrent(const std::string& name);

    int RegisterCompletion(const std::string& name, cli_complete_func complete);
    cli_complete_func FindCompletion(const std::string& name);

    int RegisterSessionState(const std::string& name, void* address, size_t size);
    std::vector<CliSessionStateRegion> SessionState();

private:
    std::mutex mLock;
    std::map<std::string, cli_command_info> mCommands;
    std::map<std::string, cli_complete_func> mCompletions;
    std::set<std::string> mConcurrent;  // commands whose lines run beside others
    std::vector<CliSessionStateRegion> mSessionState;
};

}  // namespace tarn::kiv

#endif
