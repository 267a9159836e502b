/*
 * Puts the process into a private mount namespace once, and mounts size-limited tmpfs instances on
 * fresh temporary directories within it. The TempDir member is made on the real file system before
 * the constructor body enters the namespace and mounts over it. The destructor unmounts, and the
 * member's own destructor then removes the now empty directory.
 */
#include "kiv_namespace.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "kiv_root_check.h"

namespace tarn::kiv::test {

bool EnterPrivateMountNamespace(std::string& reason)
{
    // Set only after both unshare and the propagation change succeed, so later calls skip a second
    // unshare.
    static bool entered = false;
    if (entered) {
        return true;
    }
    if (!IsRoot()) {
        reason = NeedsRootReason("create a private mount namespace");
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        reason = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno) +
                 " (the process must be single-threaded and allowed to create namespaces)";
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = std::string("making / private in the new mount namespace failed: ") + std::strerror(errno);
        return false;
    }
    entered = true;
    return true;
}

TmpfsMount::TmpfsMount(uint64_t bytes)
{
    // With no directory, mMounted stays false, so the destructor attempts no unmount.
    if (!mDir.Valid()) {
        mError = mDir.Error();
        return;
    }
    if (!EnterPrivateMountNamespace(mError)) {
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", mDir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        mError = "mount tmpfs on " + mDir.Path() + " failed: " + std::strerror(errno);
        return;
    }
    mMounted = true;
}

TmpfsMount::~TmpfsMount()
{
    // Lazy when busy (a loop device may still hold a file of it for a moment).
    if (mMounted && umount2(mDir.Path().c_str(), 0) != 0) {
        umount2(mDir.Path().c_str(), MNT_DETACH);
    }
}

}  // namespace tarn::kiv::test
