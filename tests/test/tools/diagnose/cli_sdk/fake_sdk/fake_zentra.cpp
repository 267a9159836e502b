#include "fake_kiv_sdk.h"
#include "zentra.h"

// The trace operations the plug-in calls, answering the programmed text.
namespace tarn::zentra {

using kiv::testing::FakeSdk;

std::string GetTraceInfo()
{
    FakeSdk::Get().calls.emplace_back("GetTraceInfo");
    return FakeSdk::Get().traceText;
}

std::vector<TraceOpStats> GetTraceStats()
{
    FakeSdk::Get().calls.emplace_back("GetTraceStats");
    return {};
}

void ClearTraceInfo()
{
    FakeSdk::Get().calls.emplace_back("ClearTraceInfo");
}

void ZentraSetEnable(bool enable)
{
    FakeSdk::Get().calls.emplace_back(enable ? "ZentraSetEnable 1" : "ZentraSetEnable 0");
}

}  // namespace tarn::zentra
