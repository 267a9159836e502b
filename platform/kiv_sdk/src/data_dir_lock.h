#ifndef KIV_DATA_DIR_LOCK_H
#define KIV_DATA_DIR_LOCK_H

#include <string>

namespace tarn::kiv::engine {

// One engine per data directory: an exclusive flock on the file
// "engine.lock" in it, held from Acquire until the object goes. The kernel
// drops the lock when the process ends, a crash included, so a stale file
// never blocks a start. Two engines on one directory would each write the
// cache catalogue and index checkpoint of its own disks over the other's,
// and a later start would read the other's caches as destroyed.
class DataDirLock {
public:
    DataDirLock() = default;
    ~DataDirLock();
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    // Hands the lock over (with the data directory it guards); other is left
    // unlocked.
    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&&) = delete;

    // Locks dir (nothing for an empty dir) and writes this process's id into
    // the lock file for the operator. A KivResult: KIV_ERR_BUSY while another
    // process holds it, after one error line that names that process and the
    // lock file; KIV_ERR_IO when the file cannot be opened.
    int Acquire(const std::string& dir);

private:
    int mFd = -1;
};

}  // namespace tarn::kiv::engine

#endif
