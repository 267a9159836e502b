/*
 * Turns a line typed after "sdk" into a handler call. KivSdkDebugProcess copies the words, then
 * Dispatch looks up the command row, checks its rules and runs the row's handler. Every refusal
 * prints a reason and marks the line failed instead of returning an error code, so the agent
 * always gets 0. gTenantId, the open cache shared by all handlers, starts with no cache open.
 */
#include <exception>

#include "sdk_command_table.h"
#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

uint64_t gTenantId = kNoOpenCache;

namespace {

// The count includes the sub-command word. For example, a row of Exactly 5 accepts "put key path
// length slice". Any, or a rule not listed, accepts every count.
bool CountMatches(const SdkCommandRow& row, std::size_t words)
{
    switch (row.rule) {
        case WordCount::Exactly:
            return words == row.count;
        case WordCount::AtLeast:
            return words >= row.count;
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
    const SdkCommandRow* row = FindSdkCommand(args[0]);
    if (row == nullptr) {
        KivSdkDebugHelp(nullptr, 1);
        MarkLineFailed();
        return;
    }
    // The open-cache check comes before the count check, so a line with wrong words and no open
    // cache reports only the missing cache.
    if (row->needsOpenCache && gTenantId == kNoOpenCache) {
        mPrintOp("Create and open a cache first!\n");
        MarkLineFailed();
        return;
    }
    if (!CountMatches(*row, args.size())) {
        PrintCountMessage(row->message, args.size());
        MarkLineFailed();
        return;
    }
    // A row without a handler passes the checks and does nothing.
    if (row->handler != nullptr) {
        row->handler(args);
    }
}

int KivSdkCommand::KivSdkDebugProcess(int argc, char** argv)
{
    // The agent's thread must survive whatever a command runs into, so no
    // exception leaves this function.
    try {
        // With only "sdk" typed, help is printed but the line is not marked failed.
        if (argc < 2 || argv == nullptr) {
            KivSdkDebugHelp(argc > 0 && argv != nullptr ? argv[0] : nullptr, 1);
            return 0;
        }
        ArgList args;
        args.reserve(static_cast<std::size_t>(argc) - 1);
        for (int i = 1; i < argc; ++i) {
            // A null word becomes an empty string, so args holds exactly argc-1 entries.
            args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        }
        Dispatch(args);
    } catch (const std::exception& error) {
        mPrintOp("Command failed: %s.\n", error.what());
        MarkLineFailed();
    } catch (...) {
        mPrintOp("Command failed: unknown error.\n");
        MarkLineFailed();
    }
    return 0;
}

}  // namespace tarn::kiv::diagnose

namespace tarn::kiv::diagnose {

void KivSdkCommand::KivSdkComplete(int argc, char** argv, CliCompletionAdd add, void* context)
{
    // Called by the agent, which must survive whatever happens here.
    try {
        ArgList typed;
        // Completion sees the same words as Dispatch, with argv[0] left out; any exception ends
        // completion silently.
        for (int i = 1; argv != nullptr && i < argc; ++i) {
            typed.emplace_back(argv[i] != nullptr ? argv[i] : "");
        }
        for (const std::string& word : SdkCompletions(typed)) {
            add(context, word.c_str());
        }
    } catch (...) {
    }
}

}  // namespace tarn::kiv::diagnose
