#ifndef KIV_SCRIPTED_SESSION_H
#define KIV_SCRIPTED_SESSION_H

#include "console_line.h"

namespace tarn::kiv {

// Runs the lines read from fd, one per input line (the last one needs no line
// end), writing only what the commands print to standard output: no prompt,
// echo or banner. Blank lines do nothing. Ends at the end of input, at an
// exit line, or when a stop signal arrives. failed is set when a line failed.
SessionEnd RunScriptedSession(int fd, CliSession& session, bool& failed);

}  // namespace tarn::kiv

#endif
