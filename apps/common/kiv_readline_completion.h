#ifndef KIV_READLINE_COMPLETION_H
#define KIV_READLINE_COMPLETION_H

#include <string>
#include <vector>

namespace tarn::kiv {

// Readline completion from a list of words: the matches of text among
// candidates, for a readline completion function to return. An empty list
// leaves the word to readline's file name completion (a free argument).
char** CompleteFromWords(const char* text, std::vector<std::string> candidates);

}  // namespace tarn::kiv

#endif
