#ifndef KIV_ZK_SESSION_H
#define KIV_ZK_SESSION_H

// One ZooKeeper session (the multi-threaded C client underneath): opening it
// within a bounded time, synchronous operations on entries, one-shot watches
// and session-state listeners as std::function callbacks.
//
// Threads: every operation may be called from any thread, including from a
// watch or state callback (the client answers synchronous calls on its I/O
// thread, callbacks run on its event thread). Callbacks of one session run
// one at a time, in the order of the server's events. Destroying the session
// closes it: the server removes its ephemeral entries at once, and the
// destructor waits for a callback under way; no callback runs after it
// returns. An operation a callback makes while the session is being
// destroyed returns kSessionExpired at once. Never destroy a session from
// one of its own callbacks, and never while holding a lock that one of its
// callbacks takes.
//
// The client library's own log goes to the service log at the debug level
// (its warnings and errors only): it repeats itself while it retries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::kiv::cluster {

enum class ZkResult {
    kOk,
    kNoNode,           // the entry (or, for a create, its parent) does not exist
    kNodeExists,       // a create found the entry there already
    kBadVersion,       // a set or delete named a version that is not the current one
    kNotEmpty,         // a delete of an entry that has children
    kConnectionLoss,   // no answer from the server; the operation may or may not have taken effect
    kSessionExpired,   // the session is gone for good; open a new one
    kTimeout,          // no connected session within the time allowed
    kInvalidArgument,  // a malformed path, host string or argument
    kCorrupt,          // data read (from ZooKeeper or a local file) did not parse
    kIoError,          // a local file could not be read or written
    kRemoved,          // the node was dropped from the cluster for good
    kError,            // any other failure of the client or the server
};

// A short English text for result ("no such entry", ...), for error lines.
const char* ZkResultText(ZkResult result);

enum class ZkSessionState {
    kConnecting,  // (re)connecting; the session lives on until the server expires it
    kConnected,
    kExpired,  // for good: ephemeral entries are gone, no operation succeeds any more
};

enum class ZkEventType { kCreated, kDeleted, kChanged, kChildren };

enum class ZkCreateMode { kPersistent, kEphemeral, kPersistentSequential, kEphemeralSequential };

// What a read tells besides the data.
struct ZkStat {
    int32_t version = 0;         // of the data: what Set and Delete compare with
    int64_t ephemeralOwner = 0;  // session id of the owner of an ephemeral entry, 0 for a persistent one
};

// What identifies a session, so that a second handle can join it (tests use
// this to end a session from outside).
struct ZkSessionCredentials {
    int64_t sessionId = 0;
    std::string password;
};

struct ZkSessionOptions {
    // "host:port[,host:port...]", optionally followed by a chroot path;
    // the client takes blanks after the commas and a final comma too.
    std::string hosts;
    std::chrono::milliseconds sessionTimeout{10000};  // asked of the server, which may bound it
    std::chrono::milliseconds connectTimeout{10000};  // Open gives up after this long
    std::optional<ZkSessionCredentials> resume;       // join this session instead of making a new one
};

class ZkSession {
public:
    // Called once per event on the watched entry, then forgotten (ZooKeeper's
    // one-shot watches: read again, with a new watch, to follow further
    // changes). A watch never fires once the session has expired.
    using WatchCallback = std::function<void(ZkEventType type, const std::string& path)>;
    using StateCallback = std::function<void(ZkSessionState state)>;

    // Connects and waits for the connected state, at most
    // options.connectTimeout: kTimeout when no server answered by then (the
    // client would retry forever by itself), kSessionExpired when resuming a
    // session that is gone, kInvalidArgument for a host string the client
    // refuses. On kOk, out holds the session.
    static ZkResult Open(const ZkSessionOptions& options, std::unique_ptr<ZkSession>& out);

    ~ZkSession();
    ZkSession(const ZkSession&) = delete;
    ZkSession& operator=(const ZkSession&) = delete;

    // Adds a listener of the session's state changes; returns its id for
    // RemoveStateListener. A listener must not add or remove listeners.
    int AddStateListener(StateCallback callback);
    // Removes a listener, waiting for a call of it under way.
    void RemoveStateListener(int id);

    ZkSessionState State() const;
    ZkSessionCredentials Credentials() const;
    // The session time-out the server granted.
    std::chrono::milliseconds NegotiatedTimeout() const;

    // Creates path with data. For the sequential modes the server appends a
    // ten-digit counter to the name; createdPath (when given) receives the
    // path made. An ephemeral entry lives as long as this session.
    ZkResult Create(const std::string& path, const std::string& data, ZkCreateMode mode,
                    std::string* createdPath = nullptr);
    // Creates path and its missing parents as persistent empty entries;
    // entries already there are a success.
    ZkResult CreatePath(const std::string& path);
    // Reads the data of path; with a watch, it fires on the next change or
    // deletion of path.
    ZkResult Get(const std::string& path, std::string& data, ZkStat* stat = nullptr, WatchCallback watch = {});
    // Replaces the data of path when its version is expectedVersion (-1: any
    // version); kBadVersion otherwise (compare-and-set). newVersion (when
    // given) receives the version after the change.
    ZkResult Set(const std::string& path, const std::string& data, int32_t expectedVersion,
                 int32_t* newVersion = nullptr);
    // Deletes path when its version is expectedVersion (-1: any version).
    ZkResult Delete(const std::string& path, int32_t expectedVersion = -1);
    // The names (not paths) of the children of path, in no particular order;
    // with a watch, it fires when a child is added or removed, or path deleted.
    ZkResult Children(const std::string& path, std::vector<std::string>& names, WatchCallback watch = {});
    // Whether path exists; with a watch, it fires when path is created,
    // changed or deleted.
    ZkResult Exists(const std::string& path, bool& exists, WatchCallback watch = {});

    struct Core;  // shared with the client's callbacks

private:
    explicit ZkSession(std::unique_ptr<Core> core);
    std::unique_ptr<Core> mCore;
};

}  // namespace tarn::kiv::cluster

#endif
