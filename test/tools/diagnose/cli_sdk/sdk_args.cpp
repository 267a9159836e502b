/*
 * Helpers for numeric command words: digit checks that print "Invalid input." and mark the line
 * failed when a word is bad, and thin wrappers over the standard unsigned decimal conversions.
 */
#include "sdk_args.h"

#include <algorithm>

namespace tarn::kiv::diagnose {

void PrintInvalidInput()
{
    KivSdkCommand::mPrintOp("Invalid input.\n");
    KivSdkCommand::MarkLineFailed();
}

bool IsDigitWord(const std::string& word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool CheckDigits(const ArgList& args, std::initializer_list<std::size_t> positions)
{
    for (const std::size_t position : positions) {
        // args.at throws std::out_of_range when a position lies past the end of the list.
        if (!IsDigitWord(args.at(position))) {
            PrintInvalidInput();
            return false;
        }
    }
    return true;
}

uint64_t WordToU64(const std::string& word)
{
    return std::stoull(word);
}

uint32_t WordToU32(const std::string& word)
{
    return static_cast<uint32_t>(std::stoul(word));
}

}  // namespace tarn::kiv::diagnose
