/*
 * Wraps one handle of the ZooKeeper multi-threaded C client behind ZkSession. Core lives on the
 * heap and is given to the client as the handle's context, so SessionWatcher and EntryWatcher
 * reach it from the client's threads. SessionWatcher records state changes, wakes Open waiting for
 * the first connection, clears watches on expiry and calls the listeners. Watch callbacks are
 * stored in Core by numeric id, and the id is passed to the client as the watcher context. Every
 * client operation goes through Core::Guarded, whose shared lock the destructor takes exclusively
 * before closing the handle.
 */
#include "zk_session.h"

#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "kiv_logger.h"

namespace tarn::kiv::cluster {

// Its address stays fixed from Open on, because the client holds it as the handle's context.
struct ZkSession::Core {
    zhandle_t* handle = nullptr;

    // Operations hold it shared; the destructor takes it once to set closing,
    // so no operation enters the client while it closes the handle (an
    // operation from a callback would race with the close).
    std::shared_mutex closeLock;
    // Once set, it stays set for the life of Core.
    bool closing = false;

    // Runs call(handle) unless the session is closing (ZCLOSING then).
    template <typename Call>
    int Guarded(Call call)
    {
        std::shared_lock<std::shared_mutex> lock(closeLock);
        // Many operations may hold the shared lock at once; only the destructor excludes them.
        return closing ? ZCLOSING : call(handle);
    }

    // Mutable so that the const State() can lock it.
    mutable std::mutex stateLock;
    std::condition_variable stateChanged;
    // Stays kConnecting until the first session event; Open waits on stateChanged for that change.
    ZkSessionState state = ZkSessionState::kConnecting;

    // Held while listeners run, so that a removal waits for a call under way.
    std::mutex listenersLock;
    std::map<int, StateCallback> listeners;
    int nextListener = 1;

