#ifndef PLUGIN_FIXTURE_H
#define PLUGIN_FIXTURE_H

// The plug-in bound to the recording agent and running on the test SDK: each
// test starts from a fresh SDK, an empty record and no open cache.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_kiv_sdk.h"
#include "recording_agent.h"
#include "sdk_diagnose.h"

namespace tarn::kiv::testing {

// One command line, the SDK failures programmed for it, and what it must
// print and call.
struct CommandCase {
    std::vector<std::string> words;
    std::map<std::string, int32_t> results;
    std::vector<std::string> expectedTexts;
    std::vector<std::string> expectedCalls;
};

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RecordingAgent::Reset();
        FakeSdk::Reset();
        ASSERT_EQ(SdkDiagnoseInit(), 0);
        diagnose::gTenantId = diagnose::kNoOpenCache;
    }

    void TearDown() override
    {
        diagnose::KivSdkCommand::Destroy();
        FakeSdk::Reset();
    }

    // Runs "sdk words..." and returns the text of each print call.
    static std::vector<std::string> Run(const std::vector<std::string>& words)
    {
        EXPECT_EQ(RecordingAgent::RunLine(words), 0);
        return RecordingAgent::TakeTexts();
    }

    // Runs "sdk words..." and returns everything printed and sent as one text.
    static std::string RunForOutput(const std::vector<std::string>& words)
    {
        EXPECT_EQ(RecordingAgent::RunLine(words), 0);
        return RecordingAgent::TakeOutput();
    }

    static void ExpectCommand(const CommandCase& c)
    {
        std::string line;
        for (const std::string& word : c.words) {
            line += word + " ";
        }
        Sdk().calls.clear();
        Sdk().results = c.results;
        EXPECT_EQ(Run(c.words), c.expectedTexts) << line;
        EXPECT_EQ(Sdk().calls, c.expectedCalls) << line;
    }

    static void OpenCache(uint64_t tenantId) { diagnose::gTenantId = tenantId; }
    static FakeSdk& Sdk() { return FakeSdk::Get(); }
};

}  // namespace tarn::kiv::testing

#endif
