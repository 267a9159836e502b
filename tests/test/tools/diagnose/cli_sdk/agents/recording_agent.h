#ifndef RECORDING_AGENT_H
#define RECORDING_AGENT_H

// A command-line agent for tests: it keeps the registered command, records
// every print call (its format and the formatted text) and every raw send,
// and runs console lines through the registered process function.

#include <optional>
#include <string>
#include <vector>

#include "cli_command_info.h"

namespace tarn::kiv::testing {

struct PrintCall {
    std::string format;
    std::string text;

    bool operator==(const PrintCall&) const = default;
};

class RecordingAgent {
public:
    // Forgets every record and the registration; registration answers 0 again.
    static void Reset();

    // The result that cli_register_command returns from now on.
    static void SetRegisterResult(int result);

    static const std::optional<diagnose::cli_command_info>& Registered();
    static const std::vector<std::string>& Unregistered();
    static const std::vector<PrintCall>& Prints();
    static const std::vector<std::string>& Sends();

    // Texts of all print calls, then forgets them.
    static std::vector<std::string> TakeTexts();
    // Everything printed or sent, in order, as one text; then forgets it.
    static std::string TakeOutput();

    // Runs "sdk word..." through the registered process function, as the
    // agent does for a console line; returns its result.
    static int RunLine(const std::vector<std::string>& words);
    // What the plug-in reported as the outcome of the last line (0 unless it
    // called cli_set_line_result).
    static int LineResult();
};

}  // namespace tarn::kiv::testing

#endif
