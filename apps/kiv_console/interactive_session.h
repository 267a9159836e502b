#ifndef KIV_INTERACTIVE_SESSION_H
#define KIV_INTERACTIVE_SESSION_H

#include <string>

#include "console_line.h"

namespace tarn::kiv {

// The console on a terminal: a prompt with line editing, history kept in
// historyPath, tab completion of command words and sdk sub-commands, and an
// elapsed-time indicator for commands that run longer than a second. Ctrl-C
// clears the line being typed; the session ends at end of input (Ctrl-D), an
// exit line or a stop signal. Ctrl-C while a line runs cancels that line.
SessionEnd RunInteractiveSession(const std::string& historyPath, CliSession& session);

}  // namespace tarn::kiv

#endif
