// Appends, batch reads, removals and compaction at once, with a small index
// kept the way the engine keeps it: every object the index holds must read
// back intact, and a restart must find exactly the index.

#include "kiv_disk_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv_disk_test_devices.h"

namespace tarn::kiv::disk::test {
namespace {

// One object the test has stored: where it lives now, and the seed and length that rebuild its
// expected bytes with Pattern.
struct Entry {
    DiskAddr addr;
    uint64_t seed = 0;
    size_t length = 0;
};

// Stands in for the engine's index: a key-to-entry map under a single mutex, shared by the
// writers, the remover, the compactor callback, the readers and the final check.
class Index {
public:
    void Put(const std::string& key, const Entry& entry)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mEntries[key] = entry;
    }
    // Takes an entry out and removes it from the store under the index lock,
    // as the engine does, so a relocation cannot slip in between.
    bool RemoveOne(DiskStore& store, size_t pick)
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mEntries.empty()) {
            return false;
        }
        // The pick wraps over the current size: with 5 entries, pick 14 removes the fifth one in
        // key order.
        auto it = std::next(mEntries.begin(), static_cast<long>(pick % mEntries.size()));
        // The store removal and the map erase happen under one lock hold, so Relocate cannot
        // repoint this entry in between.
        EXPECT_EQ(store.Remove(it->second.addr), kDiskOk) << it->first;
        mEntries.erase(it);
        return true;
    }
    // Compaction's callback: it repoints the key only if the index still has it at from; a removed
    // or already moved key gives false, so the index keeps its own address.
    bool Relocate(const RecordMeta& meta, const DiskAddr& from, const DiskAddr& to)
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto it = mEntries.find(meta.key);
        if (it == mEntries.end() || !(it->second.addr == from)) {
            return false;
        }
        it->second.addr = to;
        return true;
    }
    // Copies up to max entries, starting at start modulo the size and stopping at the end of the
    // map without wrapping: with 10 entries and start 7, only 3 come back.
    std::vector<std::pair<std::string, Entry>> Snapshot(size_t max, size_t start)
    {
        std::lock_guard<std::mutex> guard(mLock);
        std::vector<std::pair<std::string, Entry>> out;
        if (mEntries.empty()) {
            return out;
        }
        auto it = std::next(mEntries.begin(), static_cast<long>(start % mEntries.size()));
        for (; it != mEntries.end() && out.size() < max; ++it) {
            out.push_back(*it);
        }
        return out;
    }
    // True only while the index still names addr for key; readers use it to excuse a failed read.
    bool Holds(const std::string& key, const DiskAddr& addr)
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto it = mEntries.find(key);
        return it != mEntries.end() && it->second.addr == addr;
    }
    std::map<std::string, Entry> All()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mEntries;
    }

private:
    std::mutex mLock;
    std::map<std::string, Entry> mEntries;
};

// Length of the object of a seed: one block and a byte up to about ten blocks.
size_t LengthOf(uint64_t seed)
{
    // Lengths run from 1 to 40000 bytes; for example seed 1000 gives 7919000 % 40000 = 39000, so
    // 39001 bytes.
    return 1 + (seed * 7919) % 40000;
}

// Writes count objects, five per AppendBatch, with seeds starting at 90000, so no seed is shared
// with the single-append writers (w * 1000 + i).
void WriteInBatches(DiskStore& store, Index& index, int count)
{
    for (int first = 0; first < count; first += 5) {
        // Holds the bytes until AppendBatch returns, because each item keeps only a pointer into
        // them.
        std::vector<std::vector<unsigned char>> data;
        std::vector<AppendItem> items(5);
        for (int i = 0; i < 5; ++i) {
            const uint64_t seed = 90000 + first + i;
            data.push_back(Pattern(seed, LengthOf(seed)));
            items[i].meta.key = "batch-" + std::to_string(seed);
            items[i].data = data.back().data();
            items[i].length = data.back().size();
        }
        store.AppendBatch(items);
        for (int i = 0; i < 5; ++i) {
            // Only appended items enter the index; a full store is the one failure accepted, and
            // that object is simply never tracked.
            if (items[i].result == kDiskOk) {
                index.Put(items[i].meta.key, Entry{items[i].addr, 90000ull + first + i, items[i].length});
            } else {
                EXPECT_EQ(items[i].result, kDiskNoSpace);
            }
        }
    }
}

class DiskStoreThreadedTest : public testing::TestWithParam<IoEngine> {};

