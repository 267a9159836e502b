#ifndef KIV_PEER_TRUST_H
#define KIV_PEER_TRUST_H

// Who may be at the other end of the attach socket: the console serves, and
// kiv-cli talks to, only a process that runs as this process's effective user
// or as root. Anyone else could read the lines or forge their output.

#include <sys/socket.h>

namespace tarn::kiv {

enum class PeerTrust {
    TRUSTED,  // the peer runs as this user or as root
    FOREIGN,  // the peer runs as another user (peer says which)
    UNKNOWN,  // SO_PEERCRED failed (errno says why); peer is zeroed
};

// Reads the credentials of the process at the other end of the connected
// Unix socket fd into peer and judges them.
PeerTrust CheckPeer(int fd, ucred& peer);

}  // namespace tarn::kiv

#endif
