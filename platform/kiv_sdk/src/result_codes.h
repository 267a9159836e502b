/*
 * Translates disk store result codes into the SDK's result codes with one inline switch. Several
 * disk codes fold into one SDK code, and any code not named in the switch becomes KIV_ERR_IO.
 */
#ifndef KIV_RESULT_CODES_H
#define KIV_RESULT_CODES_H

#include "kiv_disk_store.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {

// The SDK result for a disk store result.
inline int FromDiskResult(int result)
{
    switch (result) {
        case disk::kDiskOk:
            return KIV_OK;
        case disk::kDiskNoSpace:
            return KIV_ERR_NO_SPACE;
        case disk::kDiskBusy:
            return KIV_ERR_BUSY;
        // A bad argument and an oversized one both reach the caller as KIV_ERR_INVALID_ARG, so the
        // caller cannot tell them apart.
        case disk::kDiskInvalidArgument:
        case disk::kDiskTooLarge:
            return KIV_ERR_INVALID_ARG;
        case disk::kDiskNotFound:
            return KIV_ERR_NOT_FOUND;
        case disk::kDiskCorrupt:
            return KIV_ERR_CORRUPT;
        case disk::kDiskDuplicateDevice:
            return KIV_ERR_EXISTS;
        case disk::kDiskDeviceInUse:
        case disk::kDiskForeignDevice:
        case disk::kDiskTooSmall:
        case disk::kDiskUnsupported:
            return KIV_ERR_DISK_INVALID;
        case disk::kDiskNoMemory:
            return KIV_ERR_NO_MEMORY;
        default:
            return KIV_ERR_IO;
    }
}

}  // namespace tarn::kiv::engine

#endif
