#ifndef SDK_DIAGNOSE_H
#define SDK_DIAGNOSE_H

// The diagnose plug-in: binds to the command-line agent, registers the
// command word "sdk" and runs its sub-commands against the SDK of the host
// process. Nothing is instantiated; all state and handlers are static.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli_command_info.h"

extern "C" int SdkDiagnoseInit();

namespace tarn::kiv::diagnose {

// Words typed after "sdk": element 0 is the sub-command word.
using ArgList = std::vector<std::string>;

// The cache that object and statistics commands work on.
constexpr uint64_t kNoOpenCache = UINT64_MAX;
extern uint64_t gTenantId;

struct SdkCommandRow;
std::span<const SdkCommandRow> SdkCommandTable();

class KivSdkCommand {
public:
    // Binding to the agent and registration of "sdk"; 0 when registered,
    // 2 when the agent or one of its operations is missing, else the
    // agent's refusal code.
    static int Initialize();
    static int LoadSymbols();
    // Unregisters and unloads the agent; called by whoever unloads the plug-in.
    static void Destroy();
    // Sends a text of any length in one call; an empty text is not sent.
    static void PrintLongText(const std::string& text);

    // The functions registered with the agent.
    static int KivSdkDebugProcess(int argc, char** argv);
    static void KivSdkDebugHelp(char* buffer, int length);
    static void KivSdkComplete(int argc, char** argv, CliCompletionAdd add, void* context);

    // Tells the host that the running line failed (for its exit status);
    // prints nothing. Does nothing when the agent cannot take it.
    static void MarkLineFailed();
    // Prints a failure message (printf-style), marks the line failed and
    // notes the message for the running benchmark's record.
    static void FailLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // True once the operator cancelled the running line (Ctrl-C); long
    // commands stop at their next step. The descriptor becomes readable then
    // (-1 when the agent offers none), for waits.
    static bool LineCancelled();
    static int LineCancelFd();
    // Tells the host how far the running line is: done of total units.
    static void ReportProgress(uint64_t done, uint64_t total);

    // Binding state. The print operation is what every handler prints with.
    static bool mInited;
    static void* mHandler;
    static CliRegisterOp mRegOp;
    static CliUnregisterOp mUnRegOp;
    static CliPrintOp mPrintOp;
    static CliSendOp mSendOp;
    // What the agent offers beyond the four operations; null members where not.
    static CliOptionalOps mOptionalOps;

private:
    // The command table names the handlers.
    friend std::span<const SdkCommandRow> SdkCommandTable();

    static void Dispatch(const ArgList& args);

    // Cache lifecycle and administration.
    static void HandleListCache();
    static void HandleCreate(const ArgList& args);
    static void HandleOpen(const ArgList& args);
    static void HandleDestroy(const ArgList& args);
    static void HandleAddDisk(const ArgList& args);
    static void HandleNotifyUpdatePrepare(const ArgList& args);
    static void HandleNotifyUpdateFinish(const ArgList& args);
    static void HandleCheckUpdateReady(const ArgList& args);

    // Single objects of the open cache.
    static void HandlePut(const ArgList& args);
    static void HandleGet(const ArgList& args);
    static void HandleStat(const ArgList& args);
    static void HandleExist(const ArgList& args);
    static void HandleLoad(const ArgList& args);
    static void HandleDelete(const ArgList& args);
    static void HandleList(const ArgList& args);

    // Statistics and trace records.
    static void HandleShowCacheHit(const ArgList& args);
    static void HandleShowCacheResource(const ArgList& args);
    static void HandleSdkTrace(const ArgList& args);

    // Cluster views.
    static void HandleShow(const ArgList& args);
    static void ShowPtView();
    static void ShowAffinityPtList();
    static void ShowNodeView();
    static void ShowFlow(const std::string& ptWord);

    // Benchmarks.
    static void HandlePerf(const ArgList& args);
    static void HandleBatchGet(const ArgList& args);
    static void HandleBatchGetPerf(const ArgList& args);
    static void HandleBatchGetMixPerf(const ArgList& args);
    // Thread bodies of perf: one worker record in, always null out.
    static void* PerfTestPutImpl(void* arg);
    static void* PerfTestGetImpl(void* arg);
};

}  // namespace tarn::kiv::diagnose

#endif
