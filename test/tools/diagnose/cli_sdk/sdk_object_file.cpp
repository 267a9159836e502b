/*
 * Reads an exact number of bytes from a local file without letting a pipe, FIFO or device stall
 * the caller, and opens an output file that refuses a FIFO with no reader. ReadValueFile opens the
 * file non-blocking. For any file that is not regular, it calls WaitForData before each read.
 * WaitForData polls the file and a cancel descriptor under the idle limit that ValueWaitTimeoutMs
 * supplies.
 */
#include "sdk_object_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kiv_config.h"
#include "kiv_safe_path.h"

namespace tarn::kiv::diagnose {

namespace {
constexpr int kDefaultIoTimeoutSec = 60;

// Owns one descriptor and closes it on destruction unless it is negative, so each return path of
// ReadValueFile closes the file once; copying is deleted so no second owner closes it.
class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

// Waits until fd has data (or its writer is gone); false with the reason.
ValueRead WaitForData(int fd, int idleTimeoutMs, int cancelFd)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        // poll ignores a negative descriptor, so without a cancelFd only data, the writer's end or
        // the time-out ends the wait.
        const int ready = poll(fds, 2, idleTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return ValueRead::TIMED_OUT;
        }
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            return ValueRead::CANCELLED;
        }
        return ValueRead::OK;  // data, the writer's end, or an error that read reports
    }
}
}  // namespace

ValueRead ReadValueFile(const std::string& path, char* buffer, uint64_t length, int idleTimeoutMs, int cancelFd,
                        int& error)
{
    error = 0;
    const Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0) {
        error = errno;
        return ValueRead::OPEN_FAILED;
    }
    struct stat info {};
    // poll always reports a regular file as readable, so only other files wait; a failed fstat
    // counts as not regular.
    const bool regular = fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode);
    uint64_t got = 0;
    while (got < length) {
        if (!regular) {
            const ValueRead waited = WaitForData(file.Get(), idleTimeoutMs, cancelFd);
            if (waited != ValueRead::OK) {
                return waited;
            }
        }
        const ssize_t read = ::read(file.Get(), buffer + got, length - got);
        if (read > 0) {
            got += static_cast<uint64_t>(read);
        } else if (read == 0) {
            return ValueRead::SHORT;
        } else if (errno != EINTR && errno != EAGAIN) {
            error = errno;
            return ValueRead::SHORT;
        }
    }
    return ValueRead::OK;
}

std::FILE* OpenValueOutput(const std::string& path)
{
    const int fd = OpenNoForeignSymlinks(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    // The non-blocking open makes a FIFO with no reader fail at once; the flag is then cleared so
    // writes through the stream block as usual.
    std::FILE* file = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

int ValueWaitTimeoutMs()
{
    const Ref<KivConfig> config = KivConfig::Instance();
    // ioTimeout is in seconds: 30 gives 30000 ms, and a missing configuration or a value of 0 or
    // less gives 60000.
    const int seconds = config.Get() != nullptr && config->mDaemonConfig.ioTimeout > 0 ? config->mDaemonConfig.ioTimeout
                                                                                       : kDefaultIoTimeoutSec;
    return seconds * 1000;
}

}  // namespace tarn::kiv::diagnose
