#ifndef KIV_TEST_ATTACH_CLIENT_H
#define KIV_TEST_ATTACH_CLIENT_H

// A raw client of the attach protocol, for what kiv-cli never does: sending
// malformed frames, not reading, interleaving sessions line by line.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kiv_attach_protocol.h"

namespace tarn::kiv::test {

class AttachClient {
public:
    // Connects and reads the greeting; Fd() is -1 when either fails.
    explicit AttachClient(const std::string& path, int receiveTimeoutSec = 15)
    {
        mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        timeval timeout{receiveTimeoutSec, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string hello;
        if (connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || Next(hello) != 'H') {
            close(mFd);
            mFd = -1;
        }
    }
    ~AttachClient()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    AttachClient(const AttachClient&) = delete;
    AttachClient& operator=(const AttachClient&) = delete;

    int Fd() const { return mFd; }

    // The next frame's type, or 0 when the connection ended or failed.
    char Next(std::string& payload)
    {
        AttachFrameType type{};
        return ReadAttachFrame(mFd, type, payload) == AttachReadResult::OK ? static_cast<char>(type) : 0;
    }

    bool Send(const std::string& line) { return WriteAttachFrame(mFd, AttachFrameType::LINE, line); }

    // Collects output up to the END of the running line; false when the
    // session ended first.
    bool Finish(std::string& output, int32_t& result)
    {
        output.clear();
        for (std::string payload;;) {
            const char type = Next(payload);
            if (type == 'O') {
                output += payload;
            } else if (type == 'E') {
                return DecodeAttachResult(payload, result);
            } else {
                return false;
            }
        }
    }

    // Runs a line; its output, or "<session ended>".
    std::string Run(const std::string& line)
    {
        std::string output;
        int32_t result = 0;
        return Send(line) && Finish(output, result) ? output : "<session ended>";
    }

    // True when the server closes the connection (after whatever it still
    // sent, a frame cut short included) within the receive time-out.
    bool SeesEnd()
    {
        for (char buffer[65536];;) {
            const ssize_t got = recv(mFd, buffer, sizeof(buffer), 0);
            if (got == 0) {
                return true;
            }
            if (got < 0) {
                return errno == ECONNRESET;
            }
        }
    }

private:
    int mFd = -1;
};

}  // namespace tarn::kiv::test

#endif
