/*
 * Implements the concrete checks of single configuration values. Each Validate override either
 * returns true or replaces mErrMsg with a text built by InvalidValueText that names the key from
 * mName, and then returns false. The anonymous helpers parse IPv4 endpoints and pool entries and
 * keep no state. ValidateRatios is a free function, so it can fill any error string; VStrRatio
 * forwards to it. VIpv4PortListValidator checks each comma-separated endpoint with a local
 * VIpv4PortValidator and reports its own list text instead of the endpoint's message.
 */
#include "kiv_validators.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv_str_util.h"

namespace tarn::kiv {
namespace {

std::string InvalidValueText(const std::string& name, const char* reason)
{
    return "Invalid value for <" + name + ">, " + reason;
}

// True only when StrUtil::StrToLong parses text and the number lies in low..high, both ends
// included.
bool StrToLongInRange(const std::string& text, int64_t low, int64_t high)
{
    int64_t number = 0;
    return StrUtil::StrToLong(text, number) && number >= low && number <= high;
}

// "a.b.c.d" + separator + a number in 0..maxSuffix (the mask length or the port).
bool IsIpv4WithSuffix(const std::string& value, const char* separator, int64_t maxSuffix)
{
    std::vector<std::string> parts;
    StrUtil::Split(value, separator, parts);
    if (parts.size() != 2 || !StrToLongInRange(parts[1], 0, maxSuffix)) {
        return false;
    }
    std::vector<std::string> octets;
    StrUtil::Split(parts[0], ".", octets);
    if (octets.size() != 4) {
        return false;
    }
    for (const auto& octet : octets) {
        if (!StrToLongInRange(octet, 0, 255)) {
            return false;
        }
    }
    return true;
}

// "poolNo:poolName" with a non-negative decimal pool number; the name is free.
bool IsCephPool(const std::string& piece)
{
    std::vector<std::string> parts;
    StrUtil::Split(piece, ":", parts);
    if (parts.size() != 2) {
        return false;
    }
    const std::string& number = parts[0];
    const char* begin = number.c_str();
    char* end = nullptr;
    errno = 0;
    const long poolNo = std::strtol(begin, &end, 10);
    // The whole text must be the number: an end pointer that stops short means trailing
    // characters, and ERANGE means an overflow of long.
    if (errno == ERANGE || end != begin + number.size()) {
        return false;
    }
    // strtol returns 0 without error for an empty text, so a zero is accepted only when it is
    // written exactly "0"; "" (as in ":name"), "00" and "-0" are refused.
    if (poolNo == 0 && number != "0") {
        return false;
    }
    // Negative numbers such as "-3" parse but are refused here.
    return poolNo >= 0;
}

}  // namespace

VIntRange::VIntRange(std::string name, int start, int end) : Validator(std::move(name)), mStart(start), mEnd(end)
{
}

Ref<Validator> VIntRange::Create(const std::string& name, const int& start, const int& end)
{
    return MakeRef<VIntRange>(name, start, end);
}

bool VIntRange::Initialize()
{
    // start must be strictly below end, so a single-value range such as 5..5 fails Initialize.
    if (mStart < mEnd) {
        return true;
    }
    mErrMsg = "Failed to initialize validator for <" + mName + ">, because end should be bigger than start";
    return false;
}

bool VIntRange::Validate(int value)
{
    if (value >= mStart && value <= mEnd) {
        return true;
    }
    // An end of INT32_MAX means there is no upper bound, so only the lower one is named; with
    // 1..10 and the value 11 the text ends "between 1~10".
    if (mEnd == INT32_MAX) {
        mErrMsg = InvalidValueText(mName, "it should be >= ") + std::to_string(mStart);
    } else {
        mErrMsg = InvalidValueText(mName, "it should be between ") + std::to_string(mStart) + "~" +
                  std::to_string(mEnd);
    }
    return false;
}

VStrEnum::VStrEnum(std::string name, std::string enumStr) : Validator(std::move(name)), mEnumStr(std::move(enumStr))
{
}

Ref<Validator> VStrEnum::Create(const std::string& name, const std::string& enumStr)
{
    return MakeRef<VStrEnum>(name, enumStr);
}

bool VStrEnum::Initialize()
{
    // Split gives no piece exactly for an empty enum string.
    if (!mEnumStr.empty()) {
        return true;
    }
    mErrMsg = "Failed to initialize validator for <" + mName + ">, because enum string is not correct";
    return false;
}

bool VStrEnum::Validate(const std::string& value)
{
    const std::string sep = SEPARATOR;
    // With sep as SEPARATOR, a value v passes when sep+v+sep occurs in sep+mEnumStr+sep, that is,
    // when v equals one whole entry of the list; a value that contains sep could span two entries,
    // so it is refused first.
    if (value.find(sep) == std::string::npos && (sep + mEnumStr + sep).find(sep + value + sep) != std::string::npos) {
        return true;
    }
    mErrMsg = InvalidValueText(mName, "it should be one of ") + mEnumStr;
    return false;
}

bool VStrEnum::Validate(int value)
{
    // An int is compared as its decimal text, so an enum of numbers can also check an int key.
    return Validate(std::to_string(value));
}

VStrNotNull::VStrNotNull(std::string name) : Validator(std::move(name))
{
}

bool VStrNotNull::Validate(const std::string& value)
{
    if (!value.empty()) {
        return true;
    }
    mErrMsg = InvalidValueText(mName, "it should not be empty");
    return false;
}

VStrBoolRange::VStrBoolRange(std::string name) : Validator(std::move(name))
{
}

Ref<Validator> VStrBoolRange::Create(const std::string& name)
{
    return MakeRef<VStrBoolRange>(name);
}

bool VStrBoolRange::Validate(const std::string& value)
{
    // The match is exact and case-sensitive: "True" or " true" is refused.
    if (value == "true" || value == "false") {
        return true;
    }
    mErrMsg = InvalidValueText(mName, "it should be true or false");
    return false;
}

VStrRatio::VStrRatio(std::string name) : Validator(std::move(name))
{
}

bool VStrRatio::Validate(const std::string& value)
{
    return ValidateRatios(mName, value, mErrMsg);
}

bool ValidateRatios(std::string name, const std::string& value, std::string& errMsg)
{
    if (value.empty()) {
        errMsg = InvalidValueText(name, "it should not be empty");
        return false;
    }
    std::vector<std::string> ratios;
    StrUtil::Split(value, ":", ratios);
    int64_t first = 0;
    int64_t second = 0;
    // Exactly two ":"-separated numbers are required. The range check runs before the sum check,
    // so "11:-1" is reported as out of range although it sums to 10, while "3:6" fails only the
    // sum check.
    if (ratios.size() != 2 || !StrUtil::StrToLong(ratios[0], first) || !StrUtil::StrToLong(ratios[1], second)) {
        errMsg = InvalidValueText(name, "it should like 4:6");
        return false;
    }
    if (first < 0 || first > 10 || second < 0 || second > 10) {
        errMsg = InvalidValueText(name, "ratio should be in range 0 to 10");
        return false;
    }
    if (first + second != 10) {
        errMsg = InvalidValueText(name, "sum of ratios must equal 10");
        return false;
    }
    return true;
}

VStrCephPool::VStrCephPool(std::string name) : Validator(std::move(name))
{
}

bool VStrCephPool::Validate(const std::string& value)
{
    if (value.empty()) {
        mErrMsg = InvalidValueText(mName, "it should not be empty");
        return false;
    }
    std::vector<std::string> pools;
    // Each comma-separated piece must be "number:name"; the first bad piece sets one shared
    // message and stops the loop.
    StrUtil::Split(value, ",", pools);
    for (const auto& pool : pools) {
        if (!IsCephPool(pool)) {
            mErrMsg = InvalidValueText(mName, "it should like poolNo0:poolName0,poolNo1:poolName1");
            return false;
        }
    }
    return true;
}

VIpv4MaskValidator::VIpv4MaskValidator(std::string name, bool canBeEmpty)
    : Validator(std::move(name)), mCanBeEmpty(canBeEmpty)
{
}

bool VIpv4MaskValidator::Validate(const std::string& value)
{
    if ((value.empty() && mCanBeEmpty) || IsIpv4WithSuffix(value, "/", 32)) {
        return true;
    }
    mErrMsg = InvalidValueText(mName, "it should be between ip mask like 192.168.100.0/24");
    return false;
}

VIpv4PortValidator::VIpv4PortValidator(std::string name, bool canBeEmpty)
    : Validator(std::move(name)), mCanBeEmpty(canBeEmpty)
{
}

bool VIpv4PortValidator::Validate(const std::string& value)
{
    // Same shape as the mask check, with ":" and a port from 0 to 65535.
    if ((value.empty() && mCanBeEmpty) || IsIpv4WithSuffix(value, ":", 65535)) {
        return true;
    }
    mErrMsg = InvalidValueText(mName, "it should be between ip mask like 192.168.100.0:8989");
    return false;
}

VIpv4PortListValidator::VIpv4PortListValidator(std::string name) : Validator(std::move(name))
{
}

bool VIpv4PortListValidator::Validate(const std::string& value)
{
    if (value.empty()) {
        mErrMsg = InvalidValueText(mName, "it should not be empty");
        return false;
    }
    static constexpr const char* LIST_TEXT =
        "it should be ip port list seperated with ',', for example: 127.0.0.1:2909, 127.0.0.1:9987";
    std::vector<std::string> endpoints;
    StrUtil::Split(value, ",", endpoints);
    if (endpoints.empty()) {
        mErrMsg = InvalidValueText(mName, LIST_TEXT);
        return false;
    }
    // Built with canBeEmpty false so that an empty endpoint fails; its own message is dropped and
    // replaced by LIST_TEXT.
    VIpv4PortValidator endpointCheck(mName, false);
    for (const auto& endpoint : endpoints) {
        if (!endpointCheck.Validate(endpoint)) {
            mErrMsg = InvalidValueText(mName, LIST_TEXT);
            return false;
        }
    }
    return true;
}

}  // namespace tarn::kiv
