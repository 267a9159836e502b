/*
 * Holds an exclusive, non-blocking flock on a lock file inside the data directory by keeping its
 * descriptor open in mFd, so the lock lasts as long as that descriptor does. When another process
 * holds the lock, the code reads back the process id that holder wrote and puts it in the error
 * line. When the lock is taken, the code overwrites the file with its own process id. A move hands
 * the descriptor over and leaves the source at -1, so only one destructor closes it.
 */
#include "data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kiv_client_log.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {
namespace {

constexpr const char* kLockName = "engine.lock";

// The process id the holder wrote, as text; empty when it wrote none yet.
std::string ReadHolder(int fd)
{
    char text[32] = {};
    // Reads at most 31 bytes from offset 0. A failed read (n = -1) or an empty file gives an empty
    // string, which the caller reports as "another process".
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    std::string holder(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
        holder.pop_back();
    }
    return holder;
}

}  // namespace

DataDirLock::~DataDirLock()
{
    if (mFd >= 0) {
        close(mFd);  // releases the lock; the file stays for the next start
    }
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : mFd(std::exchange(other.mFd, -1))
{
}

int DataDirLock::Acquire(const std::string& dir)
{
    if (dir.empty()) {
        return KIV_OK;
    }
    const std::string path = dir + "/" + kLockName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Cannot open the lock file " << path << ": " << std::strerror(err));
        return KIV_ERR_IO;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        // Read before the close, since the text comes through this descriptor; the id is only a
        // hint, and the flock alone keeps a second engine out.
        const std::string holder = ReadHolder(fd);
        close(fd);
        if (err != EWOULDBLOCK) {
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Cannot lock " << path << ": " << std::strerror(err));
            return KIV_ERR_IO;
        }
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "The data directory "
                                          << dir << " is in use by "
                                          << (holder.empty() ? std::string("another process") : "process " + holder)
                                          << " (lock file " << path << "); one engine per data directory");
        return KIV_ERR_BUSY;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Truncating first keeps a shorter id from leaving digits of a longer one behind: writing
    // "99\n" over "12345\n" without it would leave "99\n45\n".
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // Only the operator's hint is missing; the lock holds.
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Cannot write the process id into " << path);
    }
    mFd = fd;
    return KIV_OK;
}

}  // namespace tarn::kiv::engine
