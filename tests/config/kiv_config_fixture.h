#ifndef KIV_CONFIG_FIXTURE_H
#define KIV_CONFIG_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "kiv_config.h"
#include "kiv_service_log_capture.h"

namespace tarn::kiv::test {

// A test of the service configuration: the process-wide store with its
// defaults, a settings holder of the test's own (the process-wide holder
// stays untouched) and a captured service log. Values the test changes in
// the store are back to their defaults for the next test.
template <typename Base = testing::Test>
class KivConfigFixture : public Base {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mLog.Valid());
        mStore = Configuration::GetInstance<KivConfig>();
        ASSERT_TRUE(mStore);
        mStore->LoadDefaultConf();
        mHolder = MakeRef<KivConfig>();
        ASSERT_TRUE(mHolder);
    }
    void TearDown() override { mStore->LoadDefaultConf(); }

    void SetInt(const std::string& key, int32_t value) { mStore->mIntValues[key] = value; }
    void SetStr(const std::string& key, const std::string& value) { mStore->mStrValues[key] = value; }

    ServiceLogCapture mLog;
    Ref<Configuration> mStore;
    Ref<KivConfig> mHolder;
};

}  // namespace tarn::kiv::test

#endif
