// Changes of the holder's settings while the service runs. They are never
// written back to the store or the file.

#include <atomic>
#include <string>
#include <utility>

#include "kiv_config.h"
#include "kiv_logger.h"

namespace tarn::kiv {

uint64_t KivConfig::ModifyConfigEvictWaterLevel(uint8_t tier, uint64_t level)
{
    uint64_t& member = tier == 0 ? mDaemonConfig.wcacheMemEvictLevel : mDaemonConfig.wcacheDiskEvictLevel;
    // One atomic exchange: readers on other threads see the old or the new level.
    const uint64_t previous = std::atomic_ref<uint64_t>(member).exchange(level, std::memory_order_relaxed);
    KIV_SVC_LOG(KIV_LOG_INFO, "config changed tier:" << static_cast<unsigned>(tier) << ", wcacheMemEvictLevel, "
                                                     << previous << " => " << level);
    return previous;
}

std::string KivConfig::ModifyConfigMemReadWriteRatio(const std::string& ratio)
{
    std::string previous = std::exchange(mDaemonConfig.memReadWriteRatio, ratio);
    KIV_SVC_LOG(KIV_LOG_INFO, "config changed:mDaemonConfig.memReadWriteRatio(GB), " << previous << " => " << ratio);
    return previous;
}

std::string KivConfig::ModifyConfigDiskReadWriteRatio(const std::string& ratio)
{
    std::string previous = std::exchange(mDaemonConfig.diskReadWriteRatio, ratio);
    KIV_SVC_LOG(KIV_LOG_INFO, "config changed:mDaemonConfig.diskReadWriteRatio(GB), " << previous << " => " << ratio);
    return previous;
}

}  // namespace tarn::kiv
