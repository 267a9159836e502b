/*
 * Runs a test body in a forked child that first leaves the caller's mount namespace and mounts a
 * sized tmpfs on a chosen directory, then reports back over a pipe. The child writes one tag
 * character and then text: 'S' with the reason when preparing the directory failed, or 'F' with
 * the body's failure text. The parent reads until end of file, reaps the child, and sorts the
 * report by its first byte into a skip reason or failures. It adds a note when the child did not
 * end normally or sent nothing.
 */
#include "kiv_mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv_root_check.h"

namespace tarn::kiv::test {
namespace {

// Size of the tmpfs laid over a missing directory's parent: 1 << 20, that is 1048576 bytes, which
// only has to hold the new mount point directory.
constexpr uint64_t kParentTmpfsBytes = 1 << 20;
constexpr char kSkipTag = 'S';
constexpr char kFailuresTag = 'F';

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool MountTmpfs(const std::string& dir, uint64_t bytes, std::string& error)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error = Errno("mount tmpfs on " + dir);
        return false;
    }
    return true;
}

// Always a new namespace, also when the caller already has a private one:
// mounts made in a namespace shared with the caller would outlive the child.
bool PreparePrivateDir(const std::string& dir, uint64_t bytes, std::string& error)
{
    if (unshare(CLONE_NEWNS) != 0) {
        error = Errno("unshare(CLONE_NEWNS)");
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = Errno("making / private in the new mount namespace");
        return false;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        const size_t slash = dir.find_last_of('/');
        // Parent of the last path component: "/etc/veyra" gives "/etc", while "/veyra" (slash at
        // 0) or a name without a slash gives "/", which is refused below rather than covered.
        const std::string parent = (slash == 0 || slash == std::string::npos) ? "/" : dir.substr(0, slash);
        // Covering the parent with an empty tmpfs hides its existing contents in the child only,
        // so the missing directory can be made without touching the real file system.
        if (parent == "/" || !MountTmpfs(parent, kParentTmpfsBytes, error)) {
            error = "cannot make " + dir + " in the private namespace: " + error;
            return false;
        }
        if (mkdir(dir.c_str(), 0755) != 0) {
            error = Errno("mkdir " + dir);
            return false;
        }
    }
    return MountTmpfs(dir, bytes, error);
}

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written <= 0 && errno != EINTR) {
            return;
        }
        done += written > 0 ? static_cast<size_t>(written) : 0;
    }
}

}  // namespace

PrivateRunResult RunWithPrivateTmpfs(const std::string& dir, uint64_t bytes, const std::function<std::string()>& body)
{
    PrivateRunResult result;
    if (!IsRoot()) {
        result.skipReason = NeedsRootReason("mount a private tmpfs on " + dir);
        return result;
    }
    int channel[2];
    // O_CLOEXEC keeps programs that the body executes from inheriting the write end, which would
    // otherwise hold the pipe open and delay the parent's end of file.
    if (pipe2(channel, O_CLOEXEC) != 0) {
        result.failures = Errno("pipe2");
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        result.failures = Errno("fork");
        close(channel[0]);
        close(channel[1]);
        return result;
    }
    if (pid == 0) {
        close(channel[0]);
        std::string error;
        if (!PreparePrivateDir(dir, bytes, error)) {
            WriteAll(channel[1], kSkipTag + error);
        } else {
            WriteAll(channel[1], kFailuresTag + body());
        }
        // _exit skips atexit handlers and static destructors, so nothing the forked copy inherited
        // from the test process is finalized or flushed a second time.
        _exit(0);
    }
    close(channel[1]);
    std::string report;
    char buffer[4096];
    // Read everything before waiting: a report larger than the pipe buffer would otherwise leave
    // the child blocked in write, and waitpid would never return.
    for (;;) {
        const ssize_t got = read(channel[0], buffer, sizeof(buffer));
        if (got > 0) {
            report.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!report.empty() && report[0] == kSkipTag) {
        result.skipReason = report.substr(1);
        return result;
    }
    result.failures = report.empty() ? "" : report.substr(1);
    // An empty report means the child ended before writing its tag. For example, a crash in the
    // body gives empty failures plus the abnormal-end note with the raw wait status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
        result.failures += "\nthe child process ended abnormally (wait status " + std::to_string(status) + ")";
    }
    return result;
}

}  // namespace tarn::kiv::test
