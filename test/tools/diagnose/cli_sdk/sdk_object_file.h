#ifndef SDK_OBJECT_FILE_H
#define SDK_OBJECT_FILE_H

// Reading the value of put from a local file. A regular file is read at once;
// a pipe, FIFO or device may have to wait for its data, and that wait must
// neither hang the host nor hold up other sessions.

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarn::kiv::diagnose {

enum class ValueRead {
    OK,           // all length bytes read
    OPEN_FAILED,  // the file cannot be opened
    SHORT,        // the file ended or failed first; error holds errno (0 at its end)
    TIMED_OUT,    // no data for idleTimeoutMs
    CANCELLED,    // cancelFd became readable while waiting
};

// Reads length bytes of the file at path into buffer. Opening never blocks
// (a FIFO without a writer included); for a file that is not regular, each
// wait for more data lasts at most idleTimeoutMs and ends early when cancelFd
// (if not negative) becomes readable.
ValueRead ReadValueFile(const std::string& path, char* buffer, uint64_t length, int idleTimeoutMs, int cancelFd,
                        int& error);

// Opens the output file of get as fopen mode "w" does (created or truncated,
// mode 0666 less the umask), except that a FIFO without a reader is refused
// at once instead of waiting for one and that a link another user planted in
// a sticky directory is not followed (OpenNoForeignSymlinks). Null with
// errno on failure.
std::FILE* OpenValueOutput(const std::string& path);

// How long put waits for data from a pipe or device: the service's I/O
// time-out ("veyra.work.io.timeout"), 60 s when no configuration is loaded.
int ValueWaitTimeoutMs();

}  // namespace tarn::kiv::diagnose

#endif
