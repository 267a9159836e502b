#ifndef KIV_VERSION_STAMP_H
#define KIV_VERSION_STAMP_H

// Versions of objects: the stamp of a put (or a delete) is the wall-clock time
// in nanoseconds since the epoch, made later than every stamp this process
// handed out or recovered, so that one node's changes of a key are strictly
// ordered and the changes of several nodes in front of one under-file-system
// are ordered by their clocks (last writer wins). A stamp travels in the disk
// record's put time and in the under-file-system's copy, where a write
// replaces only an older version.
//
// Records written before stamps hold whole seconds in their put time; a
// recorded time below 2^32 is read as seconds.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::kiv::engine {

uint64_t NextStamp();
// Later stamps of this process are above stamp (one recovered from disk).
void StampsAbove(uint64_t stamp);
// A recorded put time as a stamp (whole seconds from older records).
uint64_t StampOfRecorded(uint64_t recorded);
uint32_t SecondsOfStamp(uint64_t stamp);
// Fixed-width decimal, so that texts compare as the stamps do.
std::string StampText(uint64_t stamp);
// 0 for a text that is not one.
uint64_t ParseStampText(std::string_view text);

}  // namespace tarn::kiv::engine

#endif
