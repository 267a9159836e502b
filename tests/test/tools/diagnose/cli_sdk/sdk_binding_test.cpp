/*
 * Checks how SdkDiagnoseInit binds the plug-in to an agent library and what KivSdkCommand::Destroy
 * releases. Each test dlopens a purpose-built agent itself and runs the plug-in. It then inspects
 * the return code, the log records routed into Records through KivClientLog's callback, the static
 * mHandler and mInited, and whether the agent stays loaded once the test drops its own reference.
 * The counting agent exports functions that program its registration result and count register and
 * unregister calls.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "fake_kiv_sdk.h"
#include "kiv_client_log.h"
#include "sdk_diagnose.h"

// Binding to purpose-built agents, each with the agent's SONAME
// libcli_agent.so.1 and loaded by its path before the plug-in looks for the
// name: the loader then hands the plug-in that same library. The test process
// runs with a library path whose first libcli_agent.so.1 cannot be loaded, so
// that no other agent is found.

namespace tarn::kiv::testing {
namespace {

using diagnose::KivSdkCommand;

struct LogRecord {
    int level;
    std::string text;
};

std::vector<LogRecord>& Records()
{
    static std::vector<LogRecord> records;
    return records;
}

void CaptureRecord(int level, const char* text)
{
    Records().push_back({level, text});
}

// RTLD_NOLOAD returns a handle only when the library is already loaded and loads nothing; the
// dlclose gives back the reference that lookup took.
bool IsLoaded(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

class SdkBindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Records().clear();
        // Saved here and restored in TearDown because a test raises mLogLevel.
        mSavedLevel = KivClientLog::Instance().mLogLevel.load();
        KivClientLog::Instance().mLogFunc = &CaptureRecord;
    }

    void TearDown() override
    {
        // The plug-in's reference is released before the test's own, after which the agent may be
        // unloaded.
        KivSdkCommand::Destroy();
        if (mAgent != nullptr) {
            dlclose(mAgent);
        }
        KivClientLog::Instance().mLogFunc = nullptr;
        KivClientLog::Instance().mLogLevel = mSavedLevel;
    }

    void LoadAgent(const char* path)
    {
        mAgent = dlopen(path, RTLD_NOW);
        ASSERT_NE(mAgent, nullptr) << dlerror();
    }

    // Drops the test's own reference; true when the plug-in still holds one.
    bool AgentStaysLoaded(const char* path)
    {
        // With the test's reference gone, IsLoaded is true only if something else, such as the
        // plug-in, still holds the agent.
        dlclose(mAgent);
        mAgent = nullptr;
        return IsLoaded(path);
    }

    template <typename Fn>
    Fn AgentFunction(const char* name)
    {
        return reinterpret_cast<Fn>(dlsym(mAgent, name));
    }

    static void ExpectRecords(const std::vector<std::string>& patterns)
    {
        // ASSERT on the size stops the test before the loop could index past the records.
        ASSERT_EQ(Records().size(), patterns.size());
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            EXPECT_EQ(Records()[i].level, 4);
            // regex_match must match the whole text, not a substring.
            EXPECT_TRUE(std::regex_match(Records()[i].text, std::regex(patterns[i])))
                << Records()[i].text << " !~ " << patterns[i];
        }
    }

    void* mAgent = nullptr;
    int mSavedLevel = 1;
};

const char* const kSymbolsRecord = R"(\[SDK Initialize:sdk_diagnose:[0-9]+\] Failed to load symbols\.)";

TEST_F(SdkBindingTest, MissingAgentFailsWithTwoRecords)
{
    const char* path = std::getenv("LD_LIBRARY_PATH");
    // rfind with position 0 checks only for a prefix.
    if (path == nullptr || std::string(path).rfind(KIV_UNLOADABLE_AGENT_DIR, 0) != 0) {
        GTEST_SKIP() << "needs LD_LIBRARY_PATH to start with " << KIV_UNLOADABLE_AGENT_DIR
                     << " (ctest sets it) so that no agent is found";
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SdkDiagnoseInit(), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "records go to the log callback only";
    ExpectRecords({R"(\[SDK LoadSymbols:sdk_diagnose:[0-9]+\] Failed to open library\(\) libcli_agent\.so\.1 )"
                   R"(dlopen, error .*libcli_agent\.so\.1: .+)",
                   kSymbolsRecord});
    EXPECT_EQ(KivSdkCommand::mHandler, nullptr);

    Records().clear();
    // Raising the level to 5 is expected to suppress both level-4 records.
    KivClientLog::Instance().mLogLevel = 5;
    EXPECT_EQ(SdkDiagnoseInit(), 2);
    EXPECT_TRUE(Records().empty());
}

TEST_F(SdkBindingTest, AgentWithoutAnOperationIsClosed)
{
    LoadAgent(KIV_AGENT_WITHOUT_SEND);
    EXPECT_EQ(SdkDiagnoseInit(), 2);
    ExpectRecords({R"(\[SDK LoadSymbols:sdk_diagnose:[0-9]+\] Failed to load function\.)", kSymbolsRecord});
    EXPECT_EQ(KivSdkCommand::mHandler, nullptr);
    // On this failure the plug-in has closed its handle, so dropping the test's reference unloads
    // the agent.
    EXPECT_FALSE(AgentStaysLoaded(KIV_AGENT_WITHOUT_SEND));

    // Destroy has nothing left to close: the test's own reference survives it.
    LoadAgent(KIV_AGENT_WITHOUT_SEND);
    KivSdkCommand::Destroy();
    EXPECT_TRUE(IsLoaded(KIV_AGENT_WITHOUT_SEND));
}

TEST_F(SdkBindingTest, RefusedRegistrationKeepsTheAgentLoaded)
{
    LoadAgent(KIV_COUNTING_AGENT);
    AgentFunction<void (*)(int)>("counting_agent_set_register_result")(-17);
    const auto registerCalls = AgentFunction<int (*)()>("counting_agent_register_calls");
    const auto unregisterCalls = AgentFunction<int (*)()>("counting_agent_unregister_calls");

    // The programmed registration result -17 comes back as Init's return code.
    EXPECT_EQ(SdkDiagnoseInit(), -17);
    EXPECT_FALSE(KivSdkCommand::mInited);
    EXPECT_TRUE(Records().empty());
    // Not registered, so a second call tries again.
    EXPECT_EQ(SdkDiagnoseInit(), -17);
    // Both Init calls reached registration because mInited stayed false.
    EXPECT_EQ(registerCalls(), 2);

    EXPECT_NE(KivSdkCommand::mHandler, nullptr);

    KivSdkCommand::Destroy();
    // No unregister is made for a registration that was refused.
    EXPECT_EQ(unregisterCalls(), 0);
    EXPECT_FALSE(AgentStaysLoaded(KIV_COUNTING_AGENT));
}

TEST_F(SdkBindingTest, SecondInitRegistersOnce)
{
    LoadAgent(KIV_COUNTING_AGENT);
    AgentFunction<void (*)(int)>("counting_agent_set_register_result")(0);
    const auto registerCalls = AgentFunction<int (*)()>("counting_agent_register_calls");
    const auto unregisterCalls = AgentFunction<int (*)()>("counting_agent_unregister_calls");
    // Counts are taken as a difference so that calls made before this test do not matter.
    const int before = registerCalls();

    EXPECT_EQ(SdkDiagnoseInit(), 0);
    EXPECT_EQ(SdkDiagnoseInit(), 0);
    EXPECT_EQ(registerCalls() - before, 1);
    EXPECT_TRUE(KivSdkCommand::mInited);

    KivSdkCommand::Destroy();
    EXPECT_EQ(unregisterCalls(), 1);
    EXPECT_FALSE(KivSdkCommand::mInited);
    EXPECT_EQ(KivSdkCommand::mHandler, nullptr);
    // The plug-in's reference is gone: only the test's own keeps the agent.
    EXPECT_FALSE(AgentStaysLoaded(KIV_COUNTING_AGENT));
}

TEST_F(SdkBindingTest, DestroyWithoutInitializeCallsNoAgentOperation)
{
    LoadAgent(KIV_COUNTING_AGENT);
    const auto unregisterCalls = AgentFunction<int (*)()>("counting_agent_unregister_calls");
    const int before = unregisterCalls();
    KivSdkCommand::Destroy();
    // Destroy without a successful Init leaves both the unregister count and the test's loaded
    // agent untouched.
    EXPECT_EQ(unregisterCalls(), before);
    EXPECT_TRUE(IsLoaded(KIV_COUNTING_AGENT));
}

}  // namespace
}  // namespace tarn::kiv::testing
