#ifndef CLI_COMMAND_INFO_H
#define CLI_COMMAND_INFO_H

// The plug-in's view of the command-line agent's C interface. The agent is
// loaded at run time and never linked, so its record layout and operation
// signatures are stated here and checked at compile time.

#include <cstddef>
#include <cstdint>

namespace tarn::kiv::diagnose {

constexpr std::size_t kCliNameSize = 20;
constexpr std::size_t kCliHelpSize = 64;

using CliProcessFunc = int (*)(int argc, char** argv);
using CliHelpFunc = void (*)(char* buffer, int length);

// Registration record handed to cli_register_command; its layout is shared
// with the agent.
struct cli_command_info {
    char name[kCliNameSize];
    char help[kCliHelpSize];
    CliProcessFunc process_func;
    CliHelpFunc help_func;
};

static_assert(offsetof(cli_command_info, name) == 0, "name at byte 0");
static_assert(offsetof(cli_command_info, help) == 20, "help at byte 20");
static_assert(offsetof(cli_command_info, process_func) == 88, "process_func at byte 88");
static_assert(offsetof(cli_command_info, help_func) == 96, "help_func at byte 96");
static_assert(sizeof(cli_command_info) == 104, "104 bytes in all");

using CliRegisterOp = int (*)(const cli_command_info* info);
using CliUnregisterOp = int (*)(const char* name);
typedef int (*CliPrintOp)(const char* format, ...) __attribute__((format(printf, 1, 2)));
using CliSendOp = int (*)(const char* buffer, uint64_t length);

// Operations that an agent may offer beyond the four above; each is null when
// the agent lacks it, and the plug-in then behaves as without it.
using CliCompletionAdd = void (*)(void* context, const char* word);
using CliCompleteFunc = void (*)(int argc, char** argv, CliCompletionAdd add, void* context);
struct CliOptionalOps {
    int (*registerCompletion)(const char* name, CliCompleteFunc complete) = nullptr;
    int (*setLineResult)(int result) = nullptr;
    int (*registerSessionState)(const char* name, void* address, uint64_t size) = nullptr;
    int (*lineWaitBegin)() = nullptr;
    int (*lineWaitEnd)() = nullptr;
    int (*lineCancelled)() = nullptr;
    int (*lineCancelFd)() = nullptr;
    int (*lineProgress)(uint64_t done, uint64_t total) = nullptr;
};

}  // namespace tarn::kiv::diagnose

#endif
