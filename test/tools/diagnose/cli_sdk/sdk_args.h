#ifndef SDK_ARGS_H
#define SDK_ARGS_H

// Number words of the sub-commands: the digit check, the conversions and the
// one message that reports a word that is not a usable number.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>

#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

void PrintInvalidInput();

// True when word is non-empty and made of 0-9 only.
bool IsDigitWord(const std::string& word);

// True when each word at the given positions is non-empty and made of 0-9
// only; otherwise prints "Invalid input." once and returns false.
bool CheckDigits(const ArgList& args, std::initializer_list<std::size_t> positions);

// Unsigned decimal conversions of the standard library (leading blanks and a
// sign accepted, stop at the first non-digit); they throw when no digit
// starts the word or the value does not fit 64 bits.
uint64_t WordToU64(const std::string& word);
// The same conversion narrowed to the low 32 bits.
uint32_t WordToU32(const std::string& word);

// Runs the conversions in `convert`; a standard exception from them prints
// "Invalid input." and yields false.
template <typename Convert>
bool ConvertWords(Convert&& convert)
{
    try {
        convert();
        return true;
    } catch (const std::exception&) {
        PrintInvalidInput();
        return false;
    }
}

}  // namespace tarn::kiv::diagnose

#endif
