/* A C program of an SDK user: only the C operations, built with a C compiler
 * and the flags pkg-config or CMake give, so that the install test sees that
 * C programs build against the installed SDK and load it. */
#include <stdio.h>

#include "kiv_sdk_api.h"

int main(void)
{
    CacheHitStat cluster = {0};
    CacheHitStat* nodes = NULL;
    uint64_t nodeCount = 0;
    const int32_t result = KivShowCacheHitRatio(&cluster, &nodes, &nodeCount);
    KivFreeCacheHitPtr(&nodes, nodeCount);
    printf("c hit-ratio-result:%d\n", (int)result);
    return 0;
}
