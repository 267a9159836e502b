#ifndef KIV_FILE_UTIL_H
#define KIV_FILE_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tarn::kiv {

// Raw block-device checks, the device capacity probe, and crash-safe file
// writes: the backup and rename used when the configuration file is
// rewritten, and the atomic replacement of the engine's data-directory files.
// Static functions only, no state: safe on any thread.
class FileUtil {
public:
    FileUtil() = delete;

    // True when path (symbolic links followed) is a block device without
    // partitions that is not mounted. reason is cleared first and, on false,
    // holds a short text such as "the configured path is not a block device".
    static bool ValidateRawDisk(const std::string& path, std::string& reason);

    // True when the device's sysfs directory holds no partition
    // subdirectory; on false reason is set (and left alone otherwise).
    static bool CheckNoPartitions(const std::string& sysfsDir, std::string& reason);

    // True when no line of the mount table at mountInfoPath (format of
    // /proc/self/mountinfo) names devNumber ("major:minor") as its device;
    // on false reason is set (and left alone otherwise).
    static bool CheckNotMounted(const std::string& mountInfoPath, const std::string& devNumber, std::string& reason);

    // Size in bytes of the device at path, found by opening it read-write
    // with O_SYNC and seeking to its end. On failure 0, with operation naming
    // the failed call ("realpath", "open(O_RDWR|O_SYNC)", "lseek(SEEK_END)")
    // and err its errno. 0 with an empty operation: the device reports size 0.
    static int64_t GetDiskCapacityWithDiagnostics(const std::string& path, std::string& operation, int& err);

    // Who has the device or file at path open, for an error line: up to four
    // processes as "process PID (NAME)", found in /proc; when none is found,
    // "the kernel (...)" for a block device (a mount, an active swap,
    // device-mapper or RAID) and "another process" for a file.
    static std::string DescribeHolders(const std::string& path);

    // Writes all size bytes to fd, retrying interrupted calls and short
    // writes; false on the first real error (errno tells which).
    static bool WriteAll(int fd, const char* data, size_t size);

    // What a file of this mode is, for messages: "a regular file", "a
    // directory", "a FIFO", "a socket", "a character device", "a block
    // device", "a symbolic link" or "a special file".
    static const char* FileTypeName(mode_t mode);

    // Copies src to dst (created or truncated) and makes the copy durable:
    // every write, the flush, fsync and close are checked. False, with one
    // error record in the service log, when the source cannot be opened, the
    // destination cannot be opened or is the source itself, the source is
    // empty, or any write, sync or close fails. A partial destination is
    // left in place.
    static bool BackUpFile(const std::string& src, const std::string& dst);

    // Renames oldPath to newPath (replacing newPath atomically on the same
    // file system) and syncs the directory of newPath so that the new name
    // survives a crash. Identical paths are a success without any change.
    static bool RenameFile(const std::string& oldPath, const std::string& newPath);

    // The directory that holds path: "dir/name" -> "dir", "/name" -> "/",
    // "name" -> ".".
    static std::string DirectoryOf(const std::string& path);
    // The path of name in the directory that holds path.
    static std::string PathBeside(const std::string& path, const std::string& name);
    // Syncs the directory that holds path, so that a rename or removal there
    // survives a crash; false when it cannot be opened or synced.
    static bool SyncDirectoryOf(const std::string& path);
    // Writes text to path through a synced temporary file beside it (path
    // with ".tmp" appended), a rename and a sync of the directory, so that a
    // crash leaves the old or the new file, never a torn one, and true means
    // the new file is durable. A new file gets mode (less the umask); an
    // existing one keeps its permission bits. On false the file at path is
    // unchanged and the temporary file is gone.
    static bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode = 0644);
    // rename(2) followed by a sync of the directory of newPath, without a
    // log record: for callers that say in their own words what failed.
    // False (errno set) only when the rename failed; a failed directory sync
    // is not reported, as the rename has taken effect.
    static bool RenameDurably(const std::string& oldPath, const std::string& newPath);
    // Resolves path in place to its canonical absolute form (links, "." and
    // ".." resolved); false, leaving path unchanged, when it does not resolve.
    static bool CanonicalizePath(std::string& path);
    // The whole content of the file at path; false when it cannot be read.
    static bool ReadWholeFile(const std::string& path, std::string& text);
};

}  // namespace tarn::kiv

#endif
