#ifndef SDK_COMMAND_TABLE_H
#define SDK_COMMAND_TABLE_H

// The sub-commands of "sdk", each declared once: dispatch, the help text and
// word completion are all derived from this table.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

enum class WordCount { Any, Exactly, AtLeast };

// The two count messages differ only in the full stop before the newline.
enum class CountMessage { WithStop, WithoutStop };

// One row of the table, in the order of the help text. A sub-command whose
// help takes two lines has a second row that carries only that line.
struct SdkCommandRow {
    const char* word;
    const char* helpLine;
    bool moreHelp = false;  // true: a further help line of the row above with this word
    WordCount rule = WordCount::Any;
    std::size_t count = 0;  // words including the sub-command word
    bool needsOpenCache = false;
    CountMessage message = CountMessage::WithStop;
    // Null: the word is accepted and does nothing (and is no sub-command to
    // offer, since it ends the console rather than running in the plug-in).
    void (*handler)(const ArgList& args) = nullptr;
    // Fixed words the arguments may take, for completion: "pt" offers pt
    // after the sub-command, "pt all" offers all after pt.
    std::array<const char*, 5> choices{};
};

std::span<const SdkCommandRow> SdkCommandTable();

// The row that runs word, or null when no sub-command has that word.
const SdkCommandRow* FindSdkCommand(const std::string& word);

// The words that may follow typed, the words after "sdk" that are complete
// already; empty for a free argument.
std::vector<std::string> SdkCompletions(const ArgList& typed);

}  // namespace tarn::kiv::diagnose

#endif
