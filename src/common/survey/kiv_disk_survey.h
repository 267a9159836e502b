#ifndef KIV_DISK_SURVEY_H
#define KIV_DISK_SURVEY_H

#include <string>
#include <vector>

namespace tarn::kiv {

// The one set of checks a cache disk must pass, used by the configuration
// check, by the engine's start for every block device it is given, and by a
// disk added at run time (before anything is recorded or formatted). Reads
// only; opens devices read-only, except the capacity probe, which opens them
// as the start does and writes nothing. Empty when every disk is fit.
//
// Each problem is one line of text that names the disk path as given.
// The configuration's own checks (the path resolves; FileUtil::ValidateRawDisk;
// the capacity probe) come with the configuration's messages; beyond them:
//   - the same device listed twice (by device number, whatever the names),
//   - a size of zero,
//   - an active swap device, or a device another program holds exclusively,
//   - kernel holders (device-mapper, RAID) stacked on the device,
// and, for a device that does not carry the cache's own superblock (one the
// engine would format):
//   - an existing file-system, swap or partition-table signature (blkid),
//   - a mounted sibling partition (the partition's disk is in use).
std::vector<std::string> SurveyCacheDisks(const std::vector<std::string>& paths);

}  // namespace tarn::kiv

#endif
