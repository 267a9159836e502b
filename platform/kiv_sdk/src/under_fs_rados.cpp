// The under-file-system on Ceph RADOS, through librados' C interface.
#include <rados/librados.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kiv_client_log.h"
#include "kiv_sdk_api.h"
#include "under_fs.h"
#include "version_stamp.h"
#include "zentra.h"

namespace tarn::kiv::engine {
namespace {

constexpr const char* kCatalogueObject = "kiv.caches";
// A read asks for this much together with the size, so that most objects
// come back in one round trip.
constexpr size_t kFirstReadBytes = 64u << 10;

// The trace records every RADOS operation under these names.
enum RadosOp { kRadosWrite, kRadosRemove, kRadosRead, kRadosStat, kRadosList };

zentra::TraceOpId TraceIdOf(RadosOp op)
{
    static const std::array<zentra::TraceOpId, 5> ids{
        zentra::ZentraRegisterOp("RadosWrite"), zentra::ZentraRegisterOp("RadosRemove"),
        zentra::ZentraRegisterOp("RadosRead"), zentra::ZentraRegisterOp("RadosStat"),
        zentra::ZentraRegisterOp("RadosList")};
    return ids[op];
}

int FromRadosResult(int result)
{
    if (result >= 0) {
        return KIV_OK;
    }
    return result == -ENOENT ? KIV_ERR_NOT_FOUND : KIV_ERR_IO;
}

// Every copy the cache writes carries its stamp and whether it is a
// tombstone; copies written by others carry neither and count as live
// versions older than any stamp.
constexpr const char* kStampAttr = "kiv.stamp";
// Epoch and stamp of a copy written in a cluster, as one text that compares
// as the pair does (see under_fs.h).
constexpr const char* kOrderAttr = "kiv.order";
constexpr const char* kStateAttr = "kiv.state";
constexpr std::string_view kLive = "live";
constexpr std::string_view kRemoved = "removed";

// Lets a read op go on only for a live copy: a tombstone fails it with
// ECANCELED.
void RequireLive(rados_read_op_t op)
{
    rados_read_op_cmpxattr(op, kStateAttr, LIBRADOS_CMPXATTR_OP_NE, kRemoved.data(), kRemoved.size());
}

// The stamp among a copy's attributes, or its modification time.
uint64_t StampOf(rados_xattrs_iter_t attrs, time_t mtime)
{
    uint64_t stamp = 0;
    const char* name = nullptr;
    const char* value = nullptr;
    size_t length = 0;
    while (attrs != nullptr && rados_getxattrs_next(attrs, &name, &value, &length) == 0 && name != nullptr) {
        if (std::string_view(name) == kStampAttr) {
            stamp = ParseStampText(std::string_view(value, length));
        }
    }
    if (attrs != nullptr) {
        rados_getxattrs_end(attrs);
    }
    return stamp != 0 ? stamp : StampOfRecorded(static_cast<uint64_t>(std::max<time_t>(mtime, 0)));
}

// Every object name of the context's namespace. Listed whole before any is
// used: removing objects while listing may skip some.
int ListNames(rados_ioctx_t io, std::vector<std::string>& names)
{
    if (io == nullptr) {
        return KIV_ERR_IO;
    }
    rados_list_ctx_t list = nullptr;
    int result = rados_nobjects_list_open(io, &list);
    if (result < 0) {
        return FromRadosResult(result);
    }
    const char* entry = nullptr;
    while ((result = rados_nobjects_list_next(list, &entry, nullptr, nullptr)) == 0) {
        names.emplace_back(entry);
    }
    rados_nobjects_list_close(list);
    return result == -ENOENT ? KIV_OK : FromRadosResult(result);
}

// One versioned write or removal in flight. A copy is replaced only by a
// newer or equal stamp (the same change written again after a restart);
// an absent object is created exclusively, so that a writer that came
// first is compared against. Comparing needs the object and creating needs
// its absence, so a write guesses which it finds, as the last write that
// guessed wrong found: a stream of new objects, or of overwrites, then takes
// one round trip each.
struct AsyncOp {
    rados_ioctx_t io = nullptr;
    std::string name;
    RadosOp kind = kRadosWrite;
    const void* data = nullptr;  // writes
    uint64_t length = 0;
    std::string stamp;  // StampText
    std::string order;  // epoch and stamp; empty without an epoch
    time_t mtime = 0;
    bool create = false;                     // this attempt creates the object
    std::atomic<bool>* expectNew = nullptr;  // the guess for the next write
    int attempts = 0;
    UnderFs::Done done;
    bool traced = zentra::ZentraIsEnabled();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Creating and comparing may each lose to another writer in between; a
// few turns settle it.
constexpr int kMaxAttempts = 4;

void Finish(AsyncOp* op, int result)
{
    if (op->traced) {
        const auto elapsed = std::chrono::steady_clock::now() - op->start;
        zentra::ZentraRecord(TraceIdOf(op->kind), static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count()),
                             result != KIV_OK && result != UnderFs::kSuperseded);
    }
    UnderFs::Done done = std::move(op->done);
    delete op;
    done(result);
}

void FinishAsync(rados_completion_t completion, void* arg);

void SubmitAttempt(AsyncOp* op)
{
    ++op->attempts;
    rados_write_op_t write = rados_create_write_op();
    if (op->create) {
        rados_write_op_create(write, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    } else if (op->order.empty()) {
        rados_write_op_cmpxattr(write, kStampAttr, LIBRADOS_CMPXATTR_OP_GTE, op->stamp.data(), op->stamp.size());
    } else {
        rados_write_op_cmpxattr(write, kOrderAttr, LIBRADOS_CMPXATTR_OP_GTE, op->order.data(), op->order.size());
    }
    const std::string_view state = op->kind == kRadosWrite ? kLive : kRemoved;
    if (op->kind == kRadosWrite) {
        rados_write_op_write_full(write, static_cast<const char*>(op->data), op->length);
    } else {
        rados_write_op_truncate(write, 0);
    }
    rados_write_op_setxattr(write, kStampAttr, op->stamp.data(), op->stamp.size());
    rados_write_op_setxattr(write, kStateAttr, state.data(), state.size());
    if (!op->order.empty()) {
        rados_write_op_setxattr(write, kOrderAttr, op->order.data(), op->order.size());
    }
    rados_completion_t completion = nullptr;
    int result = rados_aio_create_completion2(op, FinishAsync, &completion);
    if (result == 0) {
        result = rados_aio_write_op_operate(write, op->io, completion, op->name.c_str(), &op->mtime, 0);
        if (result != 0) {
            rados_aio_release(completion);
        }
    }
    rados_release_write_op(write);
    if (result != 0) {
        Finish(op, FromRadosResult(result));
    }
}

void FinishAsync(rados_completion_t completion, void* arg)
{
    auto* op = static_cast<AsyncOp*>(arg);
    const int result = rados_aio_get_return_value(completion);
    rados_aio_release(completion);
    const bool retry = op->attempts < kMaxAttempts;
    if (result == -ENOENT && !op->create && op->kind == kRadosWrite && retry) {
        op->create = true;  // absent: created, unless another writer is first
        op->expectNew->store(true, std::memory_order_relaxed);
        SubmitAttempt(op);
    } else if (result == -EEXIST && op->create && retry) {
        op->create = false;  // there already: compare with its copy
        op->expectNew->store(false, std::memory_order_relaxed);
        SubmitAttempt(op);
    } else if (result == -ECANCELED) {
        Finish(op, UnderFs::kSuperseded);
    } else if (result == -ENOENT && op->kind == kRadosRemove) {
        Finish(op, KIV_OK);  // nothing to remove, nothing older to outdate
    } else {
        Finish(op, FromRadosResult(result));
    }
}

class RadosUnderFs final : public UnderFs {
public:
    explicit RadosUnderFs(const UnderFsOptions& options) : mOptions(options) {}
    ~RadosUnderFs() override;

    int Connect();

    void WriteAsync(const UnderFsKey& key, const void* data, uint64_t length, uint64_t stamp, Done done) override;
    void RemoveAsync(const UnderFsKey& key, uint64_t stamp, Done done) override;
    int Read(const UnderFsKey& key, std::string& data, uint64_t& stamp) override;
    int ReadWhole(const UnderFsKey& key, std::string& data, uint64_t& stamp);
    int Stat(const UnderFsKey& key, uint64_t& size, uint64_t& stamp) override;
    int List(uint32_t tenant, uint32_t affinity,
             const std::function<void(const UnderFsName& name, uint64_t size, uint64_t stamp)>& fn) override;
    int RemoveCache(uint32_t tenant, uint32_t affinity) override;
    int ReadCatalogue(std::string& text, uint64_t& version) override;
    int WriteCatalogue(const std::string& text, uint64_t version) override;

private:
    // The I/O context of the cache's namespace in its pool; a context is
    // bound to one namespace, so each cache has its own.
    rados_ioctx_t ContextOf(uint32_t tenant, uint32_t affinity);
    uint64_t PoolOf(uint32_t affinity) const;
    void Submit(const UnderFsKey& key, RadosOp kind, const void* data, uint64_t length, uint64_t stamp, Done done);

    const UnderFsOptions mOptions;
    rados_t mCluster = nullptr;
    bool mConnected = false;
    std::map<uint64_t, rados_ioctx_t> mPools;  // configured id -> default namespace
    std::mutex mContextsLock;
    std::map<std::pair<uint64_t, uint32_t>, rados_ioctx_t> mContexts;  // (pool id, tenant)
    std::atomic<bool> mExpectNew{true};  // whether the next write creates its object first
};

RadosUnderFs::~RadosUnderFs()
{
    if (mCluster == nullptr) {
        return;
    }
    // Completions still queued run their callbacks before the contexts go.
    for (auto& [pool, io] : mPools) {
        rados_aio_flush(io);
    }
    for (auto& [id, io] : mContexts) {
        rados_aio_flush(io);
        rados_ioctx_destroy(io);
    }
    for (auto& [pool, io] : mPools) {
        rados_ioctx_destroy(io);
    }
    rados_shutdown(mCluster);
}

int RadosUnderFs::Connect()
{
    const std::string where = "cluster " + mOptions.cephCluster + " as " + mOptions.cephUser + " with " +
                              mOptions.cephConfPath;
    if (mOptions.cephPools.empty()) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Ceph under-file-system has no pools configured");
        return KIV_ERR_INVALID_ARG;
    }
    int result = rados_create2(&mCluster, mOptions.cephCluster.c_str(), mOptions.cephUser.c_str(), 0);
    if (result < 0) {
        mCluster = nullptr;
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "Cannot create a Ceph client for " << where << ": " << std::strerror(-result));
        return KIV_ERR_INVALID_ARG;
    }
    result = rados_conf_read_file(mCluster, mOptions.cephConfPath.c_str());
    if (result < 0) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Cannot read the Ceph configuration for " << where << ": " << std::strerror(-result));
        return KIV_ERR_INVALID_ARG;
    }
    // Every wait is bounded by the I/O time-out: connecting, and each
    // operation while the cluster is unreachable.
    const std::string seconds = std::to_string(std::max<int64_t>(1, (mOptions.ioTimeout.count() + 999) / 1000));
    for (const char* option : {"client_mount_timeout", "rados_osd_op_timeout", "rados_mon_op_timeout"}) {
        rados_conf_set(mCluster, option, seconds.c_str());
    }
    result = rados_connect(mCluster);
    // No key for the user in the keyring (EPERM), or a key the monitors
    // refuse (EACCES): answered at once, and no retry can help.
    if (result == -EPERM || result == -EACCES) {
        char keyring[1024] = "";
        rados_conf_get(mCluster, "keyring", keyring, sizeof(keyring));
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Cannot log in to Ceph " << where << " (keyring " << keyring << "): " << std::strerror(-result));
        return KIV_ERR_INVALID_ARG;
    }
    if (result < 0) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Cannot connect to Ceph " << where << " within " << seconds << " s: " << std::strerror(-result));
        return KIV_ERR_IO;
    }
    mConnected = true;
    for (const auto& [id, name] : mOptions.cephPools) {
        rados_ioctx_t io = nullptr;
        result = rados_ioctx_create(mCluster, name.c_str(), &io);
        if (result < 0) {
            KIV_CLIENT_LOG(KIV_LOG_ERROR, "Cannot open Ceph pool " << name << " (id " << id << ") of " << where << ": "
                                                                   << std::strerror(-result));
            return result == -ENOENT ? KIV_ERR_INVALID_ARG : KIV_ERR_IO;
        }
        mPools.emplace(id, io);
    }
    KIV_CLIENT_LOG(KIV_LOG_INFO, "Connected to Ceph " << where << ", " << mPools.size() << " pools");
    return KIV_OK;
}

