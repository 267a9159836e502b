#include <exception>

#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

uint64_t gTenantId = kNoOpenCache;

namespace {

enum class WordCount { Any, Exactly, AtLeast };

// The two count messages differ only in the full stop before the newline.
enum class CountMessage { WithStop, WithoutStop };

struct DispatchEntry {
    const char* word;
    WordCount rule;
    std::size_t count;
    bool needsOpenCache;
    CountMessage message;
    void (*handler)(const ArgList& args);
};

bool CountMatches(const DispatchEntry& entry, std::size_t words)
{
    switch (entry.rule) {
        case WordCount::Exactly:
            return words == entry.count;
        case WordCount::AtLeast:
            return words >= entry.count;
        case WordCount::Any:
            break;
    }
    return true;
}

void PrintCountMessage(CountMessage message, std::size_t words)
{
    const auto shown = static_cast<unsigned>(words);
    if (message == CountMessage::WithStop) {
        KivSdkCommand::mPrintOp("Input parameters failed!, num:%u.\n", shown);
    } else {
        KivSdkCommand::mPrintOp("Input parameters failed!, num:%u\n", shown);
    }
}

}  // namespace

void KivSdkCommand::Dispatch(const ArgList& args)
{
    using enum WordCount;
    constexpr auto kStop = CountMessage::WithStop;
    constexpr auto kNoStop = CountMessage::WithoutStop;
    static const DispatchEntry kTable[] = {
        {"list", Any, 0, false, kStop, [](const ArgList&) { HandleListCache(); }},
        {"create", Exactly, 4, false, kStop, &HandleCreate},
        {"open", Exactly, 2, false, kStop, &HandleOpen},
        {"destroy", Exactly, 2, false, kStop, &HandleDestroy},
        {"put", Exactly, 5, true, kStop, &HandlePut},
        {"get", Exactly, 6, true, kStop, &HandleGet},
        {"stat", Exactly, 3, true, kStop, &HandleStat},
        {"exist", Exactly, 3, true, kStop, &HandleExist},
        {"listall", Exactly, 2, true, kStop, &HandleList},
        {"load", Exactly, 5, true, kStop, &HandleLoad},
        {"delete", Exactly, 3, true, kStop, &HandleDelete},
        {"adddisk", Exactly, 2, false, kStop, &HandleAddDisk},
        {"show", AtLeast, 2, false, kNoStop, &HandleShow},
        {"trace", Exactly, 2, false, kNoStop, &HandleSdkTrace},
        {"perf", Exactly, 5, false, kNoStop, &HandlePerf},
        {"batchget", Exactly, 3, false, kNoStop, &HandleBatchGet},
        {"batchgetperf", Exactly, 5, false, kNoStop, &HandleBatchGetPerf},
        {"batchgetmixperf", Exactly, 7, false, kNoStop, &HandleBatchGetMixPerf},
        {"notifyupdate", Exactly, 2, false, kNoStop, &HandleNotifyUpdatePrepare},
        {"finishupdate", Exactly, 2, false, kNoStop, &HandleNotifyUpdateFinish},
        {"checkupdate", Exactly, 2, false, kNoStop, &HandleCheckUpdateReady},
        {"cachehit", Exactly, 1, true, kNoStop, &HandleShowCacheHit},
        {"cacheresource", Exactly, 1, true, kNoStop, &HandleShowCacheResource},
    };

    const std::string& word = args[0];
    for (const DispatchEntry& entry : kTable) {
        if (word != entry.word) {
            continue;
        }
        if (entry.needsOpenCache && gTenantId == kNoOpenCache) {
            mPrintOp("Create and open a cache first!\n");
            return;
        }
        if (!CountMatches(entry, args.size())) {
            PrintCountMessage(entry.message, args.size());
            return;
        }
        entry.handler(args);
        return;
    }
    if (word != "exit") {
        KivSdkDebugHelp(nullptr, 1);
    }
}

int KivSdkCommand::KivSdkDebugProcess(int argc, char** argv)
{
    // The agent's thread must survive whatever a command runs into, so no
    // exception leaves this function.
    try {
        if (argc < 2 || argv == nullptr) {
            KivSdkDebugHelp(argc > 0 && argv != nullptr ? argv[0] : nullptr, 1);
            return 0;
        }
        ArgList args;
        args.reserve(static_cast<std::size_t>(argc) - 1);
        for (int i = 1; i < argc; ++i) {
            args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        }
        Dispatch(args);
    } catch (const std::exception& error) {
        mPrintOp("Command failed: %s.\n", error.what());
    } catch (...) {
        mPrintOp("Command failed: unknown error.\n");
    }
    return 0;
}

}  // namespace tarn::kiv::diagnose
