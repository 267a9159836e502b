#ifndef KIV_MOUNT_NAMESPACE_H
#define KIV_MOUNT_NAMESPACE_H

#include <cstdint>
#include <functional>
#include <string>

namespace tarn::kiv::test {

// The outcome of RunWithPrivateTmpfs.
struct PrivateRunResult {
    // Not empty when the private file system could not be made (fit for
    // GTEST_SKIP): the body did not run.
    std::string skipReason;
    // What the body reported, plus any abnormal end of the child.
    std::string failures;
};

// Runs `body` in a forked child that has a mount namespace of its own in
// which `dir` is a fresh tmpfs of `bytes` bytes, so code that works on fixed
// paths (such as "/etc/veyra") can be exercised for real. When `dir` does
// not exist, its parent directory is first covered, in the child only, by
// an empty tmpfs that holds it. Neither the machine nor the calling process
// ever sees these mounts; they vanish with the child.
//
// The body runs in the child, so it cannot use test assertions: it returns
// the failures it found as text, empty when there are none. Needs root.
PrivateRunResult RunWithPrivateTmpfs(const std::string& dir, uint64_t bytes, const std::function<std::string()>& body);

}  // namespace tarn::kiv::test

#endif
