#ifndef KIV_ENGINE_SETUP_H
#define KIV_ENGINE_SETUP_H

// How tests and their helper programs start the engine: with options built
// from the few settings they vary (MakeTestEngineOptions, then
// engine::StartEngine), or through the host's
// settings holder (ConfigureEngine, then KivInitialize) where the holder's
// part is what they test. Free of the test framework so that programs
// forked by a test start the engine exactly as in-process tests do.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine_options.h"
#include "engine_start.h"
#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_sdk_api.h"
#include "kiv_sdk_host.h"

namespace tarn::kiv::test {

// What the tests vary between engine starts; the rest of the engine's
// options keep their defaults.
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

// The write cache's water levels of an engine started with
// MakeTestEngineOptions, read live by it (percent; memory, disk).
inline std::atomic<uint64_t> gTestMemEvictLevel{90};
inline std::atomic<uint64_t> gTestDiskEvictLevel{90};

// Creates path, or grows it, to bytes; false on failure.
inline bool MakeDiskFile(const std::string& path, uint64_t bytes)
{
    std::ofstream(path, std::ios::app).close();
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size < bytes) {
        std::filesystem::resize_file(path, bytes, error);
    }
    return !error;
}

// Fills options for setup: the raw disks followed by devFilePaths, each
// created or grown to setup.devFileBytes, and the engine's state in dataDir;
// the write cache's water levels are gTest*EvictLevel. KIV_ERR_IO when a
// disk file could not be made.
inline int MakeTestEngineOptions(const EngineSetup& setup, const std::string& dataDir,
                                 const std::vector<std::string>& devFilePaths, engine::EngineOptions& options)
{
    options.memCap = setup.memCap;
    options.memReadRatio = setup.memReadRatio;
    options.memWriteRatio = setup.memWriteRatio;
    options.diskReadRatio = setup.diskReadRatio;
    options.diskWriteRatio = setup.diskWriteRatio;
    options.ptsCount = static_cast<uint32_t>(setup.ptsCount);
    options.segmentSize = static_cast<uint64_t>(setup.segmentSize);
    options.ioEngine = setup.ioEngine;
    options.batchReadWindowKeys = static_cast<uint32_t>(setup.batchReadWindowKeys);
    options.batchReadWindowBytesMb = static_cast<uint32_t>(setup.batchReadWindowBytesMb);
    options.batchReadPipelineDepth = static_cast<uint32_t>(setup.batchReadPipelineDepth);
    gTestMemEvictLevel = setup.memEvictLevel;
    gTestDiskEvictLevel = setup.diskEvictLevel;
    options.memEvictLevel = [] { return gTestMemEvictLevel.load(); };
    options.diskEvictLevel = [] { return gTestDiskEvictLevel.load(); };
    options.dataDir = dataDir;
    options.diskPaths = setup.rawDisks;
    for (std::string path : devFilePaths) {
        if (!MakeDiskFile(path, setup.devFileBytes) || !FileUtil::CanonicalizePath(path)) {
            return KIV_ERR_IO;
        }
        options.diskPaths.push_back(path);
    }
    return KIV_OK;
}

}  // namespace tarn::kiv::test

#endif
