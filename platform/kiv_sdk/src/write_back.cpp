/*
 * Keeps the objects whose local state is not yet in the under-file-system, and one flusher thread
 * that writes or removes them. Any entry in mObjects counts as dirty. Marks add entries under
 * mLock, and the flusher moves ids from mReady to in flight and calls Launch without the lock.
 * Launch reads the local copy through mReadLocal and starts an asynchronous write or remove.
 * Completed then retries with back-off, queues the object again when it changed, or forgets it
 * once no hold is left. Track, SetBytes and Untrack keep the per-tenant backlogs in step.
 */
#include "write_back.h"

#include <algorithm>
#include <memory>

#include "kiv_client_log.h"
#include "kiv_sdk_api.h"
#include "version_stamp.h"

namespace tarn::kiv::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kLongestRetry = std::chrono::seconds(5);

// Doubles from 50 ms for each failure and stops at 5 s. One failure gives 100 ms, six give 3.2 s,
// and seven or more give 5 s. Capping the doublings at 16 keeps the shift within 32 bits.
Clock::duration RetryDelay(uint32_t failures)
{
    const uint32_t doublings = std::min<uint32_t>(failures, 16);
    return std::min<Clock::duration>(kFirstRetry * (1u << doublings), kLongestRetry);
}

}  // namespace

WriteBack::LocalCopy::~LocalCopy()
{
    if (mObject != nullptr) {
        mObject->Unpin();
    }
}

void WriteBack::LocalCopy::Hold(MemObject* object)
{
    // A second Hold gives back the pin taken before, so a copy holds at most one pin at a time.
    if (mObject != nullptr) {
        mObject->Unpin();
    }
    mObject = object;
}

const void* WriteBack::LocalCopy::Data() const
{
    return mObject != nullptr ? mObject->Data() : static_cast<const void*>(mBytes.data());
}

uint64_t WriteBack::LocalCopy::Size() const
{
    return mObject != nullptr ? mObject->Size() : mBytes.size();
}

void WriteBack::LocalCopy::WrittenBack()
{
    if (mObject != nullptr) {
        mObject->WrittenBack();
    }
}

WriteBack::WriteBack(UnderFs& tier, const UnderFsOptions& options, ReadLocal readLocal, Flushed flushed,
                     Superseded superseded)
    : mTier(tier), mOptions(options), mReadLocal(std::move(readLocal)), mFlushed(std::move(flushed)),
      mSuperseded(std::move(superseded))
{
    mFlusher = std::thread([this] { FlushLoop(); });
}

WriteBack::~WriteBack()
{
    // Setting mStopping under the lock and waking the flusher ends its loop at its next check.
    // Entries still queued or waiting to retry are dropped with this object.
    std::unique_lock<std::mutex> guard(mLock);
    mStopping = true;
    mWake.notify_all();
    // Completions call back into this object: every one must have run.
    mProgress.wait(guard, [this] { return mInFlight == 0; });
    guard.unlock();
    mFlusher.join();
}

void WriteBack::Enqueue(Map::iterator it)
{
    // An object already queued or in flight is not queued twice. One in flight is queued again by
    // Completed if it was marked meanwhile.
    if (!it->second.queued && !it->second.inFlight) {
        it->second.queued = true;
        mReady.push_back(it->first);
        mWake.notify_one();
    }
}

WriteBack::Map::iterator WriteBack::Track(const ObjectId& id)
{
    // try_emplace adds a fresh State (dirty, no holds) only when the id is missing. The counts
    // rise only then, so a repeated mark does not inflate the backlog.
    auto [it, added] = mObjects.try_emplace(id);
    if (added) {
        ++mBacklogs[id.tenant].objects;
        ++mBacklog.objects;
    }
    return it;
}

void WriteBack::SetBytes(Map::iterator it, uint64_t bytes)
{
    Backlog& tenant = mBacklogs[it->first.tenant];
    // Replaces the old size in both totals: marking 300 bytes over a recorded 100 raises the
    // tenant's bytes and the overall bytes by 200.
    tenant.bytes = tenant.bytes - it->second.bytes + bytes;
    mBacklog.bytes = mBacklog.bytes - it->second.bytes + bytes;
    it->second.bytes = bytes;
}

WriteBack::Map::iterator WriteBack::Untrack(Map::iterator it)
{
    auto tenant = mBacklogs.find(it->first.tenant);
    tenant->second.bytes -= it->second.bytes;
    mBacklog.bytes -= it->second.bytes;
    --mBacklog.objects;
    // A tenant's entry goes with its last object, so mBacklogs holds only tenants with dirty
    // objects; WaitClean and Totals rely on this.
    if (--tenant->second.objects == 0) {
        mBacklogs.erase(tenant);
    }
    return mObjects.erase(it);
}

