// A program of an SDK user, built against an installed SDK: it includes the
// public headers, calls the C operations and the host lifecycle, and prints
// what it got, so that the install test sees the library load and answer.
#include <cstdio>

#include "kiv_sdk_api.h"
#include "kiv_sdk_host.h"
#include "zentra.h"

int main()
{
    CacheHitStat cluster{};
    CacheHitStat* nodes = nullptr;
    uint64_t nodeCount = 0;
    const int32_t result = KivShowCacheHitRatio(&cluster, &nodes, &nodeCount);
    KivFreeCacheHitPtr(&nodes, nodeCount);
    tarn::zentra::ZentraSetEnable(true);
    std::printf("running:%d hit-ratio-result:%d tracing:%d\n", tarn::kiv::KivIsRunning() ? 1 : 0,
                static_cast<int>(result), tarn::zentra::ZentraIsEnabled() ? 1 : 0);
    return 0;
}
