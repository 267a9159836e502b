// Runs the string helpers and every validator over the lines of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv_str_util.h"
#include "kiv_validators.h"

namespace {

using namespace tarn::kiv;

// Separators for CheckSplit, mixing single characters with the two-character "||" form.
const char* const SEPARATORS[] = {",", ":", "/", ".", "||", "\n"};

// Puts sep between neighbouring pieces only: {"a", "", "b"} with "," gives "a,,b", and an empty
// vector gives "".
std::string Join(const std::vector<std::string>& pieces, const std::string& sep)
{
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        joined += (i == 0 ? "" : sep) + pieces[i];
    }
    return joined;
}

// Split keeps every piece but an empty last one: joining gives the input back,
// less one separator at its end.
void CheckSplit(const std::string& str, const std::string& sep)
{
    std::vector<std::string> pieces;
    StrUtil::Split(str, sep, pieces);
    const std::string joined = Join(pieces, sep);
    // Example: "x:" split on ":" gives {"x"}, which joins to "x"; that differs from the input, but
    // "x" plus ":" matches it, so it passes.
    if (joined != str && joined + sep != str) {
        abort();
    }
}

void CheckValidators(const std::string& enumStr, const std::string& value, int number)
{
    // Both range bounds come from the line's number: 10 gives 10 to 1005, while 4000 gives 4000 to
    // 3000, with the lower bound above the upper; an even number sets the second flag of the two
    // IPv4 validators.
    Ref<Validator> validators[] = {
        VIntRange::Create("veyra.fuzz", number, number / 2 + 1000),
        VStrEnum::Create("veyra.fuzz", enumStr),
        VStrBoolRange::Create("veyra.fuzz"),
        Ref<Validator>(MakeRef<VStrNotNull>("veyra.fuzz")),
        Ref<Validator>(MakeRef<VStrRatio>("veyra.fuzz")),
        Ref<Validator>(MakeRef<VStrCephPool>("veyra.fuzz")),
        Ref<Validator>(MakeRef<VIpv4MaskValidator>("veyra.fuzz", number % 2 == 0)),
        Ref<Validator>(MakeRef<VIpv4PortValidator>("veyra.fuzz", number % 2 == 0)),
        Ref<Validator>(MakeRef<VIpv4PortListValidator>("veyra.fuzz")),
    };
    for (auto& validator : validators) {
        if (!validator) {
            abort();
        }
        validator->Initialize();
        // A rejection always says why.
        if (!validator->Validate(value) && validator->GetErrMsg().empty()) {
            abort();
        }
        if (!validator->Validate(number) && validator->GetErrMsg().empty()) {
            abort();
        }
        // The float and int64 overloads only have to return without crashing; their error text is
        // not checked.
        validator->Validate(static_cast<float>(number));
        validator->Validate(static_cast<int64_t>(number));
    }
    std::string errMsg;
    // errMsg is thrown away; only the absence of a crash is tested here.
    ValidateRatios("veyra.fuzz", value, errMsg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const char* sep : SEPARATORS) {
        CheckSplit(input, sep);
    }
    std::vector<std::string> lines;
    StrUtil::Split(input, "\n", lines);
    // The first line serves as the enum list for every line, so later lines are checked against
    // the list it spells.
    const std::string enumStr = lines.empty() ? std::string() : lines[0];
    for (const auto& line : lines) {
        int64_t number = 0;
        const bool converted = StrUtil::StrToLong(line, number);
        // A line that converts must give a nonzero number unless it is exactly "0"; any other text
        // that converts to 0 aborts.
        if (converted && number == 0 && line != "0") {
            abort();
        }
        const std::string trimmed = StrUtil::TrimSpaces(line);
        if (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.back() == ' ')) {
            abort();
        }
        // A line that fails to convert passes 0, so the range checked is 0 to 1000.
        CheckValidators(enumStr, line, static_cast<int>(number));
    }
    return 0;
}