uint64_t RadosUnderFs::PoolOf(uint32_t affinity) const
{
    return mPools.count(affinity) != 0 ? affinity : mPools.begin()->first;
}

rados_ioctx_t RadosUnderFs::ContextOf(uint32_t tenant, uint32_t affinity)
{
    const uint64_t pool = PoolOf(affinity);
    std::lock_guard<std::mutex> guard(mContextsLock);
    auto found = mContexts.find({pool, tenant});
    if (found != mContexts.end()) {
        return found->second;
    }
    rados_ioctx_t io = nullptr;
    if (rados_ioctx_create(mCluster, mOptions.cephPools.at(pool).c_str(), &io) < 0) {
        return nullptr;
    }
    rados_ioctx_set_namespace(io, UnderFsNamespace(tenant).c_str());
    mContexts.emplace(std::make_pair(pool, tenant), io);
    return io;
}

void RadosUnderFs::Submit(const UnderFsKey& key, RadosOp kind, const void* data, uint64_t length, uint64_t stamp,
                          Done done)
{
    auto* op = new AsyncOp;
    op->io = ContextOf(key.tenant, key.affinity);
    op->name = UnderFsObjectName(key.partition, key.key);
    op->kind = kind;
    op->data = data;
    op->length = length;
    op->stamp = StampText(stamp);
    if (key.epoch != 0) {
        op->order = StampText(key.epoch) + op->stamp;
    }
    // The put time travels as the object's modification time too.
    op->mtime = static_cast<time_t>(SecondsOfStamp(stamp));
    op->done = std::move(done);
    op->expectNew = &mExpectNew;
    op->create = kind == kRadosWrite && mExpectNew.load(std::memory_order_relaxed);
    if (op->io == nullptr) {
        Finish(op, KIV_ERR_IO);
        return;
    }
    SubmitAttempt(op);
}

