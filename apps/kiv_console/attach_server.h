#ifndef KIV_ATTACH_SERVER_H
#define KIV_ATTACH_SERVER_H

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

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
class AttachServer {
public:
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

private:
    struct Session {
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
    };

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
};

// Checks that every directory from the root down to dir (dir included) may
// lead to the console's socket: owned by this user or root, and not writable
// by group or others unless its sticky bit keeps others from renaming what
// is not theirs. False with a reason naming the first unsafe directory.
bool IsSafeSocketPath(const std::string& dir, std::string& reason);

}  // namespace tarn::kiv

#endif
