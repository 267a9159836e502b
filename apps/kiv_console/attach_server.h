#ifndef KIV_ATTACH_SERVER_H
#define KIV_ATTACH_SERVER_H

#include <sys/types.h>

#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tarn::kiv {

// Serves kiv-cli sessions on a Unix socket: each session's lines run through
// the agent like lines typed at the console, and their output goes back to
// that session only.
//
// The socket is created with mode 0600 in a directory that only its owner
// (this user, or root) can write, and every peer must run as this user or as
// root (SO_PEERCRED); anyone else is refused and logged.
class AttachServer {
public:
    AttachServer() = default;
    ~AttachServer();
    AttachServer(const AttachServer&) = delete;
    AttachServer& operator=(const AttachServer&) = delete;

    // Creates the listening socket at path. False with a reason when the
    // directory is unsafe, another console serves the path, or a system call
    // fails. A socket left behind by a console that has gone is replaced.
    bool Listen(const std::string& path, std::string& reason);
    // Starts accepting sessions on a thread of its own.
    void Start();
    // Stops accepting, ends every session (a running line finishes first)
    // and removes the socket.
    void Stop();

private:
    struct Session {
        int fd = -1;
        std::thread thread;
        bool finished = false;
    };

    void AcceptLoop();
    void Serve(Session& session);
    void ReapFinished();

    std::string mPath;
    ino_t mInode = 0;
    int mListenFd = -1;
    int mStopPipe[2] = {-1, -1};
    std::thread mAcceptThread;
    std::mutex mLock;
    std::list<Session> mSessions;
};

// Checks that dir may hold the console's socket: a directory owned by this
// user or root that neither group nor others can write. False with a reason.
bool IsSafeSocketDirectory(const std::string& dir, std::string& reason);

}  // namespace tarn::kiv

#endif
