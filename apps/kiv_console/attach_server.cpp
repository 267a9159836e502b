/*
 * Serves attach sessions on a Unix socket. Listen creates the socket file, Start runs AcceptLoop
 * on its own thread, and Stop ends every session and removes the file. For each trusted client,
 * Serve reads requests, a line thread runs one console line through session.cli, and WriteLoop
 * sends whatever Queue put in the session's queue, in order. Under session.lock these threads
 * share the queue, the lost and closing flags, lineRunning and endReason, which Kill and the idle
 * time-out set; mLock guards the session list and each finished flag.
 */
#include "attach_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli_agent_host.h"
#include "console_line.h"
#include "kiv_attach_protocol.h"
#include "kiv_config.h"
#include "kiv_logger.h"
#include "kiv_peer_trust.h"
#include "kiv_safe_path.h"

namespace tarn::kiv {

namespace {
// Connections that wait to be accepted; connect attempts beyond this many may be refused.
constexpr int kListenBacklog = 16;
// How often a waiting session looks at its idle time-out, which may change
// while it waits.
constexpr int kIdleCheckMs = 1000;
// A client that stops reading its output loses its session after this long.
constexpr time_t kSendTimeoutSec = 30;
// Output a session may have waiting for its client; a client that falls
// further behind loses its session (its line is cancelled).
constexpr size_t kMaxQueuedOutputBytes = 8 * 1024 * 1024;

// Set only inside a line thread, so CurrentSessionId is 0 on every other thread and the session's
// id during its line.
thread_local uint64_t tAttachSessionId = 0;

// Uses the monotonic clock, so changes to the wall clock do not affect idle times; the result is
// in whole seconds, rounded down.
uint64_t SecondsSince(std::chrono::steady_clock::time_point then)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - then).count());
}

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

bool MakeAddress(const std::string& path, sockaddr_un& address)
{
    // sun_path must keep room for its terminating zero, so a path as long as sun_path is refused.
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// True when a console answers at path.
bool SomeoneListens(const sockaddr_un& address)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A successful connect means a live listener; a refused one means the socket file was left
    // behind.
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}
}  // namespace

AttachServer::~AttachServer()
{
    Stop();
}

bool AttachServer::Listen(const std::string& path, std::string& reason)
{
    // Examples: "kiv.sock" gives directory "." and base "kiv.sock"; "/kiv.sock" gives directory
    // "/"; "/run/kiv/" gives an empty base and is refused.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    // realpath resolves the directory's symlinks, so the trust check and the socket path both
    // apply to the real directory.
    if (base.empty() || realpath(dir.c_str(), resolved) == nullptr) {
        reason = "socket path " + path + " does not name a file in an existing directory";
        return false;
    }
    // Only this user or root may rename what lies at the path.
    if (!IsTrustedPath(resolved, reason)) {
        return false;
    }
    // Keeps "/" from becoming "//" when the directory is the root.
    const std::string full = std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + base;
    sockaddr_un address{};
    if (!MakeAddress(full, address)) {
        reason = "socket path " + full + " is too long";
        return false;
    }
    struct stat existing {};
    // lstat, not stat, so a symlink at the path counts as something that is not a socket.
    if (lstat(full.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            reason = full + " exists and is not a socket";
            return false;
        }
        if (SomeoneListens(address)) {
            reason = "another console already serves " + full;
            return false;
        }
        unlink(full.c_str());  // left behind by a console that has gone
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = "cannot create a socket: " + ErrnoText(errno);
        return false;
    }
    // The socket file is born with mode 0600; no one else may connect even
    // for a moment.
    const mode_t oldMask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Saved before the following calls can overwrite errno, so the message reports bind's own
    // error.
    const int bindErrno = errno;
    umask(oldMask);
    struct stat created {};
    // The lstat records the inode that Stop later compares against.
    if (bound != 0 || chmod(full.c_str(), 0600) != 0 || lstat(full.c_str(), &created) != 0 ||
        listen(fd, kListenBacklog) != 0) {
        reason = "cannot serve " + full + ": " + ErrnoText(bound != 0 ? bindErrno : errno);
        // Only a successful bind created the file, so only then is it removed again.
        if (bound == 0) {
            unlink(full.c_str());
        }
        close(fd);
        return false;
    }
    // Stop writes to this pipe to wake AcceptLoop out of poll.
    if (pipe2(mStopPipe, O_CLOEXEC) != 0) {
        reason = "cannot create a pipe: " + ErrnoText(errno);
        unlink(full.c_str());
        close(fd);
        return false;
    }
    mPath = full;
    // Stop removes the socket file only if this inode is still there, which leaves alone a file
    // that another console created at the same path.
    mInode = created.st_ino;
    mListenFd = fd;
    KIV_SVC_LOG(KIV_LOG_INFO, "Serving attach sessions on " << full << ".");
    return true;
}

