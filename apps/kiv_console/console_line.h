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

}  // namespace tarn::kiv

#endif
