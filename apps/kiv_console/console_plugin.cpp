#include "console_plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv_logger.h"
#include "kiv_safe_path.h"

namespace tarn::kiv {

namespace {
// A bare library name is looked for first in the console's private library
// folder, KIV_PLUGIN_DIR_FROM_BIN relative to its bin folder (where the build
// and an install put the plug-in), then on the loader's search path. The
// console's own run path cannot be relied on: a dlopen wrapped by a sanitizer
// searches the wrapper's.
std::string LocatePlugin(const std::string& path)
{
    if (path.find('/') != std::string::npos) {
        return path;
    }
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0) {
        return path;
    }
    std::string dir(exe, static_cast<size_t>(length));
    dir.resize(dir.rfind('/'));
    const std::string beside = dir + "/" KIV_PLUGIN_DIR_FROM_BIN "/" + path;
    return access(beside.c_str(), R_OK) == 0 ? beside : path;
}
}  // namespace

bool LoadDiagnosePlugin(const std::string& name)
{
    const std::string path = LocatePlugin(name);
    // Code that another user could change would run as this user. A bare
    // name that the loader looks up is found in the system's own folders.
    const bool named = path.find('/') != std::string::npos;
    if (named && access(path.c_str(), F_OK) != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot load the diagnose plug-in " << path << ": " << std::strerror(errno) << ".");
        return false;
    }
    if (std::string reason; named && !IsTrustedPath(path, reason)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "The diagnose plug-in " << path << " is refused: " << reason << ".");
        return false;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot load the diagnose plug-in " << path << ": " << (error ? error : "") << ".");
        return false;
    }
    using InitFunc = int (*)();
    auto init = reinterpret_cast<InitFunc>(dlsym(handle, "SdkDiagnoseInit"));
    if (init == nullptr) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "The diagnose plug-in " << path << " has no SdkDiagnoseInit.");
        dlclose(handle);
        return false;
    }
    const int result = init();
    if (result != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "SdkDiagnoseInit of " << path << " failed, result:" << result << ".");
        return false;
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Diagnose plug-in " << path << " loaded.");
    return true;
}

}  // namespace tarn::kiv