void RadosUnderFs::WriteAsync(const UnderFsKey& key, const void* data, uint64_t length, uint64_t stamp, Done done)
{
    Submit(key, kRadosWrite, data, length, stamp, std::move(done));
}

void RadosUnderFs::RemoveAsync(const UnderFsKey& key, uint64_t stamp, Done done)
{
    Submit(key, kRadosRemove, nullptr, 0, stamp, std::move(done));
}

int RadosUnderFs::Read(const UnderFsKey& key, std::string& data, uint64_t& stamp)
{
    zentra::ZentraScope trace(TraceIdOf(kRadosRead));
    const int result = ReadWhole(key, data, stamp);
    trace.Result(result == KIV_ERR_IO ? 1 : 0);
    return result;
}

int RadosUnderFs::ReadWhole(const UnderFsKey& key, std::string& data, uint64_t& stamp)
{
    rados_ioctx_t io = ContextOf(key.tenant, key.affinity);
    if (io == nullptr) {
        return KIV_ERR_IO;
    }
    const std::string name = UnderFsObjectName(key.partition, key.key);
    data.resize(kFirstReadBytes);
    uint64_t size = 0;
    time_t mtime = 0;
    size_t got = 0;
    int statResult = 0;
    int readResult = 0;
    int attrsResult = 0;
    rados_xattrs_iter_t attrs = nullptr;
    rados_read_op_t op = rados_create_read_op();
    RequireLive(op);
    rados_read_op_stat(op, &size, &mtime, &statResult);
    rados_read_op_getxattrs(op, &attrs, &attrsResult);
    rados_read_op_read(op, 0, data.size(), data.data(), &got, &readResult);
    const int result = rados_read_op_operate(op, io, name.c_str(), 0);
    rados_release_read_op(op);
    if (result < 0) {
        if (attrs != nullptr) {
            rados_getxattrs_end(attrs);
        }
        return result == -ECANCELED ? KIV_ERR_NOT_FOUND : FromRadosResult(result);
    }
    stamp = StampOf(attrsResult < 0 ? nullptr : attrs, mtime);
    if (statResult < 0 || readResult < 0) {
        return KIV_ERR_IO;
    }
    data.resize(size);
    while (got < size) {
        const int more = rados_read(io, name.c_str(), data.data() + got, size - got, got);
        if (more <= 0) {
            return more < 0 ? FromRadosResult(more) : KIV_ERR_IO;  // shrunk meanwhile
        }
        got += static_cast<size_t>(more);
    }
    return KIV_OK;
}