void AttachServer::Start()
{
    // Needs a successful Listen; a second call does nothing while the accept thread exists.
    if (mListenFd >= 0 && !mAcceptThread.joinable()) {
        mAcceptThread = std::thread(&AttachServer::AcceptLoop, this);
    }
}

void AttachServer::Stop()
{
    if (mListenFd < 0) {
        return;
    }
    // The accept thread is stopped first, so no session joins the list while it is drained.
    if (mAcceptThread.joinable()) {
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = write(mStopPipe[1], &stop, 1);
        mAcceptThread.join();
    }
    std::list<Session> sessions;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Cancelling the line and shutting the socket wake the session's reader and writer, so the
        // joins below can return.
        for (Session& session : mSessions) {
            session.cli.Cancel();
            shutdown(session.fd, SHUT_RDWR);
        }
        // Joined outside mLock, because each Serve takes mLock as its last step and joining while
        // holding it would never finish.
        sessions.splice(sessions.end(), mSessions);
    }
    for (Session& session : sessions) {
        session.thread.join();
        close(session.fd);
    }
    close(mListenFd);
    close(mStopPipe[0]);
    close(mStopPipe[1]);
    mListenFd = -1;
    struct stat current {};
    if (lstat(mPath.c_str(), &current) == 0 && current.st_ino == mInode) {
        unlink(mPath.c_str());
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Stopped serving attach sessions on " << mPath << ".");
}

void AttachServer::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            KIV_SVC_LOG(KIV_LOG_ERROR, "Waiting for attach sessions failed, errno:" << errno << ".");
            return;
        }
        // Stop wins over a pending connection.
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Sessions that ended are removed before the count check, so their slots are free again.
        ReapFinished();
        ucred peer{};
        // UNKNOWN peers are refused just like FOREIGN ones: the client gets REFUSED, and no
        // session is created.
        if (CheckPeer(fd, peer) != PeerTrust::TRUSTED) {
            KIV_SVC_LOG(KIV_LOG_WARN, "Refused attach session of uid " << peer.uid << " (pid " << peer.pid
                                                                       << "): only uid " << geteuid()
                                                                       << " and root may attach.");
            WriteAttachFrame(fd, AttachFrameType::REFUSED, "permission denied");
            close(fd);
            continue;
        }
        // Held across the count check and the insert, so Sessions, Kill and Stop never see a
        // half-built session.
        std::lock_guard<std::mutex> guard(mLock);
        if (mSessions.size() >= kMaxSessions) {
            KIV_SVC_LOG(KIV_LOG_WARN,
                        "Refused attach session of pid " << peer.pid << ": " << kMaxSessions << " sessions are open.");
            WriteAttachFrame(fd, AttachFrameType::REFUSED,
                             "too many sessions (" + std::to_string(kMaxSessions) +
                                 " are open; \"session list\" and \"session kill N\" in the console end one)");
            close(fd);
            continue;
        }
        // A send that blocks for 30 s then fails, and WriteLoop treats that as a lost client.
        const timeval sendTimeout{kSendTimeoutSec, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
        // A std::list keeps each Session at a fixed address while others are spliced out, so the
        // thread can hold a reference to it.
        Session& session = mSessions.emplace_back();
        session.id = mNextId++;
        session.peer = peer;
        session.started = Clock::now();
        session.lastActive = session.started;
        KIV_SVC_LOG(KIV_LOG_INFO,
                    "Attach session " << session.id << " of uid " << peer.uid << " (pid " << peer.pid << ") started.");
        session.fd = fd;
        session.thread = std::thread(&AttachServer::Serve, this, std::ref(session));
    }
}

