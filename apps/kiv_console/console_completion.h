#ifndef KIV_CONSOLE_COMPLETION_H
#define KIV_CONSOLE_COMPLETION_H

#include <string>
#include <vector>

namespace tarn::kiv {

// The words that may follow the words already typed on a console line; an
// empty result means a free argument (a file path, a number...).
std::vector<std::string> ConsoleCompletions(const std::vector<std::string>& typedWords);

}  // namespace tarn::kiv

#endif
