// A stand-in for the diagnose plug-in: binds to the agent the way the real
// one does (dlopen, never linked) and registers "sdk" with sub-commands that
// show what the console does with lines and output.

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cli_agent.h"
#include "kiv_version.h"

namespace {

using RegisterOp = int (*)(const cli_command_info*);
using PrintOp = int (*)(const char*, ...);
PrintOp gPrint = nullptr;
int (*gSetResult)(int) = nullptr;
int (*gCancelFd)() = nullptr;
int (*gProgress)(uint64_t, uint64_t) = nullptr;
int (*gSend)(const char*, uint64_t) = nullptr;

int FakeProcess(int argc, char** argv)
{
    const std::string sub = argc > 1 ? argv[1] : "";
    if (sub == "echo") {
        for (int i = 2; i < argc; ++i) {
            gPrint("<%s>", argv[i]);
        }
        gPrint("\n");
    } else if (sub == "sleep" && argc > 2) {
        gProgress(1, 2);  // half done from the start, for the terminal's indicator
        usleep(static_cast<useconds_t>(std::stoul(argv[2])) * 1000);
        gPrint("slept %s ms\n", argv[2]);
    } else if (sub == "wait") {
        // A long command that stops at Ctrl-C, as the benchmarks do.
        gPrint("waiting\n");
        pollfd cancel{gCancelFd(), POLLIN, 0};
        if (poll(&cancel, 1, 20000) == 1) {
            gSetResult(1);
            gPrint("cancelled\n");
        } else {
            gPrint("waited\n");
        }
    } else if (sub == "flood" && argc > 2) {
        // Output of the given size, in pieces as a long view is sent.
        const std::string piece(64 * 1024, 'f');
        for (unsigned long left = std::stoul(argv[2]); left > 0;) {
            const unsigned long size = left < piece.size() ? left : piece.size();
            gSend(piece.data(), size);
            left -= size;
        }
    } else if (sub == "fail") {
        gSetResult(1);
        gPrint("failed\n");
    } else if (sub == "whoami") {
        gPrint("uid %u\n", static_cast<unsigned>(getuid()));
    } else {
        for (int i = 1; i < argc; ++i) {
            gPrint("[%s]", argv[i]);
        }
        gPrint("\n");
    }
    return 0;
}

// Offers its sub-commands, and "clear" after "trace", as the real one
// offers the words of its command table.
void FakeComplete(int argc, char** argv, cli_completion_add add, void* context)
{
    if (argc == 1) {
        for (const char* word : {"echo", "fail", "flood", "sleep", "trace", "wait", "whoami"}) {
            add(context, word);
        }
    } else if (argc == 2 && std::strcmp(argv[1], "trace") == 0) {
        add(context, "clear");
    }
}

void FakeHelp(char*, int)
{
    gPrint("\tfake help: sdk echo [word]...\n");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SdkDiagnoseInit()
{
    void* agent = dlopen(KIV_CLI_AGENT_LIBRARY, RTLD_NOW);
    if (agent == nullptr) {
        return 2;
    }
    auto reg = reinterpret_cast<RegisterOp>(dlsym(agent, "cli_register_command"));
    gPrint = reinterpret_cast<PrintOp>(dlsym(agent, "cli_print_buffer"));
    if (reg == nullptr || gPrint == nullptr) {
        return 2;
    }
    gSetResult = reinterpret_cast<int (*)(int)>(dlsym(agent, "cli_set_line_result"));
    auto complete = reinterpret_cast<int (*)(const char*, cli_complete_func)>(dlsym(agent, "cli_register_completion"));
    gCancelFd = reinterpret_cast<int (*)()>(dlsym(agent, "cli_line_cancel_fd"));
    gSend = reinterpret_cast<int (*)(const char*, uint64_t)>(dlsym(agent, "cli_send_buffer"));
    gProgress = reinterpret_cast<int (*)(uint64_t, uint64_t)>(dlsym(agent, "cli_line_progress"));
    if (gSetResult == nullptr || complete == nullptr || gCancelFd == nullptr || gSend == nullptr ||
        gProgress == nullptr) {
        return 2;
    }
    cli_command_info info{};
    std::strcpy(info.name, "sdk");
    std::strcpy(info.help, "sdk commands.");
    info.process_func = FakeProcess;
    info.help_func = FakeHelp;
    const int registered = reg(&info);
    return registered != 0 ? registered : complete("sdk", FakeComplete);
}
