#ifndef KIV_SERVICE_H
#define KIV_SERVICE_H

#include <vector>

#include "kiv_sdk_api.h"

namespace tarn::kiv {

// In-process service entry points of the SDK.
class KivService {
public:
    KivService() = delete;

    // Every cache of the running engine, ascending by tenant id; empty while
    // the engine is not running.
    static std::vector<CacheInfo> ListCache();
};

}  // namespace tarn::kiv

#endif
