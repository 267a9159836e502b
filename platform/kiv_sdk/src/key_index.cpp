/*
 * Builds index entries and an open-addressing table of entry pointers. Each entry is one malloc
 * block with its key bytes right after the header. The table is a power-of-two slot array probed
 * linearly from HashKey & mask. Callers pass a hash to Find, Insert and Erase, and it must equal
 * HashKey of the entry's partition and key, because Grow and Erase recompute it that way. Erase
 * keeps probe runs free of gaps, so Find can stop at the first empty slot.
 */
#include "key_index.h"

#include <cstdlib>
#include <functional>

namespace tarn::kiv::engine {
namespace {

constexpr size_t kInitialCapacity = 16;

// The table grows past 13/16 full: lean, while probe runs stay short.
bool Crowded(size_t size, size_t capacity)
{
    // With capacity 16, size 12 gives 13*16 = 208, not above 208, so no growth. Size 13 gives 224
    // > 208, so the table doubles before holding a 14th entry.
    return (size + 1) * 16 > capacity * 13;
}

}  // namespace

IndexEntry* IndexEntry::Create(uint16_t partition, std::string_view key)
{
    // The key is stored after the header without a terminator; Key() rebuilds it from keyLength.
    auto* entry = static_cast<IndexEntry*>(std::malloc(sizeof(IndexEntry) + key.size()));
    if (entry == nullptr) {
        return nullptr;
    }
    // A new entry reads as a disk entry whose address bytes are all zero until SetDisk or SetMem
    // fills them.
    std::memset(entry->place, 0, sizeof(entry->place));
    entry->putTime = 0;
    entry->partition = partition;
    entry->state = EntryState::kDisk;
    entry->keyLength = static_cast<uint8_t>(key.size());
    std::memcpy(entry->key, key.data(), key.size());
    return entry;
}

void IndexEntry::Destroy(IndexEntry* entry)
{
    std::free(entry);
}

uint64_t HashKey(uint16_t partition, std::string_view key)
{
    const uint64_t h = std::hash<std::string_view>{}(key);
    // Mix the partition in and spread the bits (finaliser of a 64-bit mixer).
    uint64_t x = h ^ (static_cast<uint64_t>(partition) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

KeyIndex::~KeyIndex()
{
    std::free(mSlots);
}

IndexEntry* KeyIndex::Find(uint16_t partition, std::string_view key, uint64_t hash) const
{
    if (mCapacity == 0) {
        return nullptr;
    }
    const size_t mask = mCapacity - 1;
    // The loop always ends: Crowded keeps at least one slot empty, so every probe run reaches a
    // null.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        IndexEntry* entry = mSlots[i];
        if (entry == nullptr) {
            return nullptr;
        }
        if (entry->partition == partition && entry->Key() == key) {
            return entry;
        }
    }
}

bool KeyIndex::Grow()
{
    // 16 slots at first, then doubling, so capacity stays a power of two and & mask replaces
    // modulo.
    const size_t capacity = mCapacity == 0 ? kInitialCapacity : mCapacity * 2;
    auto** slots = static_cast<IndexEntry**>(std::calloc(capacity, sizeof(IndexEntry*)));
    if (slots == nullptr) {
        return false;
    }
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < mCapacity; ++i) {
        IndexEntry* entry = mSlots[i];
        if (entry == nullptr) {
            continue;
        }
        // Rehashes from the entry itself, since the callers' hashes are not stored.
        size_t slot = HashKey(entry->partition, entry->Key()) & mask;
        while (slots[slot] != nullptr) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = entry;
    }
    std::free(mSlots);
    mSlots = slots;
    mCapacity = capacity;
    return true;
}

bool KeyIndex::Insert(IndexEntry* entry, uint64_t hash)
{
    // Grows before probing, so mCapacity is nonzero here and the new entry cannot fill the last
    // free slot.
    if ((mCapacity == 0 || Crowded(mSize, mCapacity)) && !Grow()) {
        return false;
    }
    const size_t mask = mCapacity - 1;
    size_t slot = hash & mask;
    while (mSlots[slot] != nullptr) {
        slot = (slot + 1) & mask;
    }
    mSlots[slot] = entry;
    ++mSize;
    return true;
}

void KeyIndex::Erase(IndexEntry* entry, uint64_t hash)
{
    if (mCapacity == 0) {
        return;
    }
    const size_t mask = mCapacity - 1;
    size_t hole = hash & mask;
    // The entry is matched by pointer, not by key. If it is absent, Erase returns without touching
    // size or the removal count.
    while (mSlots[hole] != entry) {
        if (mSlots[hole] == nullptr) {
            return;
        }
        hole = (hole + 1) & mask;
    }
    mSlots[hole] = nullptr;
    --mSize;
    ++mRemovals;
    // Backward shift: move later entries of the run into the hole when their
    // home slot does not lie between the hole and their current slot.
    for (size_t next = (hole + 1) & mask; mSlots[next] != nullptr; next = (next + 1) & mask) {
        IndexEntry* moving = mSlots[next];
        const size_t home = HashKey(moving->partition, moving->Key()) & mask;
        // Example with 16 slots: hole 14, next 1 (wrapped). A home of 15 lies between them, so
        // that entry stays. A home of 13 does not, so it moves into 14.
        const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!homeBetween) {
            mSlots[hole] = moving;
            mSlots[next] = nullptr;
            hole = next;
        }
    }
}

}  // namespace tarn::kiv::engine