    // Pending one-shot watches by id; the client carries the id, never a
    // pointer, so a watch it reports late finds nothing instead of freed memory.
    std::mutex watchesLock;
    std::map<uintptr_t, WatchCallback> watches;
    // Starts at 1 because id 0 means "no watch" to AddWatch, DropWatch and WatcherOf.
    uintptr_t nextWatch = 1;
};

namespace {

// Indexed by the numeric value of ZkResult, so the order must follow the enumerators exactly.
const char* const kResultTexts[] = {
    "success",
    "no such entry",
    "the entry exists already",
    "the entry changed meanwhile (version conflict)",
    "the entry has children",
    "the connection to ZooKeeper was lost",
    "the ZooKeeper session expired",
    "ZooKeeper did not answer in time",
    "invalid argument",
    "the data does not parse",
    "a local file could not be read or written",
    "the node was removed from the cluster",
    "ZooKeeper failed",
};

ZkResult FromClient(int rc)
{
    switch (rc) {
        case ZOK:
            return ZkResult::kOk;
        case ZNONODE:
            return ZkResult::kNoNode;
        case ZNODEEXISTS:
            return ZkResult::kNodeExists;
        case ZBADVERSION:
            return ZkResult::kBadVersion;
        case ZNOTEMPTY:
            return ZkResult::kNotEmpty;
        case ZCONNECTIONLOSS:
        // An operation timeout leaves the outcome unknown, the same as a lost connection.
        case ZOPERATIONTIMEOUT:
            return ZkResult::kConnectionLoss;
        case ZSESSIONEXPIRED:
        case ZINVALIDSTATE:
        // Guarded returns ZCLOSING while the session closes, so such calls report kSessionExpired.
        case ZCLOSING:
            return ZkResult::kSessionExpired;
        case ZBADARGUMENTS:
            return ZkResult::kInvalidArgument;
        default:
            return ZkResult::kError;
    }
}

ZkSessionState StateFromClient(int state)
{
    // A read-only connection counts as connected.
    if (state == ZOO_CONNECTED_STATE || state == ZOO_READONLY_STATE) {
        return ZkSessionState::kConnected;
    }
    // A failed authentication is as final as an expiry. Every other client state (connecting,
    // associating) counts as still connecting.
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
        return ZkSessionState::kExpired;
    }
    return ZkSessionState::kConnecting;
}

std::optional<ZkEventType> EventFromClient(int type)
{
    if (type == ZOO_CREATED_EVENT) {
        return ZkEventType::kCreated;
    }
    if (type == ZOO_DELETED_EVENT) {
        return ZkEventType::kDeleted;
    }
    if (type == ZOO_CHANGED_EVENT) {
        return ZkEventType::kChanged;
    }
    if (type == ZOO_CHILD_EVENT) {
        return ZkEventType::kChildren;
    }
    // Session and other event types yield nothing, so EntryWatcher ignores them.
    return std::nullopt;
}

// The client's own records go to the debug level: it complains of every
// attempt while it retries (several a second while a server is down), and
// what an operator needs, one line per change of the session's state, is
// said by the session's owner.
void ForwardClientLog(const char* message)
{
    KIV_SVC_LOG(KIV_LOG_DEBUG, "zookeeper client: " << message);
}

void QuietClientLog()
{
    static std::once_flag once;
    // The client's debug level is process-wide, so it is set once for all sessions.
    std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

void SessionWatcher(zhandle_t* /*zh*/, int type, int state, const char* /*path*/, void* context)
{
    if (type != ZOO_SESSION_EVENT) {
        return;
    }
    auto* core = static_cast<ZkSession::Core*>(context);
    const ZkSessionState now = StateFromClient(state);
    {
        std::lock_guard<std::mutex> lock(core->stateLock);
        // Expiry is final: later events, and repeats of the current state, reach neither waiters
        // nor listeners.
        if (core->state == ZkSessionState::kExpired || core->state == now) {
            return;
        }
        core->state = now;
    }
    // Called after stateLock is released, so Open can take the lock as soon as it wakes.
    core->stateChanged.notify_all();
    if (now == ZkSessionState::kExpired) {
        std::lock_guard<std::mutex> lock(core->watchesLock);
        // After expiry the pending watches can never fire, so their callbacks are released here.
        core->watches.clear();
    }
    // Listeners run under listenersLock. A listener that added or removed a listener would relock
    // this non-recursive mutex on the same thread.
    std::lock_guard<std::mutex> lock(core->listenersLock);
    for (auto& [id, listener] : core->listeners) {
        listener(now);
    }
}

// Session events reach every pending watch too; the state listeners cover
// them, so only events on the entry itself are delivered (and end the watch).
void EntryWatcher(zhandle_t* zh, int type, int /*state*/, const char* path, void* context)
{
    const auto event = EventFromClient(type);
    if (!event) {
        return;
    }
    // The context passed here is the watch id, so Core is recovered from the handle's context set
    // in Open.
    auto* core = static_cast<ZkSession::Core*>(const_cast<void*>(zoo_get_context(zh)));
    ZkSession::WatchCallback callback;
    {
        std::lock_guard<std::mutex> lock(core->watchesLock);
        const auto it = core->watches.find(reinterpret_cast<uintptr_t>(context));
        if (it == core->watches.end()) {
            return;
        }
        // The callback is taken out and erased under the lock but called outside it. This lets it
        // call Get or Exists with a new watch, which take watchesLock through AddWatch.
        callback = std::move(it->second);
        core->watches.erase(it);
    }
    // A null path from the client becomes an empty string.
    callback(*event, path == nullptr ? std::string() : std::string(path));
}

// Registers watch; 0 (no watch) when it is empty.
uintptr_t AddWatch(ZkSession::Core& core, ZkSession::WatchCallback watch)
{
    if (!watch) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(core.watchesLock);
    const uintptr_t id = core.nextWatch++;
    core.watches.emplace(id, std::move(watch));
    return id;
}

// Forgets a watch the server did not take.
void DropWatch(ZkSession::Core& core, uintptr_t id)
{
    if (id != 0) {
        std::lock_guard<std::mutex> lock(core.watchesLock);
        core.watches.erase(id);
    }
}

watcher_fn WatcherOf(uintptr_t id)
{
    // With no watcher function the client sets no watch, so id 0 costs the server nothing.
    return id == 0 ? nullptr : &EntryWatcher;
}

int ClientCreateFlags(ZkCreateMode mode)
{
    switch (mode) {
        case ZkCreateMode::kEphemeral:
            return ZOO_EPHEMERAL;
        case ZkCreateMode::kPersistentSequential:
            return ZOO_PERSISTENT_SEQUENTIAL;
        case ZkCreateMode::kEphemeralSequential:
            return ZOO_EPHEMERAL_SEQUENTIAL;
        default:
            return ZOO_PERSISTENT;
    }
}

}  // namespace

const char* ZkResultText(ZkResult result)
{
    const auto index = static_cast<size_t>(result);
    // A value outside the table yields a fixed text rather than an out-of-bounds read.
    return index < std::size(kResultTexts) ? kResultTexts[index] : "unknown result";
}

ZkResult ZkSession::Open(const ZkSessionOptions& options, std::unique_ptr<ZkSession>& out)
{
    // Runs before the first handle exists, so its connection attempts are already filtered.
    QuietClientLog();
    auto core = std::make_unique<Core>();
    clientid_t resumed{};
    if (options.resume) {
        resumed.client_id = options.resume->sessionId;
        // The password is copied only up to the client's fixed passwd size; a shorter one leaves
        // the rest zeroed.
        std::memcpy(resumed.passwd, options.resume->password.data(),
                    std::min(options.resume->password.size(), sizeof(resumed.passwd)));
    }
    // Cleared so that EINVAL below can only come from zookeeper_init2.
    errno = 0;
    zhandle_t* handle = zookeeper_init2(options.hosts.c_str(), &SessionWatcher,
                                        static_cast<int>(options.sessionTimeout.count()),
                                        options.resume ? &resumed : nullptr, core.get(), 0, &ForwardClientLog);
    if (handle == nullptr) {
        return errno == EINVAL ? ZkResult::kInvalidArgument : ZkResult::kError;
    }
    core->handle = handle;
    ZkSessionState reached;
    {
        std::unique_lock<std::mutex> lock(core->stateLock);
        // Wakes when SessionWatcher reports a state other than kConnecting, or when connectTimeout
        // runs out with the state unchanged.
        core->stateChanged.wait_for(lock, options.connectTimeout,
                                    [&] { return core->state != ZkSessionState::kConnecting; });
        reached = core->state;
    }
    if (reached != ZkSessionState::kConnected) {
        // The handle is closed before core is destroyed on return, so no callback is left holding
        // the Core pointer.
        zookeeper_close(handle);
        return reached == ZkSessionState::kExpired ? ZkResult::kSessionExpired : ZkResult::kTimeout;
    }
    // Uses new because the constructor is private to make_unique.
    out.reset(new ZkSession(std::move(core)));
    return ZkResult::kOk;
}

ZkSession::ZkSession(std::unique_ptr<Core> core) : mCore(std::move(core))
{
}

ZkSession::~ZkSession()
{
    {
        // Waits for every running Guarded call to finish. After that, new calls see closing and
        // never reach the handle.
        std::unique_lock<std::shared_mutex> lock(mCore->closeLock);
        mCore->closing = true;
    }
    // Joins the client's threads: no callback runs after this.
    zookeeper_close(mCore->handle);
}

int ZkSession::AddStateListener(StateCallback callback)
{
    std::lock_guard<std::mutex> lock(mCore->listenersLock);
    const int id = mCore->nextListener++;
    mCore->listeners.emplace(id, std::move(callback));
    return id;
}

void ZkSession::RemoveStateListener(int id)
{
    std::lock_guard<std::mutex> lock(mCore->listenersLock);
    mCore->listeners.erase(id);
}

ZkSessionState ZkSession::State() const
{
    std::lock_guard<std::mutex> lock(mCore->stateLock);
    return mCore->state;
}

ZkSessionCredentials ZkSession::Credentials() const
{
    // The client owns the returned id. The password copies the whole passwd array, so it has that
    // fixed length.
    const clientid_t* id = zoo_client_id(mCore->handle);
    ZkSessionCredentials credentials;
    credentials.sessionId = id->client_id;
    credentials.password.assign(id->passwd, sizeof(id->passwd));
    return credentials;
}

std::chrono::milliseconds ZkSession::NegotiatedTimeout() const
{
    return std::chrono::milliseconds(zoo_recv_timeout(mCore->handle));
}

ZkResult ZkSession::Create(const std::string& path, const std::string& data, ZkCreateMode mode,
                           std::string* createdPath)
{
    // The server appends at most ten digits to the path.
    std::string made(path.size() + 16, '\0');
    const int rc = mCore->Guarded([&](zhandle_t* handle) {
        return zoo_create(handle, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                          ClientCreateFlags(mode), made.data(), static_cast<int>(made.size()));
    });
    // On success the client writes a NUL-terminated path into made, so strlen trims the spare
    // bytes.
    if (rc == ZOK && createdPath != nullptr) {
        made.resize(std::strlen(made.c_str()));
        *createdPath = std::move(made);
    }
    return FromClient(rc);
}

ZkResult ZkSession::CreatePath(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        return ZkResult::kInvalidArgument;
    }
    // For "/a/b/c" this creates "/a", "/a/b" and "/a/b/c" in turn. The last pass has end npos, and
    // substr then takes the whole path.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        const ZkResult result = Create(prefix, "", ZkCreateMode::kPersistent);
        // kNodeExists is accepted, so concurrent callers of the same path both succeed.
        if (result != ZkResult::kOk && result != ZkResult::kNodeExists) {
            return result;
        }
        if (end == std::string::npos) {
            return ZkResult::kOk;
        }
    }
}

