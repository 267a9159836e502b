#ifndef KIV_NAMESPACE_H
#define KIV_NAMESPACE_H

#include <cstdint>
#include <string>

#include "kiv_temp_dir.h"

namespace tarn::kiv::test {

// Moves the calling process into a mount namespace of its own in which no
// mount event propagates back to the machine (MS_PRIVATE on "/", recursive).
// Mounts made afterwards are seen by this process only and vanish with it,
// also when it is killed. Idempotent; needs root and a single-threaded
// process (unshare(CLONE_NEWNS) refuses otherwise). On failure returns false
// with a reason fit for GTEST_SKIP.
bool EnterPrivateMountNamespace(std::string& reason);

// A tmpfs of `bytes` bytes mounted on a fresh temporary directory inside the
// process's private mount namespace (entered on demand). A file system that
// fills up: writes beyond its size fail with ENOSPC. Unmounted on
// destruction.
class TmpfsMount {
public:
    explicit TmpfsMount(uint64_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Valid() const { return mMounted; }
    // Why the mount is not there; fit for GTEST_SKIP.
    const std::string& Error() const { return mError; }
    const std::string& Path() const { return mDir.Path(); }
    std::string File(const std::string& name) const { return mDir.File(name); }

private:
    TempDir mDir{"kiv_tmpfs"};
    bool mMounted = false;
    std::string mError;
};

}  // namespace tarn::kiv::test

#endif
