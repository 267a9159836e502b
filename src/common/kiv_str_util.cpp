#include "kiv_str_util.h"

#include <cerrno>
#include <cstdlib>

namespace tarn::kiv {

void StrUtil::Split(const std::string& str, const std::string& sep, std::vector<std::string>& out)
{
    if (sep.empty()) {
        // No caller passes an empty separator; treat it as "no occurrence"
        // rather than looping forever.
        if (!str.empty()) {
            out.push_back(str);
        }
        return;
    }
    std::string::size_type start = 0;
    std::string::size_type found = str.find(sep);
    while (found != std::string::npos) {
        out.push_back(str.substr(start, found - start));
        start = found + sep.size();
        found = str.find(sep, start);
    }
    if (start < str.size()) {
        out.push_back(str.substr(start));
    }
}

bool StrUtil::StrToLong(const std::string& str, int64_t& out)
{
    static_assert(sizeof(long) == sizeof(int64_t), "strtol must convert to 64 bits");
    const char* begin = str.c_str();
    char* end = nullptr;
    errno = 0;
    out = std::strtol(begin, &end, 10);
    const bool rangeError = errno == ERANGE;
    if (out == 0 && str != "0") {
        return false;
    }
    // Compared with the size, not the NUL: an embedded NUL is trailing text.
    if (end != begin + str.size()) {
        return false;
    }
    return !rangeError;
}

std::string StrUtil::TrimSpaces(const std::string& str)
{
    const auto first = str.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = str.find_last_not_of(' ');
    return str.substr(first, last - first + 1);
}

}  // namespace tarn::kiv
