// 7. The same workloads on RocksDB, in the same directory and run: batch get
// of hot and of cold keys, a put stream and the restart with a million
// objects. Each row prints ours, the peer's and ours/peer (times: peer/ours),
// so that above 1 means ours is better. The cold rows run ours with both I/O
// engines and take the better, as the disk section does: the default engine,
// sync, reads 4 KiB objects at a third of io_uring's speed on the virtual
// disks we develop on.
//
// Durability of the put stream, the same on both sides: an acknowledged put
// survives a crash of the process, not a power loss. Ours: the record is
// written with direct I/O before the put returns (no device flush). RocksDB:
// the write-ahead log is written before the put returns, without sync.
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::bench {
namespace {

constexpr uint32_t kBatch = 64;
constexpr double kSeconds = 1.0;
constexpr uint32_t kWriters = 8;

// Runs fn(writer, index) for index 0 to count - 1 split over kWriters
// threads; the seconds it took.
double OverWriters(uint64_t count, const std::function<bool(uint32_t, uint64_t)>& fn, bool& ok)
{
    std::atomic<bool> good{true};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (uint64_t i = w; i < count && good.load(std::memory_order_relaxed); i += kWriters) {
                good = fn(w, i) && good.load();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ok = good.load();
    return SecondsSince(start);
}

std::string Key(const std::string& prefix, uint64_t i)
{
    return prefix + std::to_string(i);
}

// The keys BatchObjects::Put(prefix, ...) writes.
std::vector<std::string> Keys(const std::string& prefix, uint32_t count)
{
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < count; ++i) {
        keys.push_back(Key(prefix, i));
    }
    return keys;
}

class Peer {
public:
    // A fresh store in path: block cache of cacheBytes, direct reads when asked.
    Peer(const std::string& path, uint64_t cacheBytes, bool directReads) : mPath(path)
    {
        std::filesystem::remove_all(mPath);
        mOptions.create_if_missing = true;
        mOptions.compression = rocksdb::kNoCompression;
        mOptions.use_direct_reads = directReads;
        mOptions.write_buffer_size = 256ull << 20;
        rocksdb::BlockBasedTableOptions table;
        table.block_cache = rocksdb::NewLRUCache(cacheBytes);
        mOptions.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
        Open();
    }
    ~Peer()
    {
        mDb.reset();
        std::filesystem::remove_all(mPath);
    }

    bool Open()
    {
        rocksdb::DB* db = nullptr;
        const rocksdb::Status status = rocksdb::DB::Open(mOptions, mPath, &db);
        mDb.reset(db);
        if (!status.ok()) {
            BenchFailed("  RocksDB open failed: %s\n", status.ToString().c_str());
        }
        return status.ok();
    }
    void Close() { mDb.reset(); }
    rocksdb::DB* Db() const { return mDb.get(); }
    bool Valid() const { return mDb != nullptr; }

    bool Put(const std::string& key, const std::string& value)
    {
        return mDb->Put(rocksdb::WriteOptions(), key, value).ok();
    }

    // Data files on disk, memtable empty, block cache cold.
    bool FlushAndReopen()
    {
        if (!mDb->Flush(rocksdb::FlushOptions()).ok()) {
            return false;
        }
        Close();
        return Open();
    }

    bool MultiGet(const std::vector<std::string>& keys, uint32_t first, uint64_t size)
    {
        std::vector<rocksdb::Slice> slices;
        for (uint32_t i = 0; i < kBatch; ++i) {
            slices.emplace_back(keys[first + i]);
        }
        std::vector<rocksdb::PinnableSlice> values(kBatch);
        std::vector<rocksdb::Status> statuses(kBatch);
        mDb->MultiGet(rocksdb::ReadOptions(), mDb->DefaultColumnFamily(), kBatch, slices.data(), values.data(),
                      statuses.data());
        for (uint32_t i = 0; i < kBatch; ++i) {
            if (!statuses[i].ok() || values[i].size() != size) {
                return false;
            }
        }
        return true;
    }

private:
    std::string mPath;
    rocksdb::Options mOptions;
    std::unique_ptr<rocksdb::DB> mDb;
};

void Row(const char* name, const char* what, double ours, double peer, bool higherIsBetter, const char* unit)
{
    const double ratio = ours > 0 && peer > 0 ? (higherIsBetter ? ours / peer : peer / ours) : 0;
    std::printf("  %-34s ours %12.1f %-6s | RocksDB %12.1f %-6s | ratio %6.2f [load %s]\n", what, ours, unit, peer,
                unit, ratio, LoadAverage().c_str());
    Figures().peer[name] = ratio;
}

// Our batch reads of 64 keys into the caller's buffers.
double OurBatchGets(BatchObjects& objects, uint32_t count, uint64_t size)
{
    std::vector<void*> buffers(kBatch);
    for (auto& buffer : buffers) {
        if (posix_memalign(&buffer, 4096, size) != 0) {
            return 0;
        }
    }
    const double rate = KeysPerSecond(count, kBatch, kSeconds,
                                      [&](uint32_t first) { return objects.Read(first, kBatch, buffers.data()); });
    for (void* buffer : buffers) {
        free(buffer);
    }
    return rate;
}

void HotRow(const std::string& dir, uint64_t size)
{
    constexpr uint32_t kCount = 1024;
    BatchObjects objects;
    double ours = 0;
    if (StartEngine("", 0, 1ull << 30, 100) && objects.Put("hot_", size, kCount)) {
        ours = OurBatchGets(objects, kCount, size);
    }
    StopEngine();
    Peer peer(dir + "/kiv_bench_rocksdb", 1ull << 30, false);
    double theirs = 0;
    const std::string value(size, 'h');
    const std::vector<std::string> keys = Keys("hot_", kCount);
    bool ok = peer.Valid();
    for (uint32_t i = 0; ok && i < keys.size(); ++i) {
        ok = peer.Put(keys[i], value);
    }
    if (ok) {
        theirs = KeysPerSecond(kCount, kBatch, kSeconds,
                               [&](uint32_t first) { return peer.MultiGet(keys, first, size); });
    }
    const std::string what = "batch get, 64 hot keys, " + std::to_string(size >> 10) + " KiB";
    Row(size == (4u << 10) ? "hot_batch_get_4k" : "hot_batch_get_64k", what.c_str(), ours, theirs, true, "keys/s");
}

void ColdRow(const std::string& dir, uint64_t size)
{
    // Four times the peer's 8 MiB block cache.
    const auto count = static_cast<uint32_t>((32ull << 20) / size);
    // Ours with each I/O engine; the row takes the better, as section 2 does.
    std::map<std::string, double> engines;
    ForEachIoEngine([&](const char* ioEngine) {
        BatchObjects objects;
        if (StartEngine(dir, 1ull << 30, 64ull << 20, 0) && objects.Put("cold_", size, count)) {
            WaitUntilOnDisk();
            engines[ioEngine] = OurBatchGets(objects, count, size);
        }
        StopEngine();
    });
    const double ours = std::max(engines["sync"], engines["io_uring"]);
    std::printf("  (cold batch get, %llu KiB, ours with io engine sync %.1f keys/s, io_uring %.1f keys/s)\n",
                static_cast<unsigned long long>(size >> 10), engines["sync"], engines["io_uring"]);
    Peer peer(dir + "/kiv_bench_rocksdb", 8ull << 20, true);
    double theirs = 0;
    const std::string value(size, 'c');
    const std::vector<std::string> keys = Keys("cold_", count);
    bool ok = peer.Valid();
    for (uint32_t i = 0; ok && i < keys.size(); ++i) {
        ok = peer.Put(keys[i], value);
    }
    if (ok && peer.FlushAndReopen()) {
        theirs = KeysPerSecond(count, kBatch, kSeconds,
                               [&](uint32_t first) { return peer.MultiGet(keys, first, size); });
    }
    const std::string what = "batch get, 64 cold keys, " + std::to_string(size >> 10) + " KiB";
    Row(size == (4u << 10) ? "cold_batch_get_4k" : "cold_batch_get_64k", what.c_str(), ours, theirs, true, "keys/s");
}

void PutRow(const std::string& dir, uint64_t size)
{
    const uint64_t count = (size >= (64u << 10) ? 256ull << 20 : 64ull << 20) / size;
    bool ok = StartEngine(dir, 1ull << 30, 64ull << 20, 90);
    const std::string value(size, 'p');
    double seconds =
        ok ? OverWriters(
                 count,
                 [&](uint32_t, uint64_t i) {
                     return PutRetrying(Key("put_", i), value.data(), size, ObjLocation{{i % 2, 0}}) == KIV_OK;
                 },
                 ok)
           : 0;
    StopEngine();
    const double ours = ok ? count * size / seconds / 1e6 : 0;
    Peer peer(dir + "/kiv_bench_rocksdb", 8ull << 20, false);
    ok = peer.Valid();
    seconds = ok ? OverWriters(
                       count, [&](uint32_t, uint64_t i) { return peer.Put(Key("put_", i), value); }, ok)
                 : 0;
    const double theirs = ok ? count * size / seconds / 1e6 : 0;
    const std::string what = "put stream, 8 writers, " + std::to_string(size >> 10) + " KiB";
    Row(size == (4u << 10) ? "put_stream_4k" : "put_stream_64k", what.c_str(), ours, theirs, true, "MB/s");
}

void RestartRow(const std::string& dir)
{
    constexpr uint64_t kCount = 1000000;
    constexpr uint64_t kSize = 100;
    if (RestartOneMillionSeconds() == 0) {
        MeasureRestart(dir, kCount, kSize);
    }
    Peer peer(dir + "/kiv_bench_rocksdb", 8ull << 20, false);
    bool ok = peer.Valid();
    const std::string value(kSize, 'r');
    OverWriters(
        kCount, [&](uint32_t, uint64_t i) { return peer.Put(Key("restart", i), value); }, ok);
    double theirs = 0;
    if (ok) {
        // A clean stop, as ours (which writes its index checkpoint): the
        // memtable goes to a data file, so the open replays no log.
        ok = peer.Db()->Flush(rocksdb::FlushOptions()).ok();
        peer.Close();
        const auto start = std::chrono::steady_clock::now();
        ok = ok && peer.Open();
        theirs = ok ? SecondsSince(start) : 0;
    }
    Row("restart_1m", "restart, a million 100-byte objects", RestartOneMillionSeconds(), theirs, false, "s");
}

}  // namespace

void RunPeer(const std::string& dir)
{
    std::printf("7. RocksDB as the peer, same directory (%s), one run; put stream durability on both sides: an "
                "acknowledged put survives a crash of the process (ours: direct write of the record; RocksDB: "
                "write-ahead log written, not synced) [load %s]\n",
                dir.c_str(), LoadAverage().c_str());
    for (uint64_t size : {4ull << 10, 64ull << 10}) {
        HotRow(dir, size);
        ColdRow(dir, size);
        PutRow(dir, size);
    }
    RestartRow(dir);
}

}  // namespace tarn::kiv::bench
