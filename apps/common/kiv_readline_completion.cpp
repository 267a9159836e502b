/*
 * Feeds readline completion from a word list held in file-level globals, because readline's
 * generator callback takes no context. CompleteFromWords stores the list, and
 * rl_completion_matches then calls NextCandidate until it returns null.
 */
#include "kiv_readline_completion.h"

#include <readline/readline.h>

#include <cstdio>
#include <cstring>

namespace tarn::kiv {

namespace {
// Readline's generator interface leaves no room for a context argument.
std::vector<std::string> gCandidates;
size_t gNextCandidate = 0;

char* NextCandidate(const char* text, int state)
{
    if (state == 0) {
        gNextCandidate = 0;
    }
    const size_t length = std::strlen(text);
    while (gNextCandidate < gCandidates.size()) {
        const std::string& candidate = gCandidates[gNextCandidate++];
        // A prefix test: text "se" matches "session" but not "sdk".
        if (candidate.compare(0, length, text) == 0) {
            return strdup(candidate.c_str());
        }
    }
    return nullptr;
}
}  // namespace

char** CompleteFromWords(const char* text, std::vector<std::string> candidates)
{
    if (candidates.empty()) {
        return nullptr;
    }
    gCandidates = std::move(candidates);
    rl_attempted_completion_over = 1;
    return rl_completion_matches(text, NextCandidate);
}

}  // namespace tarn::kiv
