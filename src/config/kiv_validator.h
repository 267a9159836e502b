#ifndef KIV_VALIDATOR_H
#define KIV_VALIDATOR_H

#include <cstdint>
#include <string>

#include "kiv_ref.h"

namespace tarn::kiv {

// A check of one configuration key's value. Every failing check replaces
// mErrMsg with a text that names the key and returns false; a passing check
// leaves mErrMsg alone. The base checks accept every value, so a concrete
// validator overrides only the types it understands.
class Validator : public RefCounted {
public:
    explicit Validator(std::string name) : mName(std::move(name)) {}
    ~Validator() override = default;

    // Checks the validator's own parameters; sets mErrMsg on failure. Runs
    // again before every validation pass and keeps no state for later calls.
    virtual bool Initialize() = 0;

    virtual bool Validate(const std::string& /*value*/) { return true; }
    virtual bool Validate(int /*value*/) { return true; }
    virtual bool Validate(float /*value*/) { return true; }
    virtual bool Validate(int64_t /*value*/) { return true; }

    const std::string& GetName() const { return mName; }
    const std::string& GetErrMsg() const { return mErrMsg; }

protected:
    std::string mName;    // the configuration key checked, quoted by every message
    std::string mErrMsg;  // text of the last failure
};

}  // namespace tarn::kiv

#endif