void AttachServer::ReapFinished()
{
    // finished is set by Serve as its very last step, so these joins return almost at once.
    std::list<Session> finished;
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (auto it = mSessions.begin(); it != mSessions.end();) {
            const auto next = std::next(it);
            if (it->finished) {
                finished.splice(finished.end(), mSessions, it);
            }
            it = next;
        }
    }
    for (Session& session : finished) {
        session.thread.join();
        close(session.fd);
    }
}

// Called from the session's own threads; false once the session is lost or closing, or when the
// payload would push the backlog past the limit.
bool AttachServer::Queue(Session& session, AttachFrameType type, std::string_view payload)
{
    std::lock_guard<std::mutex> guard(session.lock);
    if (session.lost || session.closing) {
        return false;
    }
    // With 8,388,000 bytes queued, a 1000-byte payload gives 8,389,000, which exceeds 8,388,608,
    // so the session is lost.
    if (session.queuedBytes + payload.size() > kMaxQueuedOutputBytes) {
        KIV_SVC_LOG(KIV_LOG_WARN, "Attach session lost: its client left more than " << kMaxQueuedOutputBytes
                                                                                    << " bytes of output unread.");
        // The reader then sees the end and cancels the line: this runs inside
        // the line's output, where cancelling would wait for itself.
        session.lost = true;
        session.queue.clear();
        session.queuedBytes = 0;
        shutdown(session.fd, SHUT_RDWR);
        session.changed.notify_all();
        return false;
    }
    session.queue.emplace_back(type, std::string(payload));
    session.queuedBytes += payload.size();
    session.changed.notify_all();
    return true;
}

void AttachServer::WriteLoop(Session& session)
{
    std::unique_lock<std::mutex> lock(session.lock);
    for (;;) {
        session.changed.wait(lock, [&session] { return !session.queue.empty() || session.closing || session.lost; });
        // When closing, the loop returns only after the queue is empty, so frames already queued
        // are still sent; when lost, it returns at once.
        if (session.lost || session.queue.empty()) {
            return;  // lost, or closing with everything sent
        }
        auto [type, payload] = std::move(session.queue.front());
        session.queue.pop_front();
        // Unlocked during the send, so Queue and the other threads are not blocked by a slow
        // client.
        lock.unlock();
        // Queued OUTPUT text may be any length, so it is cut into frames; every other type goes
        // out as a single frame.
        const bool sent = type == AttachFrameType::OUTPUT ? WriteAttachOutput(session.fd, payload)
                                                          : WriteAttachFrame(session.fd, type, payload);
        lock.lock();
        // The frame counts against the backlog limit until its send has finished.
        session.queuedBytes -= payload.size();
        // A failed send means a timed-out or vanished client.
        if (!sent && !session.lost) {
            KIV_SVC_LOG(KIV_LOG_WARN, "Attach session lost: its client stopped reading or went away.");
            session.lost = true;
            session.queue.clear();
            session.queuedBytes = 0;
            shutdown(session.fd, SHUT_RDWR);  // the reader sees the end and cancels the line
        }
    }
}

