/*
 * Declares every sdk sub-command once in a static table and derives lookup and completion from it.
 * FindSdkCommand scans the rows in order and skips help-only rows. SdkCompletions offers the
 * sub-command words when nothing is typed, and otherwise matches the typed words against the fixed
 * choices of the row found. The table is built on the first call and lives until the program ends,
 * so the span and the row pointers returned stay valid.
 */
#include "sdk_command_table.h"

#include <sstream>

namespace tarn::kiv::diagnose {

std::span<const SdkCommandRow> SdkCommandTable()
{
    using enum WordCount;
    using K = KivSdkCommand;
    constexpr auto kStop = CountMessage::WithStop;
    constexpr auto kNoStop = CountMessage::WithoutStop;
    // Rows are in help order. "list" is wrapped in a lambda because its handler takes no
    // arguments, the second "show" row carries only an extra help line, and "exit" has no handler.
    static const SdkCommandRow kTable[] = {
        {"list", "\tlist caches: sdk list\n", false, Any, 0, false, kStop,
         [](const ArgList&) { K::HandleListCache(); }},
        {"create", "\tcreate cache: sdk create [tenantId] [affinity] [strategy]\n", false, Exactly, 4, false, kStop,
         &K::HandleCreate},
        {"open", "\topen cache: sdk open [tenantId]\n", false, Exactly, 2, false, kStop, &K::HandleOpen},
        {"destroy", "\tdestroy cache: sdk destroy [tenantId]\n", false, Exactly, 2, false, kStop, &K::HandleDestroy},
        {"show",
         "\tshow flow: sdk show flow [ptId]\n",
         false,
         AtLeast,
         2,
         false,
         kNoStop,
         &K::HandleShow,
         {"flow", "node", "pt", "pt affinity", "pt all"}},
        {"put", "\tput value: sdk put [key] [filePath] [length] [sliceId]\n", false, Exactly, 5, true, kStop,
         &K::HandlePut},
        {"get", "\tget value: sdk get [key] [offset] [length] [location] [filePath]\n", false, Exactly, 6, true, kStop,
         &K::HandleGet},
        {"stat", "\tstate object: sdk stat [key] [location]\n", false, Exactly, 3, true, kStop, &K::HandleStat},
        {"exist", "\texist object: sdk exist [key] [location]\n", false, Exactly, 3, true, kStop, &K::HandleExist},
        {"listall", "\tlist all object: sdk listall [prefix]\n", false, Exactly, 2, true, kStop, &K::HandleList},
        {"load", "\tload object: sdk load [key] [offset] [length] [location]\n", false, Exactly, 5, true, kStop,
         &K::HandleLoad},
        {"delete", "\tdelete object: sdk delete [key] [location]\n", false, Exactly, 3, true, kStop, &K::HandleDelete},
        {"show", "\tshow view: sdk show [pt/node] [all/affinity]\n", true},
        {"trace",
         "\ttrace: sdk trace [show/clear]\n",
         false,
         Exactly,
         2,
         false,
         kNoStop,
         &K::HandleSdkTrace,
         {"clear", "show"}},
        {"cachehit", "\tCache hit: sdk cachehit\n", false, Exactly, 1, true, kNoStop, &K::HandleShowCacheHit},
        {"adddisk", "\tAdd disk: sdk adddisk [diskPath]\n", false, Exactly, 2, false, kStop, &K::HandleAddDisk},
        {"cacheresource", "\tCache resource: sdk cacheresource\n", false, Exactly, 1, true, kNoStop,
         &K::HandleShowCacheResource},
        {"perf",
         "\tperf test: sdk perf [rw] [bs(Kb)] [ioDepth] [size(Mb)]\n",
         false,
         Exactly,
         5,
         false,
         kNoStop,
         &K::HandlePerf,
         {"read", "write"}},
        {"batchget", "\tperf test: sdk batchget [bs(Kb)] [batchNUM]\n", false, Exactly, 3, false, kNoStop,
         &K::HandleBatchGet},
        {"batchgetperf", "\tBDM batch get perf: sdk batchgetperf [bs(Kb)] [batchNUM] [rounds] [fill(Mb)]\n", false,
         Exactly, 5, false, kNoStop, &K::HandleBatchGetPerf},
        {"batchgetmixperf",
         "\tMixed BatchGet perf: sdk batchgetmixperf [bs(Kb)] [batchNUM] [concurrency] [hitPercent] [rounds] "
         "[fill(Mb)]\n",
         false, Exactly, 7, false, kNoStop, &K::HandleBatchGetMixPerf},
        {"notifyupdate", "\tupdate prepare: sdk notifyupdate [tenantId]\n", false, Exactly, 2, false, kNoStop,
         &K::HandleNotifyUpdatePrepare},
        {"checkupdate", "\tupdate check: sdk checkupdate [tenantId]\n", false, Exactly, 2, false, kNoStop,
         &K::HandleCheckUpdateReady},
        {"finishupdate", "\tupdate finish: sdk finishupdate [tenantId]\n", false, Exactly, 2, false, kNoStop,
         &K::HandleNotifyUpdateFinish},
        {"exit", "\texit: exit console\n"},
    };
    // The array converts to a span over its full length.
    return kTable;
}

const SdkCommandRow* FindSdkCommand(const std::string& word)
{
    for (const SdkCommandRow& row : SdkCommandTable()) {
        // Help-only rows are skipped, so a word never resolves to a row that carries nothing but a
        // help line.
        if (!row.moreHelp && word == row.word) {
            return &row;
        }
    }
    return nullptr;
}

namespace {
// Splits a choice such as "pt all" into its words.
std::vector<std::string> ChoiceWords(const char* choice)
{
    // Splits on whitespace, so runs of spaces produce no empty words.
    std::istringstream stream(choice);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}
}  // namespace

std::vector<std::string> SdkCompletions(const ArgList& typed)
{
    std::vector<std::string> offered;
    // With nothing typed, every sub-command that has a handler and is not help-only is offered,
    // which leaves out "exit".
    if (typed.empty()) {
        for (const SdkCommandRow& row : SdkCommandTable()) {
            if (!row.moreHelp && row.handler != nullptr) {
                offered.emplace_back(row.word);
            }
        }
        return offered;
    }
    const SdkCommandRow* row = FindSdkCommand(typed[0]);
    // An unknown sub-command offers nothing.
    if (row == nullptr) {
        return offered;
    }
    // A choice of n words is offered after the sub-command and its first n - 1.
    for (const char* choice : row->choices) {
        // The choice array is zero-filled past its last given word, so the first null ends the
        // list.
        if (choice == nullptr) {
            break;
        }
        const std::vector<std::string> words = ChoiceWords(choice);
        // e.g. for typed {"show", "pt"}, the choice "pt all" has 2 words, and its first matches
        // "pt", so "all" is offered; for typed {"show"}, only the one-word choices flow, node and
        // pt match, through an empty comparison.
        if (words.size() == typed.size() && std::equal(words.begin(), words.end() - 1, typed.begin() + 1)) {
            offered.push_back(words.back());
        }
    }
    return offered;
}

}  // namespace tarn::kiv::diagnose
