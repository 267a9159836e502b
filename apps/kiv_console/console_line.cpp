#include "console_line.h"

#include <cstdio>
#include <vector>

namespace tarn::kiv {

bool IsExitLine(const std::string& line)
{
    std::vector<std::string> words;
    return CliSplitLine(line, words) == CliSplitResult::OK && words.size() == 1 &&
           (words[0] == "exit" || words[0] == "quit");
}

void WriteStdout(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarn::kiv
