#include "console_completion.h"

#include "cli_agent_host.h"

namespace tarn::kiv {

namespace {
const std::vector<std::string> kSdkSubCommands = {
    "adddisk",  "batchget", "batchgetmixperf", "batchgetperf", "cachehit", "cacheresource", "checkupdate",
    "create",   "delete",   "destroy",         "exist",        "exit",     "finishupdate",  "get",
    "list",     "listall",  "load",            "notifyupdate", "open",     "perf",          "put",
    "show",     "stat",     "trace",
};
}  // namespace

std::vector<std::string> ConsoleCompletions(const std::vector<std::string>& typedWords)
{
    if (typedWords.empty()) {
        std::vector<std::string> words{"exit", "help", "quit"};
        for (const auto& [name, help] : CliAgentCommands()) {
            words.push_back(name);
        }
        return words;
    }
    if (typedWords[0] == "help" && typedWords.size() == 1) {
        std::vector<std::string> words;
        for (const auto& [name, help] : CliAgentCommands()) {
            words.push_back(name);
        }
        return words;
    }
    if (typedWords[0] != "sdk") {
        return {};
    }
    if (typedWords.size() == 1) {
        return kSdkSubCommands;
    }
    const std::string& sub = typedWords[1];
    if (typedWords.size() == 2 && sub == "show") {
        return {"flow", "node", "pt"};
    }
    if (typedWords.size() == 3 && sub == "show" && typedWords[2] == "pt") {
        return {"affinity", "all"};
    }
    if (typedWords.size() == 2 && sub == "trace") {
        return {"clear", "close", "open", "show"};
    }
    if (typedWords.size() == 2 && sub == "perf") {
        return {"read", "write"};
    }
    return {};
}

}  // namespace tarn::kiv
