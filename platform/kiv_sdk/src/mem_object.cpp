#include "mem_object.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace tarn::kiv::engine {
namespace {

// Object data starts on a cache line, which keeps copies out of it fast.
constexpr size_t kDataAlign = 64;
constexpr size_t kHeaderSize = (sizeof(MemObject) + kDataAlign - 1) / kDataAlign * kDataAlign;

// Blocks of objects that went, kept for the next objects of their size class.
// The allocator hands the pages of large freed blocks back to the system, so
// without them a stream of puts, whose write cache turns over its whole size,
// faults in every page it copies. Bounded: the bytes kept are not charged to
// any cache.
class SpareBlocks {
public:
    static SpareBlocks& Instance()
    {
        // Never destroyed: an object may go after static destruction began.
        static SpareBlocks* spare = new SpareBlocks;
        return *spare;
    }

    // Eight classes per power of two: at most an eighth more than asked for.
    static size_t ClassOf(size_t bytes)
    {
        if (bytes <= kDataAlign * 8) {
            return (bytes + kDataAlign - 1) / kDataAlign * kDataAlign;
        }
        const size_t step = std::bit_floor(bytes) / 8;
        return (bytes + step - 1) / step * step;
    }

    // A kept block of exactly this class, or null.
    void* Take(size_t classBytes)
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto it = mBlocks.find(classBytes);
        if (it == mBlocks.end() || it->second.empty()) {
            return nullptr;
        }
        void* block = it->second.back();
        it->second.pop_back();
        mBytes -= classBytes;
        return block;
    }

    // Keeps the block; blocks of other classes make room for it (the sizes
    // being put now are the ones to keep).
    void Give(void* block, size_t classBytes)
    {
        std::vector<void*> stale;
        {
            std::lock_guard<std::mutex> guard(mLock);
            for (auto it = mBlocks.begin(); mBytes + classBytes > kMaxBytes && it != mBlocks.end(); ++it) {
                while (it->first != classBytes && !it->second.empty() && mBytes + classBytes > kMaxBytes) {
                    stale.push_back(it->second.back());
                    it->second.pop_back();
                    mBytes -= it->first;
                }
            }
            if (mBytes + classBytes <= kMaxBytes) {
                try {
                    mBlocks[classBytes].push_back(block);
                    mBytes += classBytes;
                    block = nullptr;
                } catch (const std::bad_alloc&) {
                }
            }
        }
        free(block);
        for (void* old : stale) {
            free(old);
        }
    }

private:
    static constexpr size_t kMaxBytes = 16u << 20;
    std::mutex mLock;
    std::unordered_map<size_t, std::vector<void*>> mBlocks;
    size_t mBytes = 0;
};

}  // namespace

bool MemoryAccount::TryReserve(uint64_t bytes, uint64_t capacity)
{
    uint64_t used = mUsed.load(std::memory_order_relaxed);
    do {
        if (bytes > capacity || used > capacity - bytes) {
            return false;
        }
    } while (!mUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryAccount::Release(uint64_t bytes)
{
    mUsed.fetch_sub(bytes, std::memory_order_relaxed);
    if (mWaiters.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> guard(mLock);
        mReleased.notify_all();
    }
}

void MemoryAccount::WaitForRelease(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(mLock);
    mWaiters.fetch_add(1, std::memory_order_acq_rel);
    // A release between the caller's failed reservation and this wait is not
    // seen; the short slice bounds what such a miss costs.
    const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    mReleased.wait_until(guard, std::min(deadline, slice));
    mWaiters.fetch_sub(1, std::memory_order_acq_rel);
}

MemObject* MemObject::Create(uint32_t tenant, uint16_t partition, std::string_view key, const void* data, uint64_t size,
                             std::shared_ptr<MemoryAccount> account)
{
    if (size > SIZE_MAX - kHeaderSize) {
        return nullptr;
    }
    const size_t blockBytes = SpareBlocks::ClassOf(kHeaderSize + (size == 0 ? 1 : size));
    void* block = SpareBlocks::Instance().Take(blockBytes);
    if (block == nullptr && posix_memalign(&block, kDataAlign, blockBytes) != 0) {
        return nullptr;
    }
    MemObject* object = nullptr;
    try {
        object = new (block) MemObject();
        object->mKey.assign(key);
    } catch (const std::bad_alloc&) {
        if (object != nullptr) {
            object->~MemObject();
        }
        SpareBlocks::Instance().Give(block, blockBytes);
        return nullptr;
    }
    object->mTenant = tenant;
    object->mPartition = partition;
    object->mSize = size;
    object->mData = static_cast<uint8_t*>(block) + kHeaderSize;
    if (size != 0 && data != nullptr) {
        std::memcpy(object->mData, data, size);
    }
    object->mAccount = std::move(account);
    return object;
}

void MemObject::Unpin()
{
    if (mRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    std::shared_ptr<MemoryAccount> account = std::move(mAccount);
    const uint64_t size = mSize;
    this->~MemObject();
    SpareBlocks::Instance().Give(this, SpareBlocks::ClassOf(kHeaderSize + (size == 0 ? 1 : size)));
    if (account) {
        account->Release(size);
    }
}

void LruList::PushBack(MemObject* object)
{
    object->prev = mTail;
    object->next = nullptr;
    if (mTail != nullptr) {
        mTail->next = object;
    } else {
        mHead = object;
    }
    mTail = object;
    object->inList = true;
}

void LruList::Unlink(MemObject* object)
{
    if (object->prev != nullptr) {
        object->prev->next = object->next;
    } else {
        mHead = object->next;
    }
    if (object->next != nullptr) {
        object->next->prev = object->prev;
    } else {
        mTail = object->prev;
    }
    object->prev = nullptr;
    object->next = nullptr;
    object->inList = false;
}

}  // namespace tarn::kiv::engine
