/*
 * Trusts the peer of a connected Unix socket only when SO_PEERCRED reports this process's
 * effective user or root.
 */
#include "kiv_peer_trust.h"

#include <unistd.h>

namespace tarn::kiv {

PeerTrust CheckPeer(int fd, ucred& peer)
{
    peer = ucred{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        peer = ucred{};
        return PeerTrust::UNKNOWN;
    }
    return peer.uid == geteuid() || peer.uid == 0 ? PeerTrust::TRUSTED : PeerTrust::FOREIGN;
}

}  // namespace tarn::kiv
