/*
 * Binds the diagnose plug-in to the command-line agent library. Initialize loads the library with
 * dlopen, resolves four required operations and any optional ones into static members, and then
 * registers the word "sdk" with its process and help handlers. Every later call goes through those
 * statics, so LoadSymbols must succeed before any handler prints. Destroy unregisters the command
 * before ForgetAgent unloads the library. The remaining methods wrap optional agent operations,
 * each falling back to doing nothing, false or -1 when the agent lacks it.
 */
#include "sdk_diagnose.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv_client_log.h"
#include "kiv_version.h"
#include "sdk_json_results.h"

namespace tarn::kiv::diagnose {

namespace {

// Binding failures are errors of the client log.
constexpr int kBindingLogLevel = 4;
// Returned both when the library does not open and when any of the four required operations is
// absent.
constexpr int kBindingFailed = 2;
constexpr const char* kAgentLibrary = KIV_CLI_AGENT_LIBRARY;
constexpr const char* kCommandWord = "sdk";
constexpr const char* kCommandHelp = "sdk commands.";

// The agent's operations die with its library; they are never called after.
void ForgetAgent()
{
    // mInited is left as it is. Destroy clears it first when it unregisters, and LoadSymbols calls
    // this only before any registration.
    dlclose(KivSdkCommand::mHandler);
    KivSdkCommand::mHandler = nullptr;
    KivSdkCommand::mRegOp = nullptr;
    KivSdkCommand::mUnRegOp = nullptr;
    KivSdkCommand::mPrintOp = nullptr;
    KivSdkCommand::mSendOp = nullptr;
    KivSdkCommand::mOptionalOps = CliOptionalOps{};
}

template <typename Op>
void ResolveOptional(Op& op, const char* name)
{
    // dlsym gives null for a symbol the agent lacks, which leaves that operation null rather than
    // failing the binding.
    op = reinterpret_cast<Op>(dlsym(KivSdkCommand::mHandler, name));
}

void ResolveOptionalOps()
{
    CliOptionalOps& ops = KivSdkCommand::mOptionalOps;
    ResolveOptional(ops.registerCompletion, "cli_register_completion");
    ResolveOptional(ops.setLineResult, "cli_set_line_result");
    ResolveOptional(ops.registerSessionState, "cli_register_session_state");
    ResolveOptional(ops.lineWaitBegin, "cli_line_wait_begin");
    ResolveOptional(ops.lineWaitEnd, "cli_line_wait_end");
    ResolveOptional(ops.lineCancelled, "cli_line_cancelled");
    ResolveOptional(ops.lineCancelFd, "cli_line_cancel_fd");
    ResolveOptional(ops.lineProgress, "cli_line_progress");
}

// With an agent that can do so, each session gets its own open cache and
// the words of "sdk" can be completed.
void RegisterWithOptionalOps()
{
    const CliOptionalOps& ops = KivSdkCommand::mOptionalOps;
    if (ops.registerCompletion != nullptr) {
        ops.registerCompletion(kCommandWord, &KivSdkCommand::KivSdkComplete);
    }
    if (ops.registerSessionState != nullptr) {
        // The agent receives the address and size of gTenantId, the open-cache id that Dispatch
        // checks before commands that need a cache.
        ops.registerSessionState(kCommandWord, &gTenantId, sizeof(gTenantId));
    }
}

}  // namespace

bool KivSdkCommand::mInited = false;
void* KivSdkCommand::mHandler = nullptr;
CliRegisterOp KivSdkCommand::mRegOp = nullptr;
CliUnregisterOp KivSdkCommand::mUnRegOp = nullptr;
CliPrintOp KivSdkCommand::mPrintOp = nullptr;
CliSendOp KivSdkCommand::mSendOp = nullptr;
CliOptionalOps KivSdkCommand::mOptionalOps;

int KivSdkCommand::Initialize()
{
    // A second call after a successful registration registers nothing more and reports success.
    if (mInited) {
        return 0;
    }
    const int loaded = LoadSymbols();
    if (loaded != 0) {
        KIV_CLIENT_LOG(kBindingLogLevel, "Failed to load symbols.");
        return loaded;
    }
    // The struct is value-initialised, and each copy leaves the last byte of its field untouched,
    // so name and help stay NUL-terminated even when the text is cut to fit.
    cli_command_info info{};
    std::strncpy(info.name, kCommandWord, sizeof(info.name) - 1);
    std::strncpy(info.help, kCommandHelp, sizeof(info.help) - 1);
    info.process_func = &KivSdkDebugProcess;
    info.help_func = &KivSdkDebugHelp;
    // A refused registration leaves the library loaded and mInited false; a later Initialize loads
    // again, which is why LoadSymbols drops the previous reference.
    const int registered = mRegOp(&info);
    if (registered == 0) {
        mInited = true;
        // Optional registrations happen only once the command exists, and their outcome is not
        // checked.
        RegisterWithOptionalOps();
    }
    return registered;
}

int KivSdkCommand::LoadSymbols()
{
    // A repeated load returns the handle already held; its older reference is
    // dropped so that one dlclose unloads the agent again.
    void* previous = mHandler;
    mHandler = dlopen(kAgentLibrary, RTLD_NOW);
    // dlerror is read at once, before the dlclose of the old handle below can replace its message.
    const char* error = mHandler == nullptr ? dlerror() : nullptr;
    const std::string loadError = error != nullptr ? error : "";
    if (previous != nullptr) {
        dlclose(previous);
    }
    if (mHandler == nullptr) {
        KIV_CLIENT_LOG(kBindingLogLevel,
                       "Failed to open library() " << kAgentLibrary << " dlopen, error " << loadError);
        return kBindingFailed;
    }
    mRegOp = reinterpret_cast<CliRegisterOp>(dlsym(mHandler, "cli_register_command"));
    mUnRegOp = reinterpret_cast<CliUnregisterOp>(dlsym(mHandler, "cli_unregister_command"));
    mPrintOp = reinterpret_cast<CliPrintOp>(dlsym(mHandler, "cli_print_buffer"));
    mSendOp = reinterpret_cast<CliSendOp>(dlsym(mHandler, "cli_send_buffer"));
    // Optional operations are resolved only when all four required ones are present; otherwise the
    // library is closed and every pointer cleared.
    if (mRegOp != nullptr && mUnRegOp != nullptr && mPrintOp != nullptr && mSendOp != nullptr) {
        ResolveOptionalOps();
        return 0;
    }
    KIV_CLIENT_LOG(kBindingLogLevel, "Failed to load function.");
    ForgetAgent();
    return kBindingFailed;
}

void KivSdkCommand::Destroy()
{
    // Unregistering needs the unregister operation; without it mInited stays true.
    if (mInited && mUnRegOp != nullptr) {
        mUnRegOp(kCommandWord);
        mInited = false;
    }
    if (mHandler != nullptr) {
        ForgetAgent();
    }
}

void KivSdkCommand::MarkLineFailed()
{
    if (mOptionalOps.setLineResult != nullptr) {
        mOptionalOps.setLineResult(1);
    }
}

void KivSdkCommand::FailLine(const char* format, ...)
{
    // Messages longer than 1023 characters are cut, and vsnprintf always terminates the text.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The finished text is passed as an argument, not as a format, so a percent sign in it prints
    // as is.
    mPrintOp("%s", text);
    MarkLineFailed();
    // Noted last, with the same text, so a running BenchmarkRecord can keep it as its error.
    BenchmarkRecord::NoteFailure(text);
}

bool KivSdkCommand::LineCancelled()
{
    return mOptionalOps.lineCancelled != nullptr && mOptionalOps.lineCancelled() != 0;
}

int KivSdkCommand::LineCancelFd()
{
    return mOptionalOps.lineCancelFd != nullptr ? mOptionalOps.lineCancelFd() : -1;
}

void KivSdkCommand::ReportProgress(uint64_t done, uint64_t total)
{
    if (mOptionalOps.lineProgress != nullptr) {
        mOptionalOps.lineProgress(done, total);
    }
}

void KivSdkCommand::PrintLongText(const std::string& text)
{
    // The send operation takes an explicit size, so the text is neither read as a format nor needs
    // a terminator.
    if (text.empty() || mSendOp == nullptr) {
        return;
    }
    mSendOp(text.data(), text.size());
}

}  // namespace tarn::kiv::diagnose

// Exported with C linkage and default visibility, so the host can find it by its plain name.
extern "C" __attribute__((visibility("default"))) int SdkDiagnoseInit()
{
    return tarn::kiv::diagnose::KivSdkCommand::Initialize();
}
