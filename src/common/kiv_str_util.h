#ifndef KIV_STR_UTIL_H
#define KIV_STR_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::kiv {

class StrUtil {
public:
    // Appends the pieces of str between occurrences of sep (never empty) to
    // out, without clearing it. Empty pieces at the start and in the middle
    // are kept; an empty last piece is dropped, so "" gives nothing and ","
    // gives one empty piece. Pieces are not trimmed.
    static void Split(const std::string& str, const std::string& sep, std::vector<std::string>& out);

    // Strict base-10 conversion to a 64-bit value. out always receives the
    // converted value, even on failure. Fails on trailing characters, on a
    // range error, and on a result of 0 unless str is exactly "0" (so "",
    // "00", "-0" and " 0" fail). A leading sign and leading white space are
    // accepted (" 12" and "+12" give 12).
    static bool StrToLong(const std::string& str, int64_t& out);

    // str without the space characters (code 32 only) at both ends.
    static std::string TrimSpaces(const std::string& str);
};

}  // namespace tarn::kiv

#endif
