#include "console_completion.h"

#include "cli_agent_host.h"

namespace tarn::kiv {

std::vector<std::string> ConsoleCompletions(const std::vector<std::string>& typedWords)
{
    std::vector<std::string> words = CliAgentCompletions(typedWords);
    if (typedWords.empty()) {
        // Words of the console itself rather than of a command.
        words.insert(words.end(), {"exit", "quit"});
    }
    return words;
}

}  // namespace tarn::kiv