int RadosUnderFs::Stat(const UnderFsKey& key, uint64_t& size, uint64_t& stamp)
{
    rados_ioctx_t io = ContextOf(key.tenant, key.affinity);
    if (io == nullptr) {
        return KIV_ERR_IO;
    }
    const std::string name = UnderFsObjectName(key.partition, key.key);
    time_t mtime = 0;
    int statResult = 0;
    int attrsResult = 0;
    rados_xattrs_iter_t attrs = nullptr;
    zentra::ZentraScope trace(TraceIdOf(kRadosStat));
    rados_read_op_t op = rados_create_read_op();
    RequireLive(op);
    rados_read_op_stat(op, &size, &mtime, &statResult);
    rados_read_op_getxattrs(op, &attrs, &attrsResult);
    int result = rados_read_op_operate(op, io, name.c_str(), 0);
    rados_release_read_op(op);
    if (result >= 0 && statResult < 0) {
        result = statResult;
    }
    trace.Result(result < 0 && result != -ENOENT && result != -ECANCELED ? 1 : 0);
    if (result < 0) {
        if (attrs != nullptr) {
            rados_getxattrs_end(attrs);
        }
        return result == -ECANCELED ? KIV_ERR_NOT_FOUND : FromRadosResult(result);
    }
    stamp = StampOf(attrsResult < 0 ? nullptr : attrs, mtime);
    return KIV_OK;
}

