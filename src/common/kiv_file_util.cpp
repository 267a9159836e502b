#include "kiv_file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kiv_logger.h"

namespace tarn::kiv {
namespace {

constexpr size_t kCopyChunkBytes = 64 * 1024;

}  // namespace

bool FileUtil::WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

namespace {

// Copies everything from `in` to `out`; sets copied to the byte count.
bool CopyAll(int in, int out, uint64_t& copied)
{
    std::vector<char> buffer(kCopyChunkBytes);
    copied = 0;
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!FileUtil::WriteAll(out, buffer.data(), static_cast<size_t>(got))) {
            return false;
        }
        copied += static_cast<uint64_t>(got);
    }
}

// fsync of the file or directory at path. Only a failed sync counts (0
// otherwise): a file this process may rename but not open for reading, or a
// file system without sync support (EINVAL), has nothing we could sync.
int SyncPath(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const int rc = (fsync(fd) == 0 || errno == EINVAL) ? 0 : errno;
    close(fd);
    return rc;
}

// The content of a regular file must be on disk before a rename publishes
// it under its new name, or a crash could leave the new name on an empty
// or partial file. Other kinds of files (links, directories) are renamed as
// they are. Returns 0 or the errno of the failed sync.
int SyncBeforeRename(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return SyncPath(path, O_NOFOLLOW | O_NONBLOCK);
}

// "2 (No such file or directory)"; strerror_r because callers may run on
// any thread.
std::string ErrnoText(int err)
{
    char buffer[256];
    return std::to_string(err) + " (" + strerror_r(err, buffer, sizeof(buffer)) + ")";
}

}  // namespace

const char* FileUtil::FileTypeName(mode_t mode)
{
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "a special file";
    }
}

bool FileUtil::BackUpFile(const std::string& src, const std::string& dst)
{
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "BackUpFile: failed to open source file: '" << src << "'");
        return false;
    }
    // The backup keeps the permission bits of the source: the configuration
    // file may be readable by its owner only.
    struct stat source {};
    const bool known = fstat(in, &source) == 0;
    const mode_t mode = known ? (source.st_mode & 0777) : 0644;
    // Truncating a destination that is the source itself (same path, a hard
    // or symbolic link) would destroy the only copy.
    struct stat target {};
    const bool sameFile = known && stat(dst.c_str(), &target) == 0 && target.st_dev == source.st_dev &&
                          target.st_ino == source.st_ino;
    const int out = sameFile ? -1 : open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "BackUpFile: failed to open destination file: '" << dst << "'");
        close(in);
        return false;
    }
    // An empty source counts as a failed copy: a configuration file is never
    // empty, so an empty backup would only replace a good file by nothing.
    // Errors that show only at sync or close (full or failing file system)
    // fail the copy too: the caller is about to rely on this file.
    uint64_t copied = 0;
    bool ok = CopyAll(in, out, copied) && copied > 0;
    ok = (fsync(out) == 0) && ok;
    ok = (close(out) == 0) && ok;
    close(in);
    if (!ok) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "BackUpFile: error writing data from '" << src << "' to '" << dst << "'");
        return false;
    }
    return true;
}

bool FileUtil::RenameFile(const std::string& oldPath, const std::string& newPath)
{
    if (oldPath == newPath) {
        KIV_SVC_LOG(KIV_LOG_DEBUG, "RenameFile: oldPath and newPath are identical, nothing to do.");
        return true;
    }
    int err = SyncBeforeRename(oldPath);
    if (err == 0 && rename(oldPath.c_str(), newPath.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "RenameFile: failed to rename from '" << oldPath << "' to '" << newPath
                                                                         << "', errno=" << ErrnoText(err));
        return false;
    }
    // The new name lives in the directory: sync it so that the rename
    // survives a crash (and the old name's directory when it differs).
    const std::string newDir = FileUtil::DirectoryOf(newPath);
    const std::string oldDir = FileUtil::DirectoryOf(oldPath);
    err = SyncPath(newDir, O_DIRECTORY);
    if (err == 0 && oldDir != newDir) {
        err = SyncPath(oldDir, O_DIRECTORY);
    }
    // The rename has taken effect whatever the directory sync says: report
    // success so that no caller repeats a step that is already done (a disk
    // path added twice), and leave the I/O error to the log.
    if (err != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "RenameFile: renamed '"
                                       << oldPath << "' to '" << newPath
                                       << "' but failed to sync its directory, errno=" << ErrnoText(err));
    }
    return true;
}

}  // namespace tarn::kiv
