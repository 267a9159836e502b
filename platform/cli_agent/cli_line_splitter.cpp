/*
 * Turns a console line into words in one pass, tracking whether a quote is open and whether a word
 * has started.
 */
#include "cli_agent_host.h"

namespace tarn::kiv {

namespace {
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

CliSplitResult CliSplitLine(std::string_view line, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool inWord = false;  // a quote pair alone also makes a (possibly empty) word
    bool quoted = false;
    for (const char c : line) {
        // A quote marks a word as started even with no characters between the quotes, so "" still
        // yields an empty word.
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && IsBlank(c)) {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    // For example, a "b ends with the quote still open, so the words gathered so far are
    // discarded.
    if (quoted) {
        words.clear();
        return CliSplitResult::UNTERMINATED_QUOTE;
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return CliSplitResult::OK;
}

}  // namespace tarn::kiv
