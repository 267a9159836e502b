#include "console_plugin.h"

#include <dlfcn.h>

#include "kiv_logger.h"

namespace tarn::kiv {

bool LoadDiagnosePlugin(const std::string& path)
{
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
