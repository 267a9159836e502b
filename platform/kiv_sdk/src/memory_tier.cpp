/*
 * Implements charging and trimming for two shared MemoryAccounts and two LRU lists guarded by one
 * list lock. Charge reserves bytes against a cache's capacity. ChargeWriteMakingRoom falls back to
 * TrimWrite, evicting write copies that also live on disk. Each trim pass takes the oldest copy
 * under the lock, unlinks and pins it, then calls drop with no tier lock held, so drop may take
 * shard locks.
 */
#include "memory_tier.h"

#include "capacity_math.h"

namespace tarn::kiv::engine {
namespace {

constexpr size_t kMaxScan = 1u << 16;  // list entries looked at per write-cache pass

}  // namespace

// The read share comes from ShareOf and the write cache takes the remainder, so the two capacities
// always sum to memCap whatever ShareOf rounds.
MemoryTier::MemoryTier(const EngineOptions& options, const std::atomic<bool>& stopping)
    : mWriteCap(options.memCap - ShareOf(options.memCap, options.memReadRatio, options.memWriteRatio)),
      mReadCap(ShareOf(options.memCap, options.memReadRatio, options.memWriteRatio)),
      mWriteLevel(options.memEvictLevel), mReadLevel(options.rcacheMemEvictLevel), mStopping(stopping)
{
}

uint64_t MemoryTier::Level(CopyKind kind) const
{
    return kind == CopyKind::kWrite ? PercentOf(mWriteCap, mWriteLevel()) : PercentOf(mReadCap, mReadLevel);
}

bool MemoryTier::Charge(CopyKind kind, uint64_t bytes)
{
    return AccountOf(kind)->TryReserve(bytes, Capacity(kind));
}

bool MemoryTier::ChargeWriteMakingRoom(uint64_t bytes, const DropFn& drop)
{
    if (Charge(CopyKind::kWrite, bytes)) {
        return true;
    }
    // Copies of objects on disk cost nothing to drop.
    return bytes <= mWriteCap && TrimWrite(bytes, false, drop) && Charge(CopyKind::kWrite, bytes);
}

MemObject* MemoryTier::NewCopy(CopyKind kind, uint32_t tenant, uint16_t partition, std::string_view key,
                               const void* data, uint64_t size)
{
    const std::shared_ptr<MemoryAccount>& account = AccountOf(kind);
    MemObject* copy = MemObject::Create(tenant, partition, key, data, size, account);
    if (copy == nullptr) {
        account->Release(size);
    }
    return copy;
}

void MemoryTier::Link(CopyKind kind, MemObject* copy)
{
    std::lock_guard<std::mutex> guard(mListLock);
    ListOf(kind).PushBack(copy);
}

void MemoryTier::Unlink(CopyKind kind, MemObject* copy)
{
    std::lock_guard<std::mutex> guard(mListLock);
    if (copy->inList) {
        ListOf(kind).Unlink(copy);
    }
}

bool MemoryTier::TrimWrite(uint64_t bytes, bool respectRecency, const DropFn& drop)
{
    // The evictor aims for the water level, while a put aims for capacity minus bytes. A 100 MiB
    // cap asked for 10 MiB gives a goal of 90 MiB; a request above the cap gives 0.
    const uint64_t goal = respectRecency ? Level(CopyKind::kWrite) : (mWriteCap >= bytes ? mWriteCap - bytes : 0);
    size_t scanned = 0;
    // kMaxScan bounds the pass, because memory-only copies just move to the back and would
    // otherwise be visited again and again.
    while (mWriteAccount->Used() > goal && scanned++ < kMaxScan && !mStopping.load()) {
        MemObject* copy = nullptr;
        {
            std::lock_guard<std::mutex> guard(mListLock);
            copy = mWriteList.Front();
            if (copy == nullptr) {
                break;
            }
            // Oldest first: the ones behind a copy still waiting for the
            // write-back are newer and wait too.
            if (respectRecency && copy->AwaitsWriteBack()) {
                break;
            }
            mWriteList.Unlink(copy);
            if (copy->diskAddr.valid == 0 || (respectRecency && copy->TakeReferenced())) {
                mWriteList.PushBack(copy);  // only in memory, or read since the last pass
                continue;
            }
            // Pinned under the lock so the copy stays alive after the lock is released, until drop
            // unpins it.
            copy->Pin();
        }
        drop(copy, CopyKind::kWrite);
    }
    // False when the scan bound, stopping or a waiting write-back ended the pass short of the
    // goal.
    return mWriteAccount->Used() <= goal;
}

void MemoryTier::TrimRead(const DropFn& drop)
{
    const uint64_t level = Level(CopyKind::kRead);
    // Unlike TrimWrite, every read copy may go and there is no scan bound; the pass ends at the
    // level, on an empty list or on stop.
    while (!mStopping.load() && mReadAccount->Used() > level) {
        MemObject* copy = nullptr;
        {
            std::lock_guard<std::mutex> guard(mListLock);
            copy = mReadList.Front();
            if (copy == nullptr) {
                return;
            }
            mReadList.Unlink(copy);
            copy->Pin();
        }
        drop(copy, CopyKind::kRead);
    }
}

}  // namespace tarn::kiv::engine
