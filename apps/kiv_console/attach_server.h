#ifndef KIV_ATTACH_SERVER_H
#define KIV_ATTACH_SERVER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_agent_host.h"
#include "kiv_attach_protocol.h"

namespace tarn::kiv {

// Serves kiv-cli sessions on a Unix socket: each session's lines run through
// the agent like lines typed at the console, in a session of their own (with
// its own open cache), and their output goes back to that session only.
//
// The socket is created with mode 0600 at a path whose every directory only
// its owner (this user, or root) can change, and every peer must run as this
// user or as root (SO_PEERCRED); anyone else is refused and logged.
//
// No session can hold up another: output is queued per session and sent by a
// thread of that session; a client that lets more than a bounded amount of
// output pile up, or stops reading altogether, loses its session.
//
// Sessions are numbered from 1 in the order they start. One that stays idle
// (no line running, nothing received) for the idle time-out, or that an
// operator ends (Kill), is told why in a BYE frame and closed.
class AttachServer {
public:
    // At most this many sessions are open at once; more are refused.
    static constexpr size_t kMaxSessions = 16;

    struct SessionInfo {
        uint64_t id = 0;
        uid_t uid = 0;
        pid_t pid = 0;
        uint64_t ageSec = 0;   // since it started
        uint64_t idleSec = 0;  // since its last request or line end; 0 while a line runs
        bool lineRunning = false;
    };

    AttachServer() = default;
    ~AttachServer();
    AttachServer(const AttachServer&) = delete;
    AttachServer& operator=(const AttachServer&) = delete;

    // Creates the listening socket at path. False with a reason when a
    // directory on the path is unsafe, another console serves the path, or a
    // system call fails. A socket left behind by a console that has gone is
    // replaced.
    bool Listen(const std::string& path, std::string& reason);
    // Starts accepting sessions on a thread of its own.
    void Start();
    // Stops accepting, cancels the running lines, ends every session and
    // removes the socket.
    void Stop();

    // The open sessions, by number.
    std::vector<SessionInfo> Sessions();
    // Ends session id: cancels its line and tells its client reason. False
    // when no such session is open.
    bool Kill(uint64_t id, const std::string& reason);
    // Seconds a session may stay idle; 0: no limit. Takes effect at once.
    void SetIdleTimeout(uint32_t seconds) { mIdleTimeoutSec = seconds; }
    uint32_t IdleTimeout() const { return mIdleTimeoutSec; }

    // The number of the session whose line the calling thread runs; 0 on
    // other threads (the console's own session).
    static uint64_t CurrentSessionId();

private:
    using Clock = std::chrono::steady_clock;

    struct Session {
        uint64_t id = 0;
        ucred peer{};
        Clock::time_point started;
        int fd = -1;
        std::thread thread;  // reads the client's frames
        bool finished = false;
        CliSession cli;

        // Output waiting for the client, sent by writer.
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::pair<AttachFrameType, std::string>> queue;
        size_t queuedBytes = 0;
        bool closing = false;  // no more frames will be queued
        bool lost = false;     // the client fell behind or vanished
        std::thread writer;
        std::thread line;  // the running line, if any
        bool lineRunning = false;
        Clock::time_point lastActive;  // the last request or line end
        std::string endReason;         // set once, when the console ends the session
        bool byeQueued = false;        // the BYE went out in place of a line's END
    };

    // Waits until the client sends something; false, with endReason set,
    // when the session stayed idle past the time-out first.
    bool WaitForRequest(Session& session);

    void AcceptLoop();
    void Serve(Session& session);
    void ReapFinished();
    static void StartLine(Session& session, const std::string& line);
    // Queues a frame for the client; false once the session is lost.
    static bool Queue(Session& session, AttachFrameType type, std::string_view payload);
    static void WriteLoop(Session& session);

    std::string mPath;
    ino_t mInode = 0;
    int mListenFd = -1;
    int mStopPipe[2] = {-1, -1};
    std::thread mAcceptThread;
    std::mutex mLock;
    std::list<Session> mSessions;
    uint64_t mNextId = 1;  // under mLock
    std::atomic<uint32_t> mIdleTimeoutSec{0};
};

}  // namespace tarn::kiv

#endif
