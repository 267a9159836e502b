#ifndef CLI_AGENT_HOST_H
#define CLI_AGENT_HOST_H

// The agent's interface for the host process: it runs console lines typed in
// any session and sends what the command prints back to that session.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::kiv {

// Receives the output of one console line, in the order it was printed.
using CliOutput = std::function<void(std::string_view text)>;

enum class CliSplitResult { OK, UNTERMINATED_QUOTE };

// Splits a console line into words at runs of blanks (space, tab, carriage
// return, newline). Double quotes group characters, blanks included, into a
// word and are removed ("a b"c is the one word a bc; "" is an empty word).
// There are no escapes. words is replaced; it is left empty on failure.
CliSplitResult CliSplitLine(std::string_view line, std::vector<std::string>& words);

// Runs one console line: its first word selects a registered command whose
// process function gets the words, command word first. An empty line does
// nothing; "help" lists the commands ("help WORD" shows one command's help);
// an unknown word lists the registered commands. Everything printed while the
// line runs, on any thread, goes to output. Lines of all sessions run one at
// a time. Returns the process function's result, or a negative code when the
// line could not run (unterminated quote, unknown word, failed command).
int CliAgentRunLine(std::string_view line, const CliOutput& output);

// The registered commands as (word, help text), in word order.
std::vector<std::pair<std::string, std::string>> CliAgentCommands();

// Where output printed while no line runs goes (a plug-in thread that outlived
// its line). Discarded when unset.
void CliAgentSetIdleOutput(CliOutput output);

}  // namespace tarn::kiv

#endif
