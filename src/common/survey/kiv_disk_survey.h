#ifndef KIV_DISK_SURVEY_H
#define KIV_DISK_SURVEY_H

#include <string>
#include <vector>

namespace tarn::kiv {

// A look at the devices named as cache disks, for a configuration check: what
// would make the start refuse a disk, and what the start would destroy by
// formatting it. Reads only; opens devices read-only, except the capacity
// probe, which opens them as the start does and writes nothing.
//
// Each problem is one line of text that names the disk path as configured.
// The start's own checks (the path resolves; FileUtil::ValidateRawDisk; the
// capacity probe) come with the start's own messages; beyond them:
//   - the same device listed twice (by device number, whatever the names),
//   - a size of zero,
//   - an existing file-system, swap or partition-table signature (blkid),
//   - an active swap device, or a device another program holds exclusively,
//   - a mounted sibling partition (the partition's disk is in use), and
//   - kernel holders (device-mapper, RAID) stacked on the device.
std::vector<std::string> SurveyCacheDisks(const std::vector<std::string>& paths);

}  // namespace tarn::kiv

#endif
