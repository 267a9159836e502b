#ifndef BENCH_FIXTURE_H
#define BENCH_FIXTURE_H

// The plug-in bound to the recording agent and running on the storing test
// SDK, with a cache open: each test starts from an empty store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_kiv_sdk.h"
#include "kiv_config.h"
#include "recording_agent.h"
#include "sdk_diagnose.h"

namespace tarn::kiv::testing {

class BenchCommandTest : public ::testing::Test {
protected:
    static constexpr uint64_t kTenant = 7;

    void SetUp() override
    {
        RecordingAgent::Reset();
        BenchSdk::Reset();
        ASSERT_EQ(SdkDiagnoseInit(), 0);
        diagnose::gTenantId = kTenant;
    }

    void TearDown() override
    {
        diagnose::KivSdkCommand::Destroy();
        BenchSdk::Reset();
    }

    // Runs "sdk words..." and returns the text of each print call.
    static std::vector<std::string> Run(const std::vector<std::string>& words)
    {
        EXPECT_EQ(RecordingAgent::RunLine(words), 0);
        return RecordingAgent::TakeTexts();
    }

    static BenchSdk& Sdk() { return BenchSdk::Get(); }

    static std::string Pid() { return std::to_string(getpid()); }

    static uint64_t WaterLevel()
    {
        const Ref<KivConfig> config = KivConfig::Instance();
        return config ? config->WcacheMemEvictLevel() : 0;
    }
};

// True when some text of texts equals line.
inline bool Printed(const std::vector<std::string>& texts, const std::string& line)
{
    for (const std::string& text : texts) {
        if (text == line) {
            return true;
        }
    }
    return false;
}

// The first text that starts with prefix, or "" when none does.
inline std::string PrintedWithPrefix(const std::vector<std::string>& texts, const std::string& prefix)
{
    for (const std::string& text : texts) {
        if (text.rfind(prefix, 0) == 0) {
            return text;
        }
    }
    return "";
}

}  // namespace tarn::kiv::testing

#endif