TEST_P(DiskStoreThreadedTest, ConcurrentAppendsBatchReadsRemovesAndCompaction)
{
    TestDevices devices(Medium::File);
    std::string error;
    // Two 12 MiB devices under 1 MiB segments give compaction many segments to work over.
    ASSERT_FALSE(devices.Add(12ull << 20, error).empty()) << error;
    ASSERT_FALSE(devices.Add(12ull << 20, error).empty()) << error;
    DiskStoreOptions options;
    options.devicePaths = devices.Paths();
    options.segmentSize = 1ull << 20;
    options.engine = GetParam();
    options.readThreads = 4;
    options.readWindow = 16;
    int rc = kDiskOk;
    auto store = DiskStore::Open(options, rc);
    ASSERT_NE(store, nullptr) << DiskResultText(rc);

    Index index;
    std::atomic<bool> writing{true};
    constexpr int kWriters = 3;
    constexpr int kPerWriter = 60;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // Writer 0 uses batches; writers 1 and 2 append one object at a time under keys like
        // "w1-7".
        threads.emplace_back([&, w] {
            if (w == 0) {
                WriteInBatches(*store, index, kPerWriter);
                return;
            }
            for (int i = 0; i < kPerWriter; ++i) {
                const uint64_t seed = static_cast<uint64_t>(w) * 1000 + i;
                const size_t length = LengthOf(seed);
                const auto data = Pattern(seed, length);
                RecordMeta meta;
                meta.key = "w" + std::to_string(w) + "-" + std::to_string(i);
                Entry entry{DiskAddr{}, seed, length};
                int result = store->Append(meta, data.data(), length, entry.addr);
                if (result == kDiskNoSpace) {
                    continue;  // full for a moment: compaction catches up
                }
                // A failed ASSERT here returns only from this thread's lambda.
                ASSERT_EQ(result, kDiskOk);
                index.Put(meta.key, entry);
            }
        });
    }
    threads.emplace_back([&] {
        // Stepping pick by 7 spreads removals over the map instead of always taking its first key.
        for (size_t pick = 0; writing.load(); pick += 7) {
            index.RemoveOne(*store, pick);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (writing.load()) {
            uint64_t reclaimed = 0;
            // Each pass relocates through Index::Relocate, so every move the store makes is
            // checked against the index's current address.
            ASSERT_EQ(store->Compact([&](const RecordMeta& meta, const DiskAddr& from,
                                         const DiskAddr& to) { return index.Relocate(meta, from, to); },
                                     4, 0.6, reclaimed),
                      kDiskOk);
            std::this_thread::yield();
        }
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            // The two readers start at 0 and 1 and advance by 5, so their snapshots cover
            // different stretches of the map.
            for (size_t start = static_cast<size_t>(r); writing.load(); start += 5) {
                const auto entries = index.Snapshot(24, start);
                std::vector<ReadRequest> batch(entries.size());
                std::vector<std::vector<unsigned char>> buffers(entries.size());
                for (size_t i = 0; i < entries.size(); ++i) {
                    buffers[i].resize(entries[i].second.length);
                    batch[i].addr = entries[i].second.addr;
                    batch[i].length = entries[i].second.length;
                    batch[i].buffer = buffers[i].data();
                }
                // The batch call itself must succeed; failures of single requests are judged one
                // by one below.
                ASSERT_EQ(store->ReadBatch(batch), kDiskOk);
                for (size_t i = 0; i < entries.size(); ++i) {
                    const auto& [key, entry] = entries[i];
                    if (batch[i].result != kDiskOk) {
                        // Only a record removed or moved since the snapshot may fail.
                        EXPECT_FALSE(index.Holds(key, entry.addr)) << key << " " << batch[i].result;
                        continue;
                    }
                    // A read that succeeds must give the exact bytes, even if the record was moved
                    // or removed after the snapshot.
                    EXPECT_EQ(buffers[i], Pattern(entry.seed, entry.length)) << key;
                }
            }
        });
    }
    // Threads 0 to 2 are the writers; they are joined before writing goes false, so the remover,
    // compactor and readers keep running through every write.
    for (int w = 0; w < kWriters; ++w) {
        threads[w].join();
    }
    writing.store(false);
    for (size_t t = kWriters; t < threads.size(); ++t) {
        threads[t].join();
    }

    // With every thread joined, the index is final; closing and reopening the store must recover
    // exactly these keys.
    const auto expected = index.All();
    store.reset();
    store = DiskStore::Open(options, rc);
    ASSERT_NE(store, nullptr);
    std::map<std::string, DiskAddr> found;
    store->Recover([&](const RecordMeta& meta, const DiskAddr& addr) { found[meta.key] = addr; });
    // Equal sizes together with each expected key found mean recovery reports no extra key.
    ASSERT_EQ(found.size(), expected.size());
    for (const auto& [key, entry] : expected) {
        ASSERT_EQ(found.count(key), 1u) << key;
        std::vector<unsigned char> got(entry.length);
        uint64_t readLength = 0;
        // Reads go to the recovered address, not the one in the index, so this checks what
        // recovery reported.
        ASSERT_EQ(store->Read(found[key], 0, got.size(), got.data(), readLength), kDiskOk) << key;
        EXPECT_EQ(got, Pattern(entry.seed, entry.length)) << key;
    }
}

// Runs the whole test once for each I/O engine, named "Sync" and "IoUring".
INSTANTIATE_TEST_SUITE_P(Engines, DiskStoreThreadedTest, testing::Values(IoEngine::Sync, IoEngine::IoUring),
                         [](const testing::TestParamInfo<IoEngine>& info) {
                             return std::string(info.param == IoEngine::Sync ? "Sync" : "IoUring");
                         });

}  // namespace
}  // namespace tarn::kiv::disk::test
