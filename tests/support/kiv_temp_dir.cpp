/*
 * Creates uniquely named temporary directories and removes them again, with helpers to write and
 * read whole files. Removal walks the tree depth first with nftw. It reports success only when the
 * path is gone afterwards.
 */
#include "kiv_temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarn::kiv::test {

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. For example, prefix "kiv_tmpfs" gives
    // "/tmp/kiv_tmpfs_XXXXXX", whose six X characters mkdtemp replaces in place, hence the
    // writable buffer.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        mError = "mkdtemp(" + pattern + ") failed: " + std::strerror(errno);
        return;
    }
    mPath = buffer.data();
}

TempDir::~TempDir()
{
    if (!mPath.empty()) {
        RemoveTree(mPath);
    }
}

std::string TempDir::File(const std::string& name) const
{
    return mPath + "/" + name;
}

bool TempDir::WriteFile(const std::string& name, const std::string& content) const
{
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Checked after close, so failures to open, write or flush all count.
    return !out.fail();
}

std::string TempDir::ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    // Failures are ignored so that the walk goes on: a busy mount point
    // below stays behind, everything else goes.
    if (type == FTW_DP) {
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}

}  // namespace

bool RemoveTree(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // A missing path counts as removed; any other lstat error is a failure.
        return errno == ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path.c_str()) == 0;
    }
    // FTW_DEPTH visits entries before their directory, so each rmdir finds it empty. FTW_PHYS
    // never follows symbolic links. FTW_MOUNT stays on this file system. 16 caps the directories
    // held open at once.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace tarn::kiv::test
