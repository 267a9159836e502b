#ifndef KIV_SDK_HOST_OPTIONS_H
#define KIV_SDK_HOST_OPTIONS_H

#include "engine_options.h"
#include "kiv_config.h"
#include "kiv_sdk_host.h"

namespace tarn::kiv {

// The engine's settings from the holder as they are (the engine's start puts
// them in range): memory and ratios, water levels (read live from the
// holder), partitions, disks, batch reads, the under-file-system, the node's
// address, and the hooks that record a disk added at run time beside
// host.confPath.
engine::EngineOptions EngineOptionsFromConfig(const Ref<KivConfig>& config, const KivHostOptions& host);

}  // namespace tarn::kiv

#endif
