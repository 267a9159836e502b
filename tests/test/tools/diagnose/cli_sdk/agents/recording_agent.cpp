/*
 * Implements the agent entry points a plug-in calls, plus static test accessors, all over one
 * function-local AgentState. The plug-in registers a command, then prints or sends through the
 * extern "C" functions, which append to the records. Tests read the records, run lines through the
 * stored process function, and take or reset the state between cases.
 */
#include "recording_agent.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace tarn::kiv::testing {

namespace {

struct AgentState {
    int registerResult = 0;
    std::optional<diagnose::cli_command_info> registered;
    std::vector<std::string> unregistered;
    std::vector<PrintCall> prints;
    std::vector<std::string> sends;
    int lineResult = 0;
    // Prints and sends in order, for whole-output checks.
    std::string output;
};

AgentState& State()
{
    // One instance, built on first use, shared by the extern "C" entry points and the
    // RecordingAgent statics.
    static AgentState state;
    return state;
}

}  // namespace

void RecordingAgent::Reset()
{
    State() = AgentState{};
}

void RecordingAgent::SetRegisterResult(int result)
{
    State().registerResult = result;
}

const std::optional<diagnose::cli_command_info>& RecordingAgent::Registered()
{
    return State().registered;
}

const std::vector<std::string>& RecordingAgent::Unregistered()
{
    return State().unregistered;
}

const std::vector<PrintCall>& RecordingAgent::Prints()
{
    return State().prints;
}

const std::vector<std::string>& RecordingAgent::Sends()
{
    return State().sends;
}

std::vector<std::string> RecordingAgent::TakeTexts()
{
    std::vector<std::string> texts;
    for (const PrintCall& call : State().prints) {
        texts.push_back(call.text);
    }
    // Sends and the combined output are dropped too, keeping the three records in step.
    State().prints.clear();
    State().sends.clear();
    State().output.clear();
    return texts;
}

std::string RecordingAgent::TakeOutput()
{
    std::string output = std::move(State().output);
    State().prints.clear();
    State().sends.clear();
    // Clearing after the move leaves output empty, whatever state the move left it in.
    State().output.clear();
    return output;
}

int RecordingAgent::RunLine(const std::vector<std::string>& words)
{
    if (!State().registered) {
        throw std::logic_error("no command is registered");
    }
    // "sdk" fills argv[0] as on a console line. The argv pointers point into line, so they are
    // valid only during this call.
    std::vector<std::string> line{"sdk"};
    line.insert(line.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : line) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Reset before each line, so LineResult() reflects only what the plug-in reported for this
    // one.
    State().lineResult = 0;
    return State().registered->process_func(static_cast<int>(line.size()), argv.data());
}

int RecordingAgent::LineResult()
{
    return State().lineResult;
}

}  // namespace tarn::kiv::testing

using tarn::kiv::testing::PrintCall;
using tarn::kiv::testing::State;

extern "C" {

int cli_register_command(const tarn::kiv::diagnose::cli_command_info* info)
{
    // A nonzero result refuses the registration and leaves any earlier one in place.
    if (State().registerResult == 0) {
        State().registered = *info;
    }
    return State().registerResult;
}

int cli_unregister_command(const char* name)
{
    State().unregistered.emplace_back(name);
    // Any name clears the registration; the name is only recorded.
    State().registered.reset();
    return 0;
}

__attribute__((format(printf, 1, 2))) int cli_print_buffer(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list sizing;
    // vsnprintf consumes a va_list, so the sizing pass works on a copy and args stays fresh for
    // the second pass.
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        // size + 1 lets vsnprintf write its terminator into the string's own terminator slot: "%d
        // items" with 3 gives length 7 and the text "3 items". A negative length leaves the text
        // empty and is returned unchanged.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    State().output += text;
    State().prints.push_back(PrintCall{format, std::move(text)});
    return length;
}

int cli_set_line_result(int result)
{
    State().lineResult = result;
    return 0;
}

int cli_send_buffer(const char* buffer, uint64_t length)
{
    // Built from pointer and length, so embedded NUL bytes are kept.
    std::string bytes(buffer, length);
    State().output += bytes;
    State().sends.push_back(std::move(bytes));
    return 0;
}

}  // extern "C"
