#ifndef KIV_CONSOLE_COMMANDS_H
#define KIV_CONSOLE_COMMANDS_H

// The console's own commands, beside the plug-in's "sdk": "config show [KEY]",
// "config set KEY VALUE", "info", "session list" and "session kill N". The
// console registers them with the agent like any command, with their help and
// completion, so that the console's prompt and kiv-cli offer them alike.
//
// What they print is what operators script against: one fact per line, in
// forms that stay the same from version to version (README, "Console
// commands").

#include <chrono>
#include <string>

#include "attach_server.h"

namespace tarn::kiv {

struct ConsoleFacts {
    std::string dataDir;
    bool embeddedConf = false;  // the configuration file is the embedded default
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    AttachServer* attach = nullptr;  // null: no attach sessions are served
};

// Registers the commands; they read facts (which must outlive them) and the
// process-wide configuration. False after logging why.
bool RegisterConsoleCommands(const ConsoleFacts& facts);

// Applies what the console takes from the configuration itself: the log
// level and the attach sessions' idle time-out. At start and after each
// "config set".
void ApplyConsoleSettings(const ConsoleFacts& facts);

}  // namespace tarn::kiv

#endif
