/*
 * Resolves a path one component at a time through O_PATH directory descriptors, so each symbolic
 * link is examined before it is followed and each directory is judged by the descriptor the walk
 * then uses. Walk does the traversal and calls the WalkRules callbacks at every directory, at
 * every link and at the last component. OpenNoForeignSymlinks supplies rules that refuse links the
 * protected_symlinks test forbids, then opens the last component with the caller's flags.
 * IsTrustedPath supplies rules that refuse any component another user could change, and records
 * the first such refusal in reason.
 */
#include "kiv_safe_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

namespace tarn::kiv {

namespace {

// Links a walk follows at most, as the kernel's limit.
constexpr int kMaxLinks = 40;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return mFd; }
    void Reset(int fd = -1)
    {
        if (mFd >= 0) {
            close(mFd);
        }
        mFd = fd;
    }
    // Hands the descriptor over so the destructor no longer closes it.
    int Release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

// Splits on '/', drops empty and "." parts and keeps "..". The parts go in front of those still
// pending, so a link's target is resolved before whatever followed the link. Example: pending [c]
// and target "x//./y" give [x, y, c].
void AppendComponents(const std::string& path, std::deque<std::string>& parts)
{
    std::vector<std::string> found;
    for (size_t start = 0; start <= path.size();) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") {
            found.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

std::string Join(const std::string& dir, const std::string& name)
{
    // Keeps a child of the root from being shown as "//name".
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// What a walk asks of the components it meets. Each returns false, with
// errno set, to stop the walk.
struct WalkRules {
    // A directory passed through, the first one ("/" or ".") included.
    std::function<bool(const std::string& shown, const struct stat& dir)> directory;
    // A symbolic link in the directory dir, before it is followed.
    std::function<bool(const std::string& shown, const struct stat& dir, const struct stat& link)> link;
    // Opens the last component, name in dirFd, without following a link:
    // the descriptor, or -1 with errno (ELOOP when it is a link).
    std::function<int(int dirFd, const std::string& name, const std::string& shown)> openLast;
};

// Resolves path as the kernel would and opens its last component by rules;
// -1 with errno when a rule or a system call refused.
int Walk(const std::string& path, const WalkRules& rules)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::deque<std::string> parts;
    AppendComponents(path, parts);
    // An absolute path starts at "/" and a relative one at the working directory; shown only names
    // components in callbacks and messages.
    std::string shown = path[0] == '/' ? "/" : ".";
    Fd dir(open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (dir.Get() < 0 || fstat(dir.Get(), &status) != 0 || !rules.directory(shown, status)) {
        return -1;
    }
    if (parts.empty()) {
        // A path with no components, such as "/" or "./", opens the start directory itself.
        return rules.openLast(dir.Get(), ".", shown);
    }
    for (int links = 0; !parts.empty();) {
        const std::string name = parts.front();
        parts.pop_front();
        const std::string here = Join(shown, name);
        // The last component goes to openLast first. ELOOP means it was a link that O_NOFOLLOW
        // refused, so the walk falls through and follows it like any other link.
        if (parts.empty()) {
            const int fd = rules.openLast(dir.Get(), name, here);
            if (fd >= 0 || errno != ELOOP) {
                return fd;
            }
        }
        // O_PATH with O_NOFOLLOW opens the entry itself even when it is a link, so fstat describes
        // the link and not its target.
        Fd entry(openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat entryStatus {};
        if (entry.Get() < 0 || fstat(entry.Get(), &entryStatus) != 0) {
            return -1;
        }
        if (S_ISLNK(entryStatus.st_mode)) {
            // Links are counted over the whole walk, so the 41st link fails with ELOOP.
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            char target[PATH_MAX];
            // With an empty path, readlinkat reads the link the descriptor refers to. One byte of
            // the buffer is left unused.
            const ssize_t length = readlinkat(entry.Get(), "", target, sizeof(target) - 1);
            // The directory is re-examined so the link rule judges its current owner and mode.
            if (fstat(dir.Get(), &status) != 0 || !rules.link(here, status, entryStatus) || length <= 0) {
                return -1;
            }
            const std::string text(target, static_cast<size_t>(length));
            AppendComponents(text, parts);
            // An absolute target restarts from "/", while a relative one continues from the
            // directory that holds the link.
            if (text[0] == '/') {
                shown = "/";
                dir.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (dir.Get() < 0 || fstat(dir.Get(), &status) != 0 || !rules.directory(shown, status)) {
                    return -1;
                }
            }
            // A target with no components, such as "/" or ".", ends the walk on that directory.
            if (parts.empty()) {
                return rules.openLast(dir.Get(), ".", shown);
            }
            continue;
        }
        // Only directories and links can appear before the last component.
        if (!S_ISDIR(entryStatus.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (!rules.directory(here, entryStatus)) {
            return -1;
        }
        // Moves the entry into dir and closes the directory it came from.
        dir.Reset(entry.Release());
        shown = here;
    }
    return -1;  // not reached: the last component returns above
}

bool IsOurs(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// The kernel's protected_symlinks rule.
bool MayFollow(const struct stat& dir, const struct stat& link)
{
    // Example: in /tmp (mode 1777, owned by root), a link owned by uid 1000 is followed by uid
    // 1000 and refused for uid 1001; a link owned by root is followed by everyone.
    const bool stickyWorldWritable = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !stickyWorldWritable || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// Why st, the component shown, lets another user change it; empty when it does not.
std::string UntrustedBecause(const std::string& shown, const struct stat& st)
{
    // Ownership is checked first for every kind of entry. After that a link passes whatever its
    // mode bits, because those bits are not used. A file must not be writable by group or others,
    // and such a directory passes only if its sticky bit is set.
    const bool isDir = S_ISDIR(st.st_mode);
    const std::string what = (isDir ? "directory " : S_ISLNK(st.st_mode) ? "symbolic link " : "file ") + shown;
    if (!IsOurs(st.st_uid)) {
        return what + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user or root";
    }
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return "";
    }
    if (!isDir) {
        return what + " can be written by other users";
    }
    if ((st.st_mode & S_ISVTX) == 0) {
        return what + " can be written by other users and has no sticky bit, so they could replace what lies below it";
    }
    return "";
}

}  // namespace

int OpenNoForeignSymlinks(const std::string& path, int flags, mode_t mode)
{
    WalkRules rules;
    // Directories are never refused here; only links are.
    rules.directory = [](const std::string&, const struct stat&) { return true; };
    rules.link = [](const std::string&, const struct stat& dir, const struct stat& link) {
        if (MayFollow(dir, link)) {
            return true;
        }
        errno = EACCES;
        return false;
    };
    rules.openLast = [flags, mode](int dirFd, const std::string& name, const std::string&) {
        // O_NOFOLLOW makes a final link fail with ELOOP, so Walk checks it with the link rule
        // before following it, even when O_CREAT is in flags.
        return openat(dirFd, name.c_str(), flags | O_NOFOLLOW, mode);
    };
    return Walk(path, rules);
}

bool IsTrustedPath(const std::string& path, std::string& reason)
{
    std::string absolute = path;
    // The path is made absolute so the walk judges every directory from "/" and messages name full
    // paths.
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            reason = "cannot tell the working directory: " + std::string(std::strerror(errno));
            return false;
        }
        absolute = Join(cwd, path);
    }
    // Cleared so that an empty reason at the end means a system call failed, not a rule.
    reason.clear();
    const auto check = [&reason](const std::string& shown, const struct stat& st) {
        reason = UntrustedBecause(shown, st);
        if (!reason.empty()) {
            errno = EPERM;
            return false;
        }
        return true;
    };
    WalkRules rules;
    rules.directory = check;
    // A link is judged by its own owner; the status of the directory that holds it is not used.
    rules.link = [&check](const std::string& shown, const struct stat&, const struct stat& link) {
        return check(shown, link);
    };
    rules.openLast = [&check](int dirFd, const std::string& name, const std::string& shown) {
        // O_PATH opens the entry without needing read permission; the descriptor serves only
        // fstat.
        Fd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
            return -1;
        }
        // ELOOP makes Walk follow the final link through the link rule.
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        return check(shown, st) ? fd.Release() : -1;
    };
    const int fd = Walk(absolute, rules);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // An empty reason means no rule refused, so the error comes from errno.
    if (reason.empty()) {
        reason = "cannot examine " + absolute + ": " + std::strerror(errno);
    }
    return false;
}

}  // namespace tarn::kiv
