/*
 * Stands in for KivService::ListCache: records the call, throws std::runtime_error when listThrows
 * is set, otherwise returns the programmed caches.
 */
#include "fake_kiv_sdk.h"
#include "kiv_service.h"

#include <stdexcept>

namespace tarn::kiv {

std::vector<CacheInfo> KivService::ListCache()
{
    testing::FakeSdk::Get().calls.emplace_back("KivService::ListCache");
    if (testing::FakeSdk::Get().listThrows) {
        throw std::runtime_error("catalogue unavailable");
    }
    return testing::FakeSdk::Get().caches;
}

}  // namespace tarn::kiv
