#ifndef CLI_AGENT_HOST_H
#define CLI_AGENT_HOST_H

// The agent's interface for the host process: it runs console lines typed in
// any session and sends what the command prints back to that session.

#include <cstdint>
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

// Progress that the running line reports: done of total units.
using CliProgress = std::function<void(uint64_t done, uint64_t total)>;

// One operator's sequence of lines (the terminal, a script, an attach
// client). Each session has its own copy of the state that commands declared
// as per-session (the open cache, for one) and its own cancellation.
class CliSession {
public:
    CliSession();
    ~CliSession();
    CliSession(const CliSession&) = delete;
    CliSession& operator=(const CliSession&) = delete;

    // Runs one console line: its first word selects a registered command
    // whose process function gets the words, command word first. An empty
    // line does nothing; "help" lists the commands ("help WORD" shows one
    // command's help); an unknown word lists the registered commands; a line
    // holding a NUL byte is refused. Everything printed while the line runs,
    // on any thread, goes to output; progress reports go to progress. Lines
    // of all sessions run one at a time, except while a line waits for
    // outside data (cli_line_wait_begin). Returns 0 when the line succeeded;
    // the process function's or the recorded non-zero result
    // (cli_set_line_result) when the command failed; a negative code when
    // the line could not run (unterminated quote, NUL byte, unknown word,
    // failed command).
    int RunLine(std::string_view line, const CliOutput& output, const CliProgress& progress = {});

    // A session runs one line at a time.
    //
    // Asks the session's line to stop (from any thread, not from a signal
    // handler): the line that runs, or else the line that starts next, since
    // the caller may cancel a line it handed to another thread before that
    // thread started it. ClearCancel forgets a cancellation that came too
    // late for its line; call it before handing the session a new line.
    void Cancel();
    void ClearCancel();

    struct State;

private:
    State* mState;
};

// Runs a line in a session of the calling thread's own.
int CliAgentRunLine(std::string_view line, const CliOutput& output);

// Cancels the lines running in every session (the host is stopping).
void CliAgentCancelAll();

// The words that may follow typed, the complete words of a console line:
// command words (and "help") first, then what the command's completion
// offers. Empty for a free argument.
std::vector<std::string> CliAgentCompletions(const std::vector<std::string>& typed);

// The registered commands as (word, help text), in word order.
std::vector<std::pair<std::string, std::string>> CliAgentCommands();

// Where output printed while no line runs goes (a plug-in thread that outlived
// its line). Discarded when unset.
void CliAgentSetIdleOutput(CliOutput output);

}  // namespace tarn::kiv

#endif
