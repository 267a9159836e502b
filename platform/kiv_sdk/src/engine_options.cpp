/*
 * Checks the engine options in place before a start. Each setting below its floor is raised or
 * defaulted, and a line saying so is added to the review's corrected list. A setting no in-range
 * value can stand for sets refused instead, and the checks after it are skipped. The cluster
 * checks run only when the cluster is enabled.
 */
#include "engine_options.h"

#include <sstream>

namespace tarn::kiv::engine {
namespace {

// Raises value to floor, noting the change in review.
template <typename T>
void AtLeast(T& value, T floor, const char* name, OptionsReview& review)
{
    // This works for any type with operator< and stream output. For example, batchGetThreadNum 0
    // becomes 1 and adds "batch-get threads 0 is below 1: 1 is used".
    if (value < floor) {
        std::ostringstream line;
        line << name << " " << value << " is below " << floor << ": " << floor << " is used";
        review.corrected.push_back(line.str());
        value = floor;
    }
}

}  // namespace

OptionsReview SanitiseEngineOptions(EngineOptions& options)
{
    OptionsReview review;
    // A partition count of 0 or above 65536 is refused before any setting is changed.
    if (options.ptsCount == 0 || options.ptsCount > EngineOptions::kMaxPartitions) {
        review.refused = "Invalid partition count " + std::to_string(options.ptsCount);
        return review;
    }
    // Both shares at zero or below, such as 0:0, become 0:1, so every byte goes to the write
    // cache.
    if (options.memReadRatio <= 0 && options.memWriteRatio <= 0) {
        review.corrected.push_back("memory read:write ratio " + std::to_string(options.memReadRatio) + ":" +
                                   std::to_string(options.memWriteRatio) + " shares nothing: writes take it all");
        options.memWriteRatio = 1;
    }
    if (options.segmentSize == 0) {
        review.corrected.push_back("segment size 0: " + std::to_string(EngineOptions::kDefaultSegmentSize) +
                                   " bytes are used");
        options.segmentSize = EngineOptions::kDefaultSegmentSize;
    }
    AtLeast(options.batchGetThreadNum, 1u, "batch-get threads", review);
    AtLeast(options.batchReadWindowKeys, 1u, "batch-read window keys", review);
    AtLeast(options.batchReadWindowBytesMb, 1u, "batch-read window MiB", review);
    AtLeast(options.batchReadPipelineDepth, 1u, "batch-read pipeline depth", review);
    UnderFsOptions& underFs = options.underFs;
    if (underFs.type.empty()) {
        underFs.type = "none";
    }
    // Chrono compares milliseconds with seconds exactly, so 500 ms is below 1 s and becomes 1000
    // ms.
    if (underFs.ioTimeout < EngineOptions::kMinIoTimeout) {
        review.corrected.push_back("under-file-system I/O time-out " + std::to_string(underFs.ioTimeout.count()) +
                                   " ms: " + std::to_string(EngineOptions::kMinIoTimeout.count()) + " s is used");
        underFs.ioTimeout = EngineOptions::kMinIoTimeout;
    }
    AtLeast(underFs.maxFlushesInFlight, 1u, "flushes in flight", review);
    ClusterOptions& cluster = options.cluster;
    if (cluster.enabled) {
        if (cluster.copies != 1) {
            review.refused = "A cluster that keeps " + std::to_string(cluster.copies) +
                             " copies of each partition: this version keeps one (set veyra.cm.copy_num to 1)";
            return review;
        }
        if (cluster.zkHost.empty()) {
            review.refused = "A cluster without a ZooKeeper address (veyra.cm.zk_host)";
            return review;
        }
        // The register time-out is raised first, so the permanent time-out is compared with the
        // corrected value. For example, 0 and 0 become 1 and 1.
        int64_t registerSeconds = cluster.registerTimeout.count();
        int64_t permanentSeconds = cluster.permanentTimeout.count();
        // The explicit int64_t is needed because the literal 1 is an int and would clash with
        // registerSeconds in deduction.
        AtLeast<int64_t>(registerSeconds, 1, "register time-out (s)", review);
        AtLeast(permanentSeconds, registerSeconds, "permanent absence time-out (s)", review);
        cluster.registerTimeout = std::chrono::seconds(registerSeconds);
        cluster.permanentTimeout = std::chrono::seconds(permanentSeconds);
        AtLeast(cluster.initialNodes, 1u, "initial node count", review);
    }
    return review;
}

}  // namespace tarn::kiv::engine
