#ifndef KIV_SAFE_PATH_H
#define KIV_SAFE_PATH_H

// Opening and trusting files by path when other users share the machine.
// Both walk the path one component at a time from a directory descriptor, as
// the kernel does, and follow no symbolic link without looking at it first,
// so that nothing can be swapped in between the look and the use.

#include <sys/types.h>

#include <string>

namespace tarn::kiv {

// Opens path as open(2) does with flags and mode, except that it never
// follows a symbolic link that another user owns in a sticky directory that
// everyone may write (such as /tmp), unless that user owns the directory:
// the kernel's fs.protected_symlinks rule, applied whatever that setting says.
// Such a link fails with EACCES. For files a process creates or appends to,
// where another user could plant a link to a file of ours. -1 with errno on
// failure.
int OpenNoForeignSymlinks(const std::string& path, int flags, mode_t mode = 0);

// True when no user but root and this process's user can change what path
// names: every directory on the way (from "/"; a relative path is taken from
// the working directory) and every symbolic link met are theirs, no directory
// can be written by group or others unless its sticky bit keeps them from
// replacing entries that are not theirs, and the file itself (or the last
// directory) is theirs and not writable by group or others. This is what
// sshd's strict modes ask of a file it trusts. False with a reason that names
// the first component at fault, or a path that cannot be examined.
bool IsTrustedPath(const std::string& path, std::string& reason);

}  // namespace tarn::kiv

#endif
