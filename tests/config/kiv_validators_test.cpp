/*
 * Checks the configuration value validators against their exact failure texts. A parameterized
 * table pairs a factory for a validator with a value (string or int) and the expected message. One
 * test body builds a fresh validator, initializes it, validates the value through std::visit, and
 * compares both the result and GetErrMsg. An empty expected text means the value must pass and
 * leave the message empty. Separate tests cover parameters that Initialize refuses, how the stored
 * message changes across calls, argument types a validator does not check, and the free function
 * ValidateRatios.
 */
#include "kiv_validators.h"

#include <climits>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::kiv {
namespace {

// Every validator here is built for this key, so each expected text names it; the initialization
// test spells it out as <veyra.k>.
const std::string KEY = "veyra.k";

// Builds the prefix the validators put before each reason; for example, Invalid("it should not be
// empty") gives "Invalid value for <veyra.k>, it should not be empty".
std::string Invalid(const std::string& reason)
{
    return "Invalid value for <" + KEY + ">, " + reason;
}

// These reasons are compared character for character with what the validators produce, so any
// change to a validator's wording must be repeated here exactly as it stands.
const std::string MASK_TEXT = Invalid("it should be between ip mask like 192.168.100.0/24");
const std::string PORT_TEXT = Invalid("it should be between ip mask like 192.168.100.0:8989");
const std::string LIST_TEXT = Invalid(
    "it should be ip port list seperated with ',', for example: 127.0.0.1:2909, 127.0.0.1:9987");
const std::string POOL_TEXT = Invalid("it should like poolNo0:poolName0,poolNo1:poolName1");
const std::string EMPTY_TEXT = Invalid("it should not be empty");
const std::string RATIO_FORM_TEXT = Invalid("it should like 4:6");
const std::string RATIO_RANGE_TEXT = Invalid("ratio should be in range 0 to 10");
const std::string RATIO_SUM_TEXT = Invalid("sum of ratios must equal 10");

// One check of one validator: the value, and the failure text or "" for a pass.
struct ValidatorCase {
    // Printed through the operator<< below when gtest reports the parameter of a failing case.
    std::string label;
    // A factory rather than a validator, so each case runs on a new object and no message is left
    // over from an earlier case.
    std::function<Ref<Validator>()> make;
    // The held type picks the Validate overload, either int or std::string.
    std::variant<std::string, int> value;
    // An empty string means the value must pass.
    std::string failure;
};

std::ostream& operator<<(std::ostream& out, const ValidatorCase& c)
{
    return out << c.label;
}

class ValidatorTableTest : public testing::TestWithParam<ValidatorCase> {};

// The validator must initialize before it validates; if it does not, its own message is printed so
// the broken parameter shows.
TEST_P(ValidatorTableTest, AcceptsOrRejectsWithItsExactText)
{
    const ValidatorCase& c = GetParam();
    Ref<Validator> validator = c.make();
    ASSERT_TRUE(validator);
    ASSERT_TRUE(validator->Initialize()) << validator->GetErrMsg();
    // std::visit calls Validate with the int or the std::string the case holds.
    const bool ok = std::visit([&](const auto& value) { return validator->Validate(value); }, c.value);
    EXPECT_EQ(ok, c.failure.empty());
    // Also checked on a pass: a fresh validator that accepts must report an empty message.
    EXPECT_EQ(validator->GetErrMsg(), c.failure);
}

// Captures the bounds by value, so the factory can be called after this function returns.
std::function<Ref<Validator>()> IntRange(int start, int end)
{
    return [=] { return VIntRange::Create(KEY, start, end); };
}
std::function<Ref<Validator>()> Enum(const std::string& values)
{
    return [=] { return VStrEnum::Create(KEY, values); };
}
// Copies the arguments into the lambda and passes them after KEY to V's constructor, wrapping the
// result as a Ref<Validator>.
template <typename V, typename... Args>
std::function<Ref<Validator>()> Make(Args... args)
{
    return [=] { return Ref<Validator>(MakeRef<V>(KEY, args...)); };
}

const std::string BETWEEN_1_10 = Invalid("it should be between 1~10");
const std::string ENUM_TEXT = Invalid("it should be one of sync||async");
const std::string INT_ENUM_TEXT = Invalid("it should be one of 1||2");

// Both bounds are inclusive. An end of INT_MAX is reported as the open form ">= 1". A string value
// is not range-checked and passes.
INSTANTIATE_TEST_SUITE_P(
    IntRange, ValidatorTableTest,
    testing::Values(ValidatorCase{"lower bound", IntRange(1, 10), 1, ""},
                    ValidatorCase{"upper bound", IntRange(1, 10), 10, ""},
                    ValidatorCase{"below", IntRange(1, 10), 0, BETWEEN_1_10},
                    ValidatorCase{"above", IntRange(1, 10), 11, BETWEEN_1_10},
                    ValidatorCase{"negative bounds", IntRange(-5, -1), 0, Invalid("it should be between -5~-1")},
                    ValidatorCase{"open end", IntRange(1, INT_MAX), 0, Invalid("it should be >= 1")},
                    ValidatorCase{"open end max", IntRange(1, INT_MAX), INT_MAX, ""},
                    ValidatorCase{"string not checked", IntRange(1, 10), std::string("x"), ""}));

// A string must equal one "||"-separated element exactly and case-sensitively, so a prefix, the
// separator, the whole list and the empty string all fail. An int value is matched against the
// elements as numbers, including a negative element such as -1.
INSTANTIATE_TEST_SUITE_P(StrEnum, ValidatorTableTest,
                         testing::Values(ValidatorCase{"element", Enum("sync||async"), std::string("sync"), ""},
                                         ValidatorCase{"last element", Enum("sync||async"), std::string("async"), ""},
                                         ValidatorCase{"prefix", Enum("sync||async"), std::string("syn"), ENUM_TEXT},
                                         ValidatorCase{"case", Enum("sync||async"), std::string("SYNC"), ENUM_TEXT},
                                         ValidatorCase{"empty", Enum("sync||async"), std::string(""), ENUM_TEXT},
                                         ValidatorCase{"whole list", Enum("sync||async"), std::string("sync||async"),
                                                       ENUM_TEXT},
                                         ValidatorCase{"separator", Enum("sync||async"), std::string("||"), ENUM_TEXT},
                                         ValidatorCase{"int element", Enum("1||2"), 2, ""},
                                         ValidatorCase{"int zero", Enum("1||2"), 0, INT_ENUM_TEXT},
                                         ValidatorCase{"int three", Enum("1||2"), 3, INT_ENUM_TEXT},
                                         ValidatorCase{"int negative", Enum("1||2"), -1, INT_ENUM_TEXT},
                                         ValidatorCase{"int negative element", Enum("-1||1"), -1, ""}));

// VStrNotNull refuses only the empty string. The bool check accepts only lowercase "true" and
// "false", so "True" and "1" fail.
INSTANTIATE_TEST_SUITE_P(
    NotNullAndBool, ValidatorTableTest,
    testing::Values(ValidatorCase{"not null", Make<VStrNotNull>(), std::string("x"), ""},
                    ValidatorCase{"null", Make<VStrNotNull>(), std::string(""), EMPTY_TEXT},
                    ValidatorCase{"true", [] { return VStrBoolRange::Create(KEY); }, std::string("true"), ""},
                    ValidatorCase{"false", [] { return VStrBoolRange::Create(KEY); }, std::string("false"), ""},
                    ValidatorCase{"True", [] { return VStrBoolRange::Create(KEY); }, std::string("True"),
                                  Invalid("it should be true or false")},
                    ValidatorCase{"1", [] { return VStrBoolRange::Create(KEY); }, std::string("1"),
                                  Invalid("it should be true or false")}));

// Two integers joined by one colon, each from 0 to 10, must sum to 10. The form is checked first:
// "4:", "a:b" and three parts fail on it. The range comes next: "-1:11" sums to 10 but fails
// range. "5:6" has a good form and range, so it fails on the sum. Empty input gets its own text.
INSTANTIATE_TEST_SUITE_P(
    Ratio, ValidatorTableTest,
    testing::Values(ValidatorCase{"4:6", Make<VStrRatio>(), std::string("4:6"), ""},
                    ValidatorCase{"0:10", Make<VStrRatio>(), std::string("0:10"), ""},
                    ValidatorCase{"10:0", Make<VStrRatio>(), std::string("10:0"), ""},
                    ValidatorCase{"empty", Make<VStrRatio>(), std::string(""), EMPTY_TEXT},
                    ValidatorCase{"5:6", Make<VStrRatio>(), std::string("5:6"), RATIO_SUM_TEXT},
                    ValidatorCase{"4:6:0", Make<VStrRatio>(), std::string("4:6:0"), RATIO_FORM_TEXT},
                    ValidatorCase{"4:", Make<VStrRatio>(), std::string("4:"), RATIO_FORM_TEXT},
                    ValidatorCase{"a:b", Make<VStrRatio>(), std::string("a:b"), RATIO_FORM_TEXT},
                    ValidatorCase{"-1:11", Make<VStrRatio>(), std::string("-1:11"), RATIO_RANGE_TEXT},
                    ValidatorCase{"11:-1", Make<VStrRatio>(), std::string("11:-1"), RATIO_RANGE_TEXT}));

// Comma-separated pairs of number and name. A trailing comma is accepted. A missing part, a third
// part, a negative number, a non-number, "00", or a number too large for its type is refused, in
// any pair.
INSTANTIATE_TEST_SUITE_P(
    CephPool, ValidatorTableTest,
    testing::Values(ValidatorCase{"two pools", Make<VStrCephPool>(), std::string("1:pool_a,2:pool_b"), ""},
                    ValidatorCase{"pool zero", Make<VStrCephPool>(), std::string("0:pool"), ""},
                    ValidatorCase{"trailing comma", Make<VStrCephPool>(), std::string("1:a,"), ""},
                    ValidatorCase{"empty", Make<VStrCephPool>(), std::string(""), EMPTY_TEXT},
                    ValidatorCase{"no name", Make<VStrCephPool>(), std::string("1:"), POOL_TEXT},
                    ValidatorCase{"no number", Make<VStrCephPool>(), std::string(":pool"), POOL_TEXT},
                    ValidatorCase{"negative", Make<VStrCephPool>(), std::string("-1:pool"), POOL_TEXT},
                    ValidatorCase{"three parts", Make<VStrCephPool>(), std::string("1:a:b"), POOL_TEXT},
                    ValidatorCase{"not a number", Make<VStrCephPool>(), std::string("x:pool"), POOL_TEXT},
                    ValidatorCase{"second bad", Make<VStrCephPool>(), std::string("1:a,00:b"), POOL_TEXT},
                    ValidatorCase{"overflow", Make<VStrCephPool>(), std::string("99999999999999999999:a"), POOL_TEXT}));

// The constructor flag allows the empty string, which otherwise fails with the mask text. The
// address needs four octets of 0 to 255 without a leading zero, and the length must be 0 to 32.
INSTANTIATE_TEST_SUITE_P(
    Ipv4Mask, ValidatorTableTest,
    testing::Values(
        ValidatorCase{"network", Make<VIpv4MaskValidator>(false), std::string("192.168.100.0/24"), ""},
        ValidatorCase{"everything", Make<VIpv4MaskValidator>(false), std::string("0.0.0.0/0"), ""},
        ValidatorCase{"length 33", Make<VIpv4MaskValidator>(false), std::string("192.168.100.0/33"), MASK_TEXT},
        ValidatorCase{"length -1", Make<VIpv4MaskValidator>(false), std::string("192.168.100.0/-1"), MASK_TEXT},
        ValidatorCase{"three octets", Make<VIpv4MaskValidator>(false), std::string("192.168.100/24"), MASK_TEXT},
        ValidatorCase{"octet 256", Make<VIpv4MaskValidator>(false), std::string("192.168.100.256/24"), MASK_TEXT},
        ValidatorCase{"no length", Make<VIpv4MaskValidator>(false), std::string("192.168.100.0/"), MASK_TEXT},
        ValidatorCase{"octet 00", Make<VIpv4MaskValidator>(false), std::string("192.168.100.00/24"), MASK_TEXT},
        ValidatorCase{"empty", Make<VIpv4MaskValidator>(false), std::string(""), MASK_TEXT},
        ValidatorCase{"empty allowed", Make<VIpv4MaskValidator>(true), std::string(""), ""}));

// The port may be 0 to 65535. Exactly one colon is allowed, and a port is required. A leading
// space is tolerated, but a trailing one is not. The flag again allows the empty string.
INSTANTIATE_TEST_SUITE_P(
    Ipv4Port, ValidatorTableTest,
    testing::Values(
        ValidatorCase{"port 0", Make<VIpv4PortValidator>(false), std::string("127.0.0.1:0"), ""},
        ValidatorCase{"port max", Make<VIpv4PortValidator>(false), std::string("127.0.0.1:65535"), ""},
        ValidatorCase{"leading space", Make<VIpv4PortValidator>(false), std::string(" 127.0.0.1:80"), ""},
        ValidatorCase{"trailing space", Make<VIpv4PortValidator>(false), std::string("127.0.0.1:80 "), PORT_TEXT},
        ValidatorCase{"port too big", Make<VIpv4PortValidator>(false), std::string("127.0.0.1:65536"), PORT_TEXT},
        ValidatorCase{"no port", Make<VIpv4PortValidator>(false), std::string("127.0.0.1"), PORT_TEXT},
        ValidatorCase{"two ports", Make<VIpv4PortValidator>(false), std::string("127.0.0.1:80:1"), PORT_TEXT},
        ValidatorCase{"empty", Make<VIpv4PortValidator>(false), std::string(""), PORT_TEXT},
        ValidatorCase{"empty allowed", Make<VIpv4PortValidator>(true), std::string(""), ""}));

// Each comma-separated item is an ip:port. A trailing comma passes, but a leading or lone comma
// fails. An empty list gets the empty text, not the list text.
INSTANTIATE_TEST_SUITE_P(
    Ipv4PortList, ValidatorTableTest,
    testing::Values(
        ValidatorCase{"example", Make<VIpv4PortListValidator>(), std::string("127.0.0.1:2909, 127.0.0.1:9987"), ""},
        ValidatorCase{"trailing comma", Make<VIpv4PortListValidator>(), std::string("127.0.0.1:2909,"), ""},
        ValidatorCase{"leading comma", Make<VIpv4PortListValidator>(), std::string(",127.0.0.1:2909"), LIST_TEXT},
        ValidatorCase{"lone comma", Make<VIpv4PortListValidator>(), std::string(","), LIST_TEXT},
        ValidatorCase{"bad second", Make<VIpv4PortListValidator>(), std::string("127.0.0.1:1,127.0.0.1"), LIST_TEXT},
        ValidatorCase{"empty", Make<VIpv4PortListValidator>(), std::string(""), EMPTY_TEXT}));

// Initialize refuses an empty range, where start equals end, a reversed range, and an empty enum
// string. The message names the key and the reason.
TEST(ValidatorInitializeTest, RejectsItsOwnBadParameters)
{
    const std::vector<std::pair<Ref<Validator>, std::string>> cases{
        {VIntRange::Create(KEY, 5, 5),
         "Failed to initialize validator for <veyra.k>, because end should be bigger than start"},
        {VIntRange::Create(KEY, 6, 5),
         "Failed to initialize validator for <veyra.k>, because end should be bigger than start"},
        {VStrEnum::Create(KEY, ""), "Failed to initialize validator for <veyra.k>, because enum string is not correct"},
    };
    for (const auto& [validator, text] : cases) {
        ASSERT_TRUE(validator);
        EXPECT_FALSE(validator->Initialize());
        EXPECT_EQ(validator->GetErrMsg(), text);
    }
}

// A passing Validate leaves the last failure text in place. Each new failure replaces it: the form
// text from "a" is replaced by the sum text from "5:6".
TEST(ValidatorMessageTest, PassingCheckKeepsTheLastFailureAndFailuresReplaceIt)
{
    Ref<Validator> validator = VIntRange::Create(KEY, 1, 10);
    EXPECT_FALSE(validator->Validate(0));
    EXPECT_TRUE(validator->Validate(5));
    EXPECT_EQ(validator->GetErrMsg(), BETWEEN_1_10);
    Ref<Validator> ratio(MakeRef<VStrRatio>(KEY));
    EXPECT_FALSE(ratio->Validate(std::string("a")));
    EXPECT_FALSE(ratio->Validate(std::string("5:6")));
    EXPECT_EQ(ratio->GetErrMsg(), RATIO_SUM_TEXT);
}

// Overloads that VStrNotNull does not handle (int, float, int64_t) accept the value and leave the
// message empty.
TEST(ValidatorBaseTest, UnhandledTypesAreAccepted)
{
    Ref<Validator> notNull(MakeRef<VStrNotNull>(KEY));
    EXPECT_TRUE(notNull->Validate(0));
    EXPECT_TRUE(notNull->Validate(0.0f));
    EXPECT_TRUE(notNull->Validate(int64_t{0}));
    EXPECT_TRUE(notNull->GetErrMsg().empty());
}

// ValidateRatios writes errMsg only on failure. On success the caller's old text stays, so the
// caller must not take a non-empty errMsg as a failure.
TEST(ValidateRatiosTest, WritesTheReasonIntoTheGivenText)
{
    std::string errMsg = "old";
    EXPECT_TRUE(ValidateRatios("veyra.r", "3:7", errMsg));
    EXPECT_EQ(errMsg, "old");
    EXPECT_FALSE(ValidateRatios("veyra.r", "3:8", errMsg));
    EXPECT_EQ(errMsg, "Invalid value for <veyra.r>, sum of ratios must equal 10");
}

}  // namespace
}  // namespace tarn::kiv
