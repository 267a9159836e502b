#ifndef KIV_CONF_TEST_UTIL_H
#define KIV_CONF_TEST_UTIL_H

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kiv_configuration.h"

namespace tarn::kiv::test {

// Drops the process-wide store of T, so that the next GetInstance<T>()
// builds a fresh one with its defaults.
template <typename T>
void ResetStore()
{
    ConfigurationSingleton<T>::gInstance.Store(Ref<Configuration>());
}

// Runs action and returns its result with everything it wrote to standard output.
template <typename Action>
auto WithStdout(Action action)
{
    testing::internal::CaptureStdout();
    auto result = action();
    return std::make_pair(result, testing::internal::GetCapturedStdout());
}

}  // namespace tarn::kiv::test

#endif
