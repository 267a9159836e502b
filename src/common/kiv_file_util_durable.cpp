// Paths and whole files: the one answer to "which directory holds this
// path" that the renames and syncs share, canonical paths, and crash-safe
// replacement of whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "kiv_file_util.h"

namespace tarn::kiv {

std::string FileUtil::DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileUtil::PathBeside(const std::string& path, const std::string& name)
{
    const std::string dir = DirectoryOf(path);
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool FileUtil::SyncDirectoryOf(const std::string& path)
{
    const int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A file system without directory sync (EINVAL) has nothing to sync.
    const bool synced = fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    return synced;
}

bool FileUtil::WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode)
{
    struct stat existing {};
    const bool replacing = stat(path.c_str(), &existing) == 0;
    const std::string temp = path + ".tmp";
    // O_EXCL after an unlink: never write through a file or link that
    // someone left under the temporary name.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // The replacement keeps the permission bits of the file it replaces
    // (exactly: the umask applies to new files only).
    bool ok = !replacing || fchmod(fd, existing.st_mode & 07777) == 0;
    ok = ok && WriteAll(fd, text.data(), text.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk before the caller relies on it.
    return SyncDirectoryOf(path);
}

bool FileUtil::RenameDurably(const std::string& oldPath, const std::string& newPath)
{
    if (rename(oldPath.c_str(), newPath.c_str()) != 0) {
        return false;
    }
    SyncDirectoryOf(newPath);
    return true;
}

bool FileUtil::CanonicalizePath(std::string& path)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) {
        return false;
    }
    path = resolved.get();
    return true;
}

bool FileUtil::ReadWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace tarn::kiv
