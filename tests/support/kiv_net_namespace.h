#ifndef KIV_NET_NAMESPACE_H
#define KIV_NET_NAMESPACE_H

#include <string>
#include <vector>

namespace tarn::kiv::test {

// Moves the calling process into a new, empty network namespace and brings
// its loopback link up (so 127.0.0.1 exists). Every call makes a fresh
// namespace; the previous one vanishes with its links. Links added
// afterwards exist for this process (and its children) only, never on the
// machine. Needs root, the `ip` tool and a single-threaded process
// (unshare(CLONE_NEWNET) applies to the calling thread only). On failure
// returns false with a reason fit for GTEST_SKIP.
bool EnterPrivateNetNamespace(std::string& reason);

// Adds a link named `name` that leads nowhere, gives it the IPv4 addresses
// in `cidrs` ("10.0.0.5/8", ...) in this order, and sets it up: a dummy link,
// or a bridge without ports where the kernel has no dummy driver. False with
// the failing command's output in error.
bool AddIsolatedLink(const std::string& name, const std::vector<std::string>& cidrs, std::string& error);

// Adds a layer-3 tunnel link without any address: the interface list then
// holds an entry whose address is null.
bool AddTunLink(const std::string& name, std::string& error);

}  // namespace tarn::kiv::test

#endif
