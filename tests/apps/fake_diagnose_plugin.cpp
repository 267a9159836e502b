// A stand-in for the diagnose plug-in: binds to the agent the way the real
// one does (dlopen, never linked) and registers "sdk" with sub-commands that
// show what the console does with lines and output.

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cli_agent.h"

namespace {

using RegisterOp = int (*)(const cli_command_info*);
using PrintOp = int (*)(const char*, ...);
PrintOp gPrint = nullptr;

int FakeProcess(int argc, char** argv)
{
    const std::string sub = argc > 1 ? argv[1] : "";
    if (sub == "echo") {
        for (int i = 2; i < argc; ++i) {
            gPrint("<%s>", argv[i]);
        }
        gPrint("\n");
    } else if (sub == "sleep" && argc > 2) {
        usleep(static_cast<useconds_t>(std::stoul(argv[2])) * 1000);
        gPrint("slept %s ms\n", argv[2]);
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

void FakeHelp(char*, int)
{
    gPrint("\tfake help: sdk echo [word]...\n");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SdkDiagnoseInit()
{
    void* agent = dlopen("libcli_agent.so", RTLD_NOW);
    if (agent == nullptr) {
        return 2;
    }
    auto reg = reinterpret_cast<RegisterOp>(dlsym(agent, "cli_register_command"));
    gPrint = reinterpret_cast<PrintOp>(dlsym(agent, "cli_print_buffer"));
    if (reg == nullptr || gPrint == nullptr) {
        return 2;
    }
    cli_command_info info{};
    std::strcpy(info.name, "sdk");
    std::strcpy(info.help, "sdk commands.");
    info.process_func = FakeProcess;
    info.help_func = FakeHelp;
    return reg(&info);
}
