#ifndef KIV_MEM_OBJECT_H
#define KIV_MEM_OBJECT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kiv_disk_store.h"

namespace tarn::kiv::engine {

// Bytes held by memory objects of one kind (write or read cache). Objects
// give their bytes back when their last reference goes, possibly after the
// engine stopped, so the account is shared with them.
class MemoryAccount {
public:
    uint64_t Used() const { return mUsed.load(std::memory_order_relaxed); }

    // Adds bytes when the total stays within capacity.
    bool TryReserve(uint64_t bytes, uint64_t capacity);
    void Add(uint64_t bytes) { mUsed.fetch_add(bytes, std::memory_order_relaxed); }
    void Release(uint64_t bytes);

    // Waits until Release was called or the deadline passed.
    void WaitForRelease(std::chrono::steady_clock::time_point deadline);

private:
    std::atomic<uint64_t> mUsed{0};
    std::atomic<uint32_t> mWaiters{0};
    std::mutex mLock;
    std::condition_variable mReleased;
};

// One object held in memory: the data, and what the evictor needs to find
// the object's index entry again. Reference counted: the index holds one
// reference, and each pin (a read in progress, data handed out by a batch
// get, the evictor's write) one more.
class MemObject {
public:
    // Null when memory is exhausted. data may be null (contents filled in
    // later). The caller has charged size bytes to account; the object gives
    // them back when it goes.
    static MemObject* Create(uint32_t tenant, uint16_t partition, std::string_view key, const void* data, uint64_t size,
                             std::shared_ptr<MemoryAccount> account);

    void Pin() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    void Unpin();

    uint8_t* Data() { return mData; }
    uint64_t Size() const { return mSize; }
    uint32_t Tenant() const { return mTenant; }
    uint16_t Partition() const { return mPartition; }
    const std::string& Key() const { return mKey; }

    // Second-chance bit of the approximate LRU: set by reads, cleared by the
    // evictor's sweep.
    void Touch() { mReferenced.store(true, std::memory_order_relaxed); }
    bool TakeReferenced() { return mReferenced.exchange(false, std::memory_order_relaxed); }

    // A put's copy whose bytes the under-file-system does not have yet: the
    // write cache's water level does not drop it, so that the write-back
    // writes from memory instead of reading the disk that the puts use.
    void AwaitWriteBack() { mAwaitingWriteBack.store(true, std::memory_order_relaxed); }
    void WrittenBack() { mAwaitingWriteBack.store(false, std::memory_order_relaxed); }
    bool AwaitsWriteBack() const { return mAwaitingWriteBack.load(std::memory_order_relaxed); }

    // For a read-cache copy: the record on disk that it copies.
    disk::DiskAddr diskAddr;
    uint64_t stamp = 0;  // of the change it holds (version_stamp.h)

    // LRU list links, guarded by the list's lock.
    MemObject* prev = nullptr;
    MemObject* next = nullptr;
    bool inList = false;

private:
    MemObject() = default;
    ~MemObject() = default;

    std::atomic<uint32_t> mRefs{1};
    std::atomic<bool> mReferenced{false};
    std::atomic<bool> mAwaitingWriteBack{false};
    uint32_t mTenant = 0;
    uint16_t mPartition = 0;
    uint64_t mSize = 0;
    uint8_t* mData = nullptr;
    std::string mKey;
    std::shared_ptr<MemoryAccount> mAccount;
};

// Intrusive doubly linked list of memory objects, oldest first.
class LruList {
public:
    void PushBack(MemObject* object);
    void Unlink(MemObject* object);
    MemObject* Front() const { return mHead; }
    bool Empty() const { return mHead == nullptr; }

private:
    MemObject* mHead = nullptr;
    MemObject* mTail = nullptr;
};

}  // namespace tarn::kiv::engine

#endif
