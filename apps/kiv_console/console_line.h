#ifndef KIV_CONSOLE_LINE_H
#define KIV_CONSOLE_LINE_H

#include <string>

#include "cli_agent_host.h"

namespace tarn::kiv {

enum class SessionEnd { END_OF_INPUT, EXIT_LINE, SIGNAL };

// True for a line that ends the session that typed it: "exit" or "quit".
bool IsExitLine(const std::string& line);

// Output that goes to standard output, flushed after every piece so that it
// interleaves correctly with logs on standard error.
void WriteStdout(std::string_view text);

// Gives the heap that the allocator keeps after a line back to the system:
// a benchmark's buffers would otherwise stay resident for the life of the
// service.
void ReturnFreeMemory();

struct LineOutcome {
    bool failed = false;  // the line failed (see CliSession::RunLine)
    bool stop = false;    // a stop signal arrived while it ran
};

// Runs line in session on a thread of its own while the calling thread
// watches the console's signals: SIGINT cancels the line, a stop signal
// cancels it and asks the console to stop. A line that does not end within a
// grace period after a stop signal (or after a second one) ends the process.
LineOutcome RunConsoleLine(CliSession& session, const std::string& line, const CliOutput& output,
                           const CliProgress& progress = {});

}  // namespace tarn::kiv

#endif
