#ifndef KIV_TEMP_DIR_H
#define KIV_TEMP_DIR_H

#include <string>

namespace tarn::kiv::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. Mounts found inside it are not crossed: the
// removal stays on the directory's own file system.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kiv_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made (Error() says why).
    const std::string& Path() const { return mPath; }
    const std::string& Error() const { return mError; }
    bool Valid() const { return !mPath.empty(); }

    // Path() + "/" + name.
    std::string File(const std::string& name) const;

    // Writes content to File(name), replacing it; false on any failure.
    bool WriteFile(const std::string& name, const std::string& content) const;

    // Whole content of the file at path; empty when it cannot be read.
    static std::string ReadFile(const std::string& path);

private:
    std::string mPath;
    std::string mError;
};

// Removes path and, for a directory, everything below it without following
// symbolic links or crossing into other file systems. Missing paths count
// as removed.
bool RemoveTree(const std::string& path);

}  // namespace tarn::kiv::test

#endif