ZkResult ZkSession::Get(const std::string& path, std::string& data, ZkStat* stat, WatchCallback watch)
{
    // Registered before the call, so the id is already in the map when the client can fire it.
    uintptr_t watchId = AddWatch(*mCore, std::move(watch));
    // Entries hold at most 1 MiB; a first small read tells the size of a larger one.
    std::string buffer(4096, '\0');
    // The data may grow between reads, so each retry resizes the buffer to the size last reported.
    // For a 10000-byte entry, the first read of 4096 bytes reports 10000 and the second read fits.
    // After four reads that all came up short, the result is kError.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Stat read{};
        int length = static_cast<int>(buffer.size());
        const int rc = mCore->Guarded([&](zhandle_t* handle) {
            return zoo_wget(handle, path.c_str(), WatcherOf(watchId), reinterpret_cast<void*>(watchId), buffer.data(),
                            &length, &read);
        });
        if (rc != ZOK) {
            DropWatch(*mCore, watchId);
            return FromClient(rc);
        }
        // The watch is set; a reread only needs the data.
        watchId = 0;
        if (read.dataLength <= static_cast<int>(buffer.size())) {
            // length is -1 for an entry with no data; max turns that into an empty string.
            data.assign(buffer.data(), static_cast<size_t>(std::max(length, 0)));
            if (stat != nullptr) {
                stat->version = read.version;
                stat->ephemeralOwner = read.ephemeralOwner;
            }
            return ZkResult::kOk;
        }
        buffer.assign(static_cast<size_t>(read.dataLength), '\0');
    }
    return ZkResult::kError;
}