void WriteBack::MarkDirty(const ObjectId& id, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(mLock);
    auto it = Track(id);
    it->second.dirty = true;
    SetBytes(it, bytes);
    // A waiting retry keeps its back-off; anything else goes to the queue.
    if (it->second.failures == 0) {
        Enqueue(it);
    }
}

void WriteBack::MarkRemoved(const ObjectId& id, uint64_t stamp)
{
    std::lock_guard<std::mutex> guard(mLock);
    auto it = Track(id);
    it->second.dirty = true;
    // The size becomes 0, and Launch removes the store's copy with this stamp once the local read
    // finds nothing.
    it->second.removalStamp = stamp;
    SetBytes(it, 0);
    if (it->second.failures == 0) {
        Enqueue(it);
    }
}

void WriteBack::HoldDirty(const ObjectId& id)
{
    std::lock_guard<std::mutex> guard(mLock);
    auto it = Track(id);
    it->second.dirty = true;
    // Holds are counted, so overlapping changes each release their own. No enqueue happens here.
    ++it->second.holds;
}

void WriteBack::ReleaseHold(const ObjectId& id)
{
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mObjects.find(id);
    if (it == mObjects.end()) {
        return;
    }
    State& state = it->second;
    if (state.holds > 0) {
        --state.holds;
    }
    // Forgotten only when nothing else keeps the entry. One that is queued, in flight or waiting
    // to retry is settled by the flusher or by Completed.
    if (state.holds == 0 && !state.queued && !state.inFlight && state.failures == 0) {
        Untrack(it);
        mProgress.notify_all();
    }
}

bool WriteBack::IsDirty(const ObjectId& id) const
{
    std::lock_guard<std::mutex> guard(mLock);
    // Presence in mObjects is what counts as dirty; the dirty flag inside State is not consulted.
    return mObjects.count(id) != 0;
}

bool WriteBack::WaitClean(std::optional<uint32_t> tenant, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(mLock);
    return mProgress.wait_until(guard, deadline,
                                [&] { return tenant ? mBacklogs.count(*tenant) == 0 : mObjects.empty(); });
}

bool WriteBack::WaitClean(const ObjectId& id, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(mLock);
    return mProgress.wait_until(guard, deadline, [&] { return mObjects.count(id) == 0; });
}

void WriteBack::WaitForProgress(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(mLock);
    mProgress.wait_until(guard, deadline);
}

void WriteBack::ForgetTenant(uint32_t tenant)
{
    std::lock_guard<std::mutex> guard(mLock);
    // ObjectId orders by tenant first. So lower_bound with partition 0 and an empty key finds the
    // tenant's first entry, and the loop ends at the next tenant.
    for (auto it = mObjects.lower_bound(ObjectId{tenant, 0, {}}); it != mObjects.end() && it->first.tenant == tenant;) {
        if (it->second.inFlight) {
            it->second.dirty = false;  // its completion forgets it
            ++it;
        } else {
            it = Untrack(it);
        }
    }
    std::erase_if(mReady, [&](const ObjectId& id) { return id.tenant == tenant; });
    mProgress.notify_all();
}

WriteBack::Figures WriteBack::Totals(std::optional<uint32_t> tenant) const
{
    std::lock_guard<std::mutex> guard(mLock);
    Figures figures;
    Backlog backlog = mBacklog;
    if (tenant) {
        auto found = mBacklogs.find(*tenant);
        backlog = found != mBacklogs.end() ? found->second : Backlog{};
    }
    figures.dirtyObjects = backlog.objects;
    figures.dirtyBytes = backlog.bytes;
    figures.flushedObjects = mFlushedObjects;
    figures.flushedBytes = mFlushedBytes;
    figures.inFlight = mInFlight;
    return figures;
}

