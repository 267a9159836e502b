#ifndef KIV_CONF_TEST_UTIL_H
#define KIV_CONF_TEST_UTIL_H

#include <cstdio>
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

// text with every byte outside printable ASCII written as \xNN, for test names.
inline std::string Printable(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace tarn::kiv::test

#endif