void AttachServer::StartLine(Session& session, const std::string& line)
{
    // Serve starts a line only when none is running, so this join only reaps a thread that has
    // finished.
    if (session.line.joinable()) {
        session.line.join();
    }
    // Clears a cancel left over from the previous line, or from its CANCEL, so the new line is not
    // stopped.
    session.cli.ClearCancel();
    {
        std::lock_guard<std::mutex> guard(session.lock);
        // Set before the thread exists, so a request read right after this already sees the line
        // running.
        session.lineRunning = true;
    }
    // line is captured by copy because Serve reuses its payload buffer for the next request.
    session.line = std::thread([&session, line] {
        tAttachSessionId = session.id;
        const int result = session.cli.RunLine(
            line, [&session](std::string_view text) { Queue(session, AttachFrameType::OUTPUT, text); });
        ReturnFreeMemory();
        std::string endReason;
        {
            // Before the END: the client may send its next line as soon as it has it.
            std::lock_guard<std::mutex> guard(session.lock);
            session.lineRunning = false;
            session.lastActive = Clock::now();
            endReason = session.endReason;
            // Tells Serve that this thread queues the BYE, so the session does not send a second
            // one.
            session.byeQueued = !endReason.empty();
        }
        // A line that an operator's kill cut short ends with the reason, so
        // that even a client with no line left hears it.
        if (!endReason.empty()) {
            Queue(session, AttachFrameType::BYE, endReason);
        } else {
            Queue(session, AttachFrameType::END, EncodeAttachResult(result));
        }
    });
}

void AttachServer::Serve(Session& session)
{
    const int fd = session.fd;
    // The writer runs before anything is queued, starting with the HELLO.
    session.writer = std::thread(&AttachServer::WriteLoop, std::ref(session));
    Queue(session, AttachFrameType::HELLO, AttachHelloText());
    AttachFrameType type{};
    std::string payload;
    while (WaitForRequest(session)) {
        // Requests are capped at kAttachMaxLineBytes; a longer one reads as TOO_LONG and ends the
        // session below.
        const AttachReadResult read = ReadAttachFrame(fd, type, payload, kAttachMaxLineBytes);
        // A clean close ends the session quietly; FAILED and TOO_LONG fall through to the
        // unexpected case.
        if (read == AttachReadResult::CLOSED) {
            break;
        }
        bool lineRunning = false;
        {
            std::lock_guard<std::mutex> guard(session.lock);
            lineRunning = session.lineRunning;
            session.lastActive = Clock::now();
            // Once lost or killed, even a request that has already arrived is ignored.
            if (session.lost || !session.endReason.empty()) {
                break;
            }
        }
        // A client waits for the END of its line before anything but CANCEL.
        const bool expected = read == AttachReadResult::OK &&
                              (type == AttachFrameType::CANCEL ||
                               (!lineRunning && (type == AttachFrameType::LINE || type == AttachFrameType::COMPLETE)));
        if (!expected) {
            KIV_SVC_LOG(KIV_LOG_WARN, "Attach session ended by a malformed, unexpected or over-long request.");
            break;
        }
        if (type == AttachFrameType::CANCEL) {
            // Only while its line runs: a late one must not stop the next line.
            std::lock_guard<std::mutex> guard(session.lock);
            if (session.lineRunning) {
                session.cli.Cancel();
            }
        } else if (type == AttachFrameType::COMPLETE) {
            std::vector<std::string> words;
            // The complete words typed so far decide which words may come next.
            CliSplitLine(payload, words);
            Queue(session, AttachFrameType::WORDS, EncodeAttachWords(CliAgentCompletions(words)));
        } else if (IsExitLine(payload)) {
            Queue(session, AttachFrameType::END, EncodeAttachResult(0));
            break;
        } else {
            StartLine(session, payload);
        }
    }
    // Whatever ended the session, its line stops and its client sees the end
    // at once, after the output already queued.
    session.cli.Cancel();
    // Waits for the cancelled line, so the line's END or BYE is queued before closing starts.
    if (session.line.joinable()) {
        session.line.join();
    }
    std::string endReason;
    bool byeQueued = false;
    {
        std::lock_guard<std::mutex> guard(session.lock);
        endReason = session.endReason;
        byeQueued = session.byeQueued;
    }
    // A kill or time-out while no line ran leaves the BYE to be queued here.
    if (!endReason.empty() && !byeQueued) {
        Queue(session, AttachFrameType::BYE, endReason);
    }
    {
        std::lock_guard<std::mutex> guard(session.lock);
        // The writer drains the queue and returns; joining it before the shutdown lets every
        // queued frame go out.
        session.closing = true;
        session.changed.notify_all();
    }
    session.writer.join();
    shutdown(fd, SHUT_RDWR);
    KIV_SVC_LOG(KIV_LOG_INFO, "Attach session " << session.id << " ended"
                                                << (endReason.empty() ? std::string() : ": " + endReason) << ".");
    std::lock_guard<std::mutex> guard(mLock);
    // The last step under mLock: after it, ReapFinished or Stop may join this thread and destroy
    // the session.
    session.finished = true;
}

