// The index checkpoint: at a clean stop the engine saves every object's index
// entry, with the disk store's state, in one file of the data directory
// (index_checkpoint.h has its form), so that the next start loads it instead
// of scanning the disks. The file counts only while every disk carries its
// token (the store clears the tokens at open, before anything is written); a
// damaged or stale file is ignored and the disks are scanned.
#include <sys/random.h>

#include <ctime>

#include "engine.h"
#include "kiv_client_log.h"

namespace tarn::kiv::engine {
namespace {

uint32_t NewToken()
{
    uint32_t token = 0;
    while (token == 0) {
        if (getrandom(&token, sizeof(token), 0) != static_cast<ssize_t>(sizeof(token))) {
            token = static_cast<uint32_t>(std::time(nullptr)) | 1u;
        }
    }
    return token;
}

}  // namespace

void Engine::WriteCheckpoint()
{
    disk::DiskStore* store = mDisk.Store();
    if (store == nullptr || !mDataDir.Kept()) {
        return;
    }
    const uint32_t token = NewToken();
    CheckpointWriter checkpoint(token, store->StateImage());
    ForEachEntry([&](const Cache& cache, const IndexEntry& entry) {
        const disk::DiskAddr addr = entry.InMemory() ? entry.Mem()->diskAddr : entry.Disk();
        if (addr.valid == 0) {
            return;  // held only in memory: not kept
        }
        checkpoint.Add(CheckpointObject{cache.Tenant(), entry.partition, entry.putTime, addr, entry.Key()});
    });
    const uint64_t count = checkpoint.Count();
    if (!mDataDir.WriteCheckpoint(std::move(checkpoint)) || store->SealCheckpoint(token) != disk::kDiskOk) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Index checkpoint not written: the next start scans the disks");
        return;
    }
    KIV_CLIENT_LOG(KIV_LOG_INFO, "Index checkpoint written, " << count << " objects");
}

}  // namespace tarn::kiv::engine
