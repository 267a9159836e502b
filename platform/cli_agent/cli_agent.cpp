#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "cli_agent.h"
#include "cli_agent_host.h"
#include "cli_command_registry.h"
#include "cli_output_router.h"

namespace tarn::kiv {

namespace {
constexpr const char* kHelpWord = "help";
constexpr size_t kHelpBufferSize = 1024;

// Lines of all sessions run one at a time: a plug-in's process function keeps
// unlocked state and must never be entered twice at once.
std::mutex gLineLock;
// Set while this thread runs a line, so that a process function may
// unregister commands (and must not start a nested line) without deadlock.
thread_local bool tInLine = false;

void WriteText(const CliOutput& output, const std::string& text)
{
    if (output) {
        output(text);
    }
}

std::string CommandListText()
{
    std::string text = "Registered commands:\n";
    auto commands = CliAgentCommands();
    commands.emplace_back(kHelpWord, "list the commands; help [command] shows one command's help");
    for (const auto& [name, help] : commands) {
        char line[128];
        std::snprintf(line, sizeof(line), "  %-20s", name.c_str());
        text += line + help + "\n";
    }
    return text;
}

void ShowHelp(const std::vector<std::string>& words, const CliOutput& output)
{
    if (words.size() < 2) {
        WriteText(output, CommandListText());
        return;
    }
    const auto command = CliCommandRegistry::Instance().Find(words[1]);
    if (!command) {
        WriteText(output, "Unknown command \"" + words[1] + "\".\n" + CommandListText());
        return;
    }
    if (command->help_func == nullptr) {
        WriteText(output, std::string(command->name) + ": " + command->help + "\n");
        return;
    }
    // Plug-ins either print their help or fill the buffer with it.
    std::vector<char> buffer(kHelpBufferSize, '\0');
    command->help_func(buffer.data(), static_cast<int>(buffer.size() - 1));
    const size_t length = strnlen(buffer.data(), buffer.size());
    if (length > 0) {
        WriteText(output, std::string(buffer.data(), length));
    }
}

int RunCommand(const cli_command_info& command, std::vector<std::string>& words, const CliOutput& output)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    try {
        return command.process_func(static_cast<int>(words.size()), argv.data());
    } catch (const std::exception& e) {
        WriteText(output, "Command \"" + words[0] + "\" failed: " + e.what() + "\n");
    } catch (...) {
        WriteText(output, "Command \"" + words[0] + "\" failed.\n");
    }
    return CLI_AGENT_FAILED;
}
}  // namespace

// Formats and writes one print; nothing may escape into a plug-in built as C.
int FormatAndWrite(const char* format, va_list args) noexcept
{
    try {
        va_list measure;
        va_copy(measure, args);
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length < 0) {
            return length;
        }
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
        CliOutputRouter::Write(text);
        return length;
    } catch (...) {
        return CLI_AGENT_FAILED;
    }
}

int CliAgentRunLine(std::string_view line, const CliOutput& output)
{
    std::vector<std::string> words;
    if (CliSplitLine(line, words) != CliSplitResult::OK) {
        WriteText(output, "Unterminated quote in the line.\n");
        return CLI_AGENT_INVALID;
    }
    if (words.empty()) {
        return 0;
    }
    if (tInLine) {
        WriteText(output, "A console line cannot run inside another one.\n");
        return CLI_AGENT_INVALID;
    }
    std::lock_guard<std::mutex> lineGuard(gLineLock);
    tInLine = true;
    int result = 0;
    {
        CliOutputRouter::Binding binding(output);
        const auto command = CliCommandRegistry::Instance().Find(words[0]);
        if (command) {
            result = RunCommand(*command, words, output);
        } else if (words[0] == kHelpWord) {
            ShowHelp(words, output);
        } else {
            WriteText(output, "Unknown command \"" + words[0] + "\".\n" + CommandListText());
            result = CLI_AGENT_NOT_FOUND;
        }
    }
    tInLine = false;
    return result;
}

std::vector<std::pair<std::string, std::string>> CliAgentCommands()
{
    return CliCommandRegistry::Instance().List();
}

void CliAgentSetIdleOutput(CliOutput output)
{
    CliOutputRouter::SetIdle(std::move(output));
}

}  // namespace tarn::kiv

using tarn::kiv::CliCommandRegistry;
using tarn::kiv::CliOutputRouter;

extern "C" {

int cli_register_command(const cli_command_info* info)
{
    if (info == nullptr) {
        return CLI_AGENT_INVALID;
    }
    return CliCommandRegistry::Instance().Register(*info);
}

int cli_unregister_command(const char* name)
{
    if (name == nullptr) {
        return CLI_AGENT_INVALID;
    }
    // Waiting for the running line keeps a plug-in from being unloaded while
    // its process function runs; a process function may unregister itself.
    std::unique_lock<std::mutex> lineGuard(tarn::kiv::gLineLock, std::defer_lock);
    if (!tarn::kiv::tInLine) {
        lineGuard.lock();
    }
    return CliCommandRegistry::Instance().Unregister(std::string(name, strnlen(name, CLI_COMMAND_NAME_SIZE)));
}

int cli_print_buffer(const char* format, ...)
{
    if (format == nullptr) {
        return CLI_AGENT_INVALID;
    }
    va_list args;
    va_start(args, format);
    const int result = tarn::kiv::FormatAndWrite(format, args);
    va_end(args);
    return result;
}

int cli_send_buffer(const char* buffer, uint64_t length)
{
    if (buffer == nullptr && length != 0) {
        return CLI_AGENT_INVALID;
    }
    try {
        CliOutputRouter::Write(std::string_view(buffer == nullptr ? "" : buffer, length));
        return 0;
    } catch (...) {
        return CLI_AGENT_FAILED;
    }
}

}  // extern "C"