ZkResult ZkSession::Set(const std::string& path, const std::string& data, int32_t expectedVersion, int32_t* newVersion)
{
    Stat written{};
    const int rc = mCore->Guarded([&](zhandle_t* handle) {
        return zoo_set2(handle, path.c_str(), data.data(), static_cast<int>(data.size()), expectedVersion, &written);
    });
    if (rc == ZOK && newVersion != nullptr) {
        *newVersion = written.version;
    }
    return FromClient(rc);
}

ZkResult ZkSession::Delete(const std::string& path, int32_t expectedVersion)
{
    return FromClient(
        mCore->Guarded([&](zhandle_t* handle) { return zoo_delete(handle, path.c_str(), expectedVersion); }));
}

ZkResult ZkSession::Children(const std::string& path, std::vector<std::string>& names, WatchCallback watch)
{
    const uintptr_t watchId = AddWatch(*mCore, std::move(watch));
    String_vector children{};
    const int rc = mCore->Guarded([&](zhandle_t* handle) {
        return zoo_wget_children(handle, path.c_str(), WatcherOf(watchId), reinterpret_cast<void*>(watchId), &children);
    });
    if (rc != ZOK) {
        DropWatch(*mCore, watchId);
        return FromClient(rc);
    }
    // The names are copied out before the client-allocated vector is freed.
    names.assign(children.data, children.data + children.count);
    deallocate_String_vector(&children);
    return ZkResult::kOk;
}

ZkResult ZkSession::Exists(const std::string& path, bool& exists, WatchCallback watch)
{
    const uintptr_t watchId = AddWatch(*mCore, std::move(watch));
    Stat read{};
    const int rc = mCore->Guarded([&](zhandle_t* handle) {
        return zoo_wexists(handle, path.c_str(), WatcherOf(watchId), reinterpret_cast<void*>(watchId), &read);
    });
    // A missing entry still takes the watch: it fires on its creation.
    if (rc != ZOK && rc != ZNONODE) {
        DropWatch(*mCore, watchId);
        return FromClient(rc);
    }
    // A missing path is a success with exists false.
    exists = rc == ZOK;
    return ZkResult::kOk;
}

}  // namespace tarn::kiv::cluster
