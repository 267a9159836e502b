#ifndef KIV_ENGINE_SETUP_H
#define KIV_ENGINE_SETUP_H

// How tests and their helper programs configure the settings holder before
// they start the engine; free of the test framework so that programs forked
// by a test configure the engine exactly as in-process tests do.

#include <cstdint>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_sdk_api.h"
#include "kiv_sdk_host.h"

namespace tarn::kiv::test {

// Settings of one engine start.
struct EngineSetup {
    uint64_t memCap = 16ull << 20;
    int64_t memReadRatio = 0;
    int64_t memWriteRatio = 10;
    int64_t diskReadRatio = 0;
    int64_t diskWriteRatio = 10;
    int32_t ptsCount = 4;
    uint64_t memEvictLevel = 90;
    uint64_t diskEvictLevel = 90;
    int devFiles = 1;  // regular files used as disks
    uint64_t devFileBytes = 64ull << 20;
    int32_t segmentSize = 1 << 20;
    std::string ioEngine = "sync";
    int32_t batchReadWindowKeys = 128;
    int32_t batchReadWindowBytesMb = 64;
    int32_t batchReadPipelineDepth = 4;
    std::vector<std::string> rawDisks;  // block devices, before the files
};

// Writes setup into the settings holder, replacing the disk list with the
// raw disks followed by devFilePaths, each created or grown to
// setup.devFileBytes (callers pass setup.devFiles paths). The first failing
// code, or KIV_OK.
inline int ConfigureEngine(const EngineSetup& setup, const std::vector<std::string>& devFilePaths)
{
    Ref<KivConfig> config = KivConfig::Instance();
    if (!config) {
        return KIV_ERR_INTERNAL;
    }
    KivDaemonConfig& daemon = config->mDaemonConfig;
    daemon.memCap = setup.memCap;
    daemon.memReadRatio = setup.memReadRatio;
    daemon.memWriteRatio = setup.memWriteRatio;
    daemon.diskReadRatio = setup.diskReadRatio;
    daemon.diskWriteRatio = setup.diskWriteRatio;
    daemon.segmentSize = setup.segmentSize;
    daemon.ioEngine = setup.ioEngine;
    daemon.batchReadWindowKeys = setup.batchReadWindowKeys;
    daemon.batchReadWindowBytesMb = setup.batchReadWindowBytesMb;
    daemon.batchReadPipelineDepth = setup.batchReadPipelineDepth;
    daemon.diskPaths = setup.rawDisks;
    daemon.diskCapacities.assign(setup.rawDisks.size(), 0);
    config->mCmConfig.ptsCount = setup.ptsCount;
    config->ModifyConfigEvictWaterLevel(0, setup.memEvictLevel);
    config->ModifyConfigEvictWaterLevel(1, setup.diskEvictLevel);
    for (const std::string& path : devFilePaths) {
        const int result = KivAddDevelopmentDisk(path, setup.devFileBytes);
        if (result != KIV_OK) {
            return result;
        }
    }
    return KIV_OK;
}

}  // namespace tarn::kiv::test

#endif