void WriteBack::FlushLoop()
{
    std::unique_lock<std::mutex> guard(mLock);
    while (!mStopping) {
        const Clock::time_point now = Clock::now();
        // Retries that are due go back to the ready queue; one whose object was forgotten
        // meanwhile is dropped.
        while (!mRetries.empty() && mRetries.begin()->first <= now) {
            auto it = mObjects.find(mRetries.begin()->second);
            mRetries.erase(mRetries.begin());
            if (it != mObjects.end()) {
                Enqueue(it);
            }
        }
        // Sleeps when nothing is ready or maxFlushesInFlight operations run. It wakes at the
        // earliest retry, after a second when none waits, or on mWake from a mark or a completion.
        if (mReady.empty() || mInFlight >= mOptions.maxFlushesInFlight) {
            const Clock::time_point wake = mRetries.empty() ? now + std::chrono::seconds(1) : mRetries.begin()->first;
            mWake.wait_until(guard, wake);
            continue;
        }
        ObjectId id = std::move(mReady.front());
        mReady.pop_front();
        auto it = mObjects.find(id);
        if (it == mObjects.end()) {
            continue;  // forgotten meanwhile
        }
        it->second.queued = false;
        it->second.inFlight = true;
        // Cleared as the operation takes the current state. A mark made while it is in flight sets
        // it again, and Completed then queues the object once more.
        it->second.dirty = false;
        const uint64_t removalStamp = it->second.removalStamp;
        ++mInFlight;
        // Launch can call Completed, which takes mLock, so the lock must be free around it.
        guard.unlock();
        Launch(id, removalStamp);
        guard.lock();
    }
}

void WriteBack::Launch(const ObjectId& id, uint64_t removalStamp)
{
    auto copy = std::make_shared<LocalCopy>();
    uint64_t stamp = 0;
    uint32_t affinity = 0;
    // The read decides the operation. A copy gives a write with its stamp, NOT_FOUND gives a
    // removal, NO_CACHE gives nothing, and any other result gives a retry.
    const int local = mReadLocal(id, *copy, stamp, affinity);
    const UnderFsKey key{id.tenant, affinity, id.partition, id.key};
    if (local == KIV_OK) {
        const uint64_t bytes = copy->Size();
        // The captured shared copy keeps its pin or bytes alive until the write completes.
        mTier.WriteAsync(key, copy->Data(), bytes, stamp, [this, id, copy, bytes](int result) {
            if (result == KIV_OK) {
                copy->WrittenBack();
            }
            if (result != UnderFs::kSuperseded) {
                Completed(id, bytes, result);
                return;
            }
            // Told once the object is clean, so that its copy can go; this
            // object may be gone once Completed returns.
            const Superseded superseded = mSuperseded;
            Completed(id, bytes, KIV_OK);  // nothing of this copy is left to write
            superseded(id);
        });
    } else if (local == KIV_ERR_NOT_FOUND) {
        // A removal replayed from before stamps were recorded has none: it
        // is as recent as now.
        mTier.RemoveAsync(key, removalStamp != 0 ? removalStamp : NextStamp(), [this, id](int result) {
            // A removal refused as superseded counts as done: the store already holds a newer
            // state.
            Completed(id, 0, result == UnderFs::kSuperseded ? KIV_OK : result);
        });
    } else if (local == KIV_ERR_NO_CACHE) {
        Completed(id, 0, KIV_OK);  // destroyed: its namespace is emptied as a whole
    } else {
        Completed(id, 0, local);  // the local copy cannot be read now: later
    }
}

void WriteBack::Completed(const ObjectId& id, uint64_t bytes, int result)
{
    std::lock_guard<std::mutex> guard(mLock);
    --mInFlight;
    auto it = mObjects.find(id);
    if (result == KIV_OK) {
        ++mFlushedObjects;
        mFlushedBytes += bytes;
        mFlushed(id.partition, bytes);
        if (mOutage) {
            mOutage = false;
            KIV_CLIENT_LOG(KIV_LOG_INFO, "Write-back to the under-file-system resumed");
        }
    } else if (!mOutage) {
        mOutage = true;
        KIV_CLIENT_LOG(KIV_LOG_WARN, "Write-back to the under-file-system failed (result "
                                         << result << "); dirty objects are kept and retried");
    }
    if (it != mObjects.end()) {
        State& state = it->second;
        state.inFlight = false;
        // A failure makes the object dirty again and schedules a retry. Its failure count stays
        // above 0, so marks made meanwhile do not queue it before the back-off ends.
        if (result != KIV_OK) {
            state.dirty = true;
            ++state.failures;
            mRetries.emplace(Clock::now() + RetryDelay(state.failures), id);
        } else if (state.dirty && state.holds == 0) {
            state.failures = 0;
            Enqueue(it);
        } else if (state.holds == 0) {
            Untrack(it);
        } else {
            state.failures = 0;  // written once the holder marks its change
        }
    }
    // mWake tells the flusher a slot is free; mProgress lets WaitClean, WaitForProgress and the
    // destructor check again.
    mWake.notify_one();
    mProgress.notify_all();
}

}  // namespace tarn::kiv::engine