int RadosUnderFs::List(uint32_t tenant, uint32_t affinity,
                       const std::function<void(const UnderFsName& name, uint64_t size, uint64_t stamp)>& fn)
{
    std::vector<std::string> names;
    zentra::ZentraScope trace(TraceIdOf(kRadosList));
    const int result = trace.Result(ListNames(ContextOf(tenant, affinity), names));
    if (result != KIV_OK) {
        return result;
    }
    for (const std::string& name : names) {
        std::optional<UnderFsName> parsed = ParseUnderFsObjectName(name);
        if (!parsed) {
            continue;  // not one of ours
        }
        uint64_t size = 0;
        uint64_t stamp = 0;
        const int statResult = Stat(UnderFsKey{tenant, affinity, parsed->partition, parsed->key}, size, stamp);
        if (statResult == KIV_OK) {
            fn(*parsed, size, stamp);
        } else if (statResult != KIV_ERR_NOT_FOUND) {
            return statResult;
        }
    }
    return KIV_OK;
}

int RadosUnderFs::RemoveCache(uint32_t tenant, uint32_t affinity)
{
    rados_ioctx_t io = ContextOf(tenant, affinity);
    std::vector<std::string> names;
    const int result = ListNames(io, names);
    if (result != KIV_OK) {
        return result;
    }
    for (const std::string& name : names) {
        const int removed = rados_remove(io, name.c_str());
        if (removed < 0 && removed != -ENOENT) {
            return FromRadosResult(removed);
        }
    }
    return KIV_OK;
}

int RadosUnderFs::ReadCatalogue(std::string& text, uint64_t& version)
{
    // Only catalogue operations use this context, one at a time (the
    // engine serialises them): its last version is this read's.
    rados_ioctx_t io = mPools.begin()->second;
    text.clear();
    version = 0;
    uint64_t size = 0;
    time_t mtime = 0;
    int result = rados_stat(io, kCatalogueObject, &size, &mtime);
    if (result == -ENOENT) {
        return KIV_OK;
    }
    if (result < 0) {
        return FromRadosResult(result);
    }
    text.resize(size);
    size_t got = 0;
    while (got < size) {
        result = rados_read(io, kCatalogueObject, text.data() + got, size - got, got);
        if (result <= 0) {
            return KIV_ERR_IO;
        }
        got += static_cast<size_t>(result);
    }
    version = rados_get_last_version(io);
    return KIV_OK;
}

int RadosUnderFs::WriteCatalogue(const std::string& text, uint64_t version)
{
    rados_write_op_t op = rados_create_write_op();
    if (version == 0) {
        rados_write_op_create(op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    } else {
        rados_write_op_assert_version(op, version);
    }
    rados_write_op_write_full(op, text.data(), text.size());
    const int result = rados_write_op_operate(op, mPools.begin()->second, kCatalogueObject, nullptr, 0);
    rados_release_write_op(op);
    // Created meanwhile (EEXIST), or changed since (ERANGE, EOVERFLOW).
    if (result == -EEXIST || result == -ERANGE || result == -EOVERFLOW) {
        return KIV_ERR_BUSY;
    }
    return FromRadosResult(result);
}

}  // namespace

int OpenRadosUnderFs(const UnderFsOptions& options, std::unique_ptr<UnderFs>& tier)
{
    auto rados = std::make_unique<RadosUnderFs>(options);
    const int result = rados->Connect();
    if (result != KIV_OK) {
        return result;
    }
    tier = std::move(rados);
    return KIV_OK;
}

}  // namespace tarn::kiv::engine
