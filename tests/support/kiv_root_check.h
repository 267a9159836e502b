#ifndef KIV_ROOT_CHECK_H
#define KIV_ROOT_CHECK_H

#include <string>
#include <unistd.h>

namespace tarn::kiv::test {

inline bool IsRoot()
{
    return geteuid() == 0;
}

// Skip text for a test that needs root for `what`, e.g.
//   if (!IsRoot()) GTEST_SKIP() << NeedsRootReason("attach loop block devices");
inline std::string NeedsRootReason(const std::string& what)
{
    return "needs root to " + what + " (running as uid " + std::to_string(geteuid()) + ")";
}

// Reason to skip when the process runs as root but the test needs a
// non-root caller and cannot change its uid.
inline std::string NeedsNonRootReason(const std::string& what)
{
    return "needs a non-root caller or root to switch uid to " + what;
}

}  // namespace tarn::kiv::test

#endif