bool AttachServer::WaitForRequest(Session& session)
{
    for (;;) {
        pollfd fd{session.fd, POLLIN, 0};
        // Wakes every second even without a request, so a kill or idle time-out is noticed.
        const int ready = poll(&fd, 1, kIdleCheckMs);
        if (ready != 0) {
            // An error also returns true, and the read that follows reports it.
            return true;  // a request, the end, or an error that the read reports
        }
        // Read anew each round, so a changed time-out applies to sessions that are already
        // waiting; 0 turns it off.
        const uint32_t limit = mIdleTimeoutSec;
        std::lock_guard<std::mutex> guard(session.lock);
        if (!session.endReason.empty()) {
            return false;
        }
        // Idle time counts only between lines: with a limit of 300 and lastActive 300 s ago,
        // endReason becomes "idle for 300 s (...)".
        if (limit != 0 && !session.lineRunning && SecondsSince(session.lastActive) >= limit) {
            session.endReason = "idle for " + std::to_string(limit) + " s (" + KivConfig::kSessionIdleTimeoutKey + ")";
            return false;
        }
    }
}

std::vector<AttachServer::SessionInfo> AttachServer::Sessions()
{
    std::vector<SessionInfo> sessions;
    std::lock_guard<std::mutex> guard(mLock);
    for (Session& session : mSessions) {
        // mLock is taken before the session's lock, the same order Kill uses.
        std::lock_guard<std::mutex> sessionGuard(session.lock);
        // Sessions that have finished or are ending are left out, so a killed session disappears
        // from the list at once.
        if (session.finished || !session.endReason.empty()) {
            continue;
        }
        SessionInfo info;
        info.id = session.id;
        info.uid = session.peer.uid;
        info.pid = session.peer.pid;
        info.ageSec = SecondsSince(session.started);
        info.lineRunning = session.lineRunning;
        info.idleSec = session.lineRunning ? 0 : SecondsSince(session.lastActive);
        sessions.push_back(info);
    }
    return sessions;
}

bool AttachServer::Kill(uint64_t id, const std::string& reason)
{
    std::lock_guard<std::mutex> guard(mLock);
    for (Session& session : mSessions) {
        // False for an unknown id, a finished session, or one that is already ending, so a second
        // kill of the same session reports false.
        if (session.id != id || session.finished) {
            continue;
        }
        {
            std::lock_guard<std::mutex> sessionGuard(session.lock);
            if (!session.endReason.empty()) {
                return false;
            }
            session.endReason = reason;
        }
        // The reader sees the end of its input at once and closes the session
        // after the line; writing stays open for the END and the BYE.
        session.cli.Cancel();
        shutdown(session.fd, SHUT_RD);
        return true;
    }
    return false;
}

uint64_t AttachServer::CurrentSessionId()
{
    return tAttachSessionId;
}

}  // namespace tarn::kiv
