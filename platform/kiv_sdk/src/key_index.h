#ifndef KIV_KEY_INDEX_H
#define KIV_KEY_INDEX_H

#include <cstdint>
#include <cstring>
#include <string_view>

#include "kiv_disk_store.h"
#include "mem_object.h"

namespace tarn::kiv::engine {

enum class EntryState : uint8_t {
    kMemWrite,  // in the write cache; on disk too when the object's diskAddr is valid
    kMemRead,   // in the read cache, copying a record on disk
    kDisk,      // only on disk
};

// One object of a cache: where it is and when it was put. Allocated with its
// key behind it, so an object on disk costs this header, the key and one
// table slot.
struct IndexEntry {
    static IndexEntry* Create(uint16_t partition, std::string_view key);
    static void Destroy(IndexEntry* entry);

    std::string_view Key() const { return {key, keyLength}; }

    MemObject* Mem() const
    {
        MemObject* object;
        std::memcpy(&object, place, sizeof(object));
        return object;
    }
    void SetMem(MemObject* object, EntryState memState)
    {
        std::memcpy(place, &object, sizeof(object));
        state = memState;
    }
    disk::DiskAddr Disk() const
    {
        disk::DiskAddr addr;
        std::memcpy(&addr, place, sizeof(addr));
        return addr;
    }
    void SetDisk(const disk::DiskAddr& addr)
    {
        std::memcpy(place, &addr, sizeof(addr));
        state = EntryState::kDisk;
    }
    bool InMemory() const { return state != EntryState::kDisk; }
    uint64_t Size() const { return InMemory() ? Mem()->Size() : Disk().length; }

    alignas(8) unsigned char place[sizeof(disk::DiskAddr)];  // a MemObject* or a DiskAddr
    uint32_t putTime;                                        // seconds since the epoch
    uint16_t partition;
    EntryState state;
    uint8_t keyLength;
    char key[];
};
static_assert(sizeof(IndexEntry) == 24);

// Hash of a key within its partition.
uint64_t HashKey(uint16_t partition, std::string_view key);

// Open-addressing table of entries (linear probing, deletion by backward
// shift). Not locked: the owner locks.
class KeyIndex {
public:
    KeyIndex() = default;
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    IndexEntry* Find(uint16_t partition, std::string_view key, uint64_t hash) const;
    // Adds an entry whose key is not in the table; false when memory is exhausted.
    bool Insert(IndexEntry* entry, uint64_t hash);
    // Removes entry from the table (it is not destroyed).
    void Erase(IndexEntry* entry, uint64_t hash);

    size_t Size() const { return mSize; }
    // Entries removed so far (Erase and Drain). A reader that found a key
    // absent and copies it in from elsewhere later compares this count: when
    // it moved, the key may have been put and removed meanwhile, and the copy
    // may be older than what the removal left.
    uint64_t Removals() const { return mRemovals; }
    // Counts the removal of a key that this table does not hold (deleted
    // only where the reader copies from).
    void CountRemoval() { ++mRemovals; }
    size_t SlotBytes() const { return mCapacity * sizeof(IndexEntry*); }

    template <typename Fn>
    void ForEach(Fn&& fn) const
    {
        for (size_t i = 0; i < mCapacity; ++i) {
            if (mSlots[i] != nullptr) {
                fn(mSlots[i]);
            }
        }
    }

    // Hands every entry to fn and empties the table.
    template <typename Fn>
    void Drain(Fn&& fn)
    {
        for (size_t i = 0; i < mCapacity; ++i) {
            if (mSlots[i] != nullptr) {
                IndexEntry* entry = mSlots[i];
                mSlots[i] = nullptr;
                fn(entry);
            }
        }
        mRemovals += mSize;
        mSize = 0;
    }

private:
    bool Grow();

    IndexEntry** mSlots = nullptr;
    size_t mCapacity = 0;  // a power of two, or 0
    size_t mSize = 0;
    uint64_t mRemovals = 0;
};

}  // namespace tarn::kiv::engine

#endif
