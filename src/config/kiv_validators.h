#ifndef KIV_VALIDATORS_H
#define KIV_VALIDATORS_H

#include <string>

#include "kiv_ref.h"
#include "kiv_validator.h"

namespace tarn::kiv {

// The concrete validators of configuration values. Each names its key in every
// failure text. Factories and MakeRef<V>(...) return null instead of throwing
// when memory is exhausted; the store ignores a null validator.

// An integer within [start, end], both inclusive; needs start < end.
class VIntRange : public Validator {
public:
    VIntRange(std::string name, int start, int end);
    static Ref<Validator> Create(const std::string& name, const int& start, const int& end);

    using Validator::Validate;
    bool Initialize() override;
    bool Validate(int value) override;

private:
    int mStart;
    int mEnd;
};

// One element of a list written as "a||b||c", matched exactly; integers are
// matched by their decimal text.
class VStrEnum : public Validator {
public:
    static constexpr const char* SEPARATOR = "||";

    VStrEnum(std::string name, std::string enumStr);
    static Ref<Validator> Create(const std::string& name, const std::string& enumStr);

    using Validator::Validate;
    bool Initialize() override;
    bool Validate(const std::string& value) override;
    bool Validate(int value) override;

private:
    std::string mEnumStr;
};

// A non-empty string.
class VStrNotNull : public Validator {
public:
    explicit VStrNotNull(std::string name);

    using Validator::Validate;
    bool Initialize() override { return true; }
    bool Validate(const std::string& value) override;
};

// Exactly "true" or "false".
class VStrBoolRange : public Validator {
public:
    explicit VStrBoolRange(std::string name);
    static Ref<Validator> Create(const std::string& name);

    using Validator::Validate;
    bool Initialize() override { return true; }
    bool Validate(const std::string& value) override;
};

// Two ratios "a:b" in 0..10 that add up to 10 (see ValidateRatios).
class VStrRatio : public Validator {
public:
    explicit VStrRatio(std::string name);

    using Validator::Validate;
    bool Initialize() override { return true; }
    bool Validate(const std::string& value) override;
};

// A list of pools "poolNo0:poolName0,poolNo1:poolName1" with non-negative numbers.
class VStrCephPool : public Validator {
public:
    explicit VStrCephPool(std::string name);

    using Validator::Validate;
    bool Initialize() override { return true; }
    bool Validate(const std::string& value) override;
};

// An IPv4 network "a.b.c.d/len" with len in 0..32; empty allowed when canBeEmpty.
class VIpv4MaskValidator : public Validator {
public:
    VIpv4MaskValidator(std::string name, bool canBeEmpty);

    using Validator::Validate;
    bool Initialize() override { return true; }
    bool Validate(const std::string& value) override;

private:
    bool mCanBeEmpty;
};

// An IPv4 endpoint "a.b.c.d:port" with port in 0..65535; empty allowed when canBeEmpty.
class VIpv4PortValidator : public Validator {
public:
    VIpv4PortValidator(std::string name, bool canBeEmpty);

    using Validator::Validate;
    bool Initialize() override { return true; }
    bool Validate(const std::string& value) override;

private:
    bool mCanBeEmpty;
};

// A non-empty comma-separated list of IPv4 endpoints "a.b.c.d:port".
class VIpv4PortListValidator : public Validator {
public:
    explicit VIpv4PortListValidator(std::string name);

    using Validator::Validate;
    bool Initialize() override { return true; }
    bool Validate(const std::string& value) override;
};

// Checks "a:b" with a and b decimal numbers in 0..10 adding up to 10 (so
// "4:6", "0:10" and "10:0" pass); on failure writes the reason, naming name,
// into errMsg and returns false.
bool ValidateRatios(std::string name, const std::string& value, std::string& errMsg);

}  // namespace tarn::kiv

#endif
