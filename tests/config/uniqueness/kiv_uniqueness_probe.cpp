// A shared library built from the configuration component, as the plug-in
// and the SDK are. The test loads two copies of it into one process.
#include <atomic>

#include "kiv_config.h"
#include "kiv_probe_configuration.h"

namespace tarn::kiv::test {
namespace {
std::atomic<int>* gLoadCounter = nullptr;  // one per library on purpose
}

void CountDefaultLoad()
{
    if (gLoadCounter != nullptr) {
        gLoadCounter->fetch_add(1);
    }
}

}  // namespace tarn::kiv::test

using tarn::kiv::Configuration;
using tarn::kiv::ConfigurationSingleton;
using tarn::kiv::test::ProbeConfiguration;

// Each process-wide object gets one function returning its address, listed
// in the test's SINGLETON_PROBES.
extern "C" {

__attribute__((visibility("default"))) void KivProbeSetLoadCounter(std::atomic<int>* counter)
{
    tarn::kiv::test::gLoadCounter = counter;
}

// The store of ProbeConfiguration as this library sees it (created on first use).
__attribute__((visibility("default"))) void* KivProbeConfiguration()
{
    return Configuration::GetInstance<ProbeConfiguration>().Get();
}

// The settings holder of ProbeConfiguration as this library sees it.
__attribute__((visibility("default"))) void* KivProbeHolder()
{
    return Configuration::GetHolder<ProbeConfiguration>().Get();
}

// Drops the process-wide references to the store and the holder, destroying them.
__attribute__((visibility("default"))) void KivProbeRelease()
{
    ConfigurationSingleton<ProbeConfiguration>::gInstance.Store(tarn::kiv::Ref<Configuration>());
    ConfigurationSingleton<ProbeConfiguration, tarn::kiv::ConfHolderRole>::gInstance.Store(
        tarn::kiv::Ref<Configuration>());
}

__attribute__((visibility("default"))) void* KivProbeConfigurationLock()
{
    return &ConfigurationSingleton<ProbeConfiguration>::gLock;
}

// The service configuration's key/value store and its settings holder.
__attribute__((visibility("default"))) void* KivProbeServiceStore()
{
    return Configuration::GetInstance<tarn::kiv::KivConfig>().Get();
}

__attribute__((visibility("default"))) void* KivProbeServiceSettings()
{
    return tarn::kiv::KivConfig::Instance().Get();
}
}
