#include "mem_object.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tarn::kiv::engine {
namespace {

// Object data starts on a cache line, which keeps copies out of it fast.
constexpr size_t kDataAlign = 64;
constexpr size_t kHeaderSize = (sizeof(MemObject) + kDataAlign - 1) / kDataAlign * kDataAlign;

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

MemObject* MemObject::Create(uint32_t tenant, uint16_t partition, std::string_view key, const void* data,
                             uint64_t size, std::shared_ptr<MemoryAccount> account)
{
    if (size > SIZE_MAX - kHeaderSize) {
        return nullptr;
    }
    void* block = nullptr;
    if (posix_memalign(&block, kDataAlign, kHeaderSize + (size == 0 ? 1 : size)) != 0) {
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
        free(block);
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
    free(this);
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
