/*
 * Sets up a private network namespace and adds links to it by running the ip tool through
 * RunCommand. Each helper builds one ip command line. A nonzero status becomes an error text that
 * repeats the command and its combined output.
 */
#include "kiv_net_namespace.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include "kiv_root_check.h"
#include "kiv_run_command.h"

namespace tarn::kiv::test {
namespace {

bool RunIp(const std::vector<std::string>& args, std::string& error)
{
    // The status is -1 when ip cannot be found or started, and ip's exit status otherwise. An
    // error then reads "ip link set lo up failed with status 2: " followed by ip's output.
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    const int status = RunCommand(argv, "", &output);
    if (status == 0) {
        return true;
    }
    error = "ip";
    for (const std::string& arg : args) {
        error += " " + arg;
    }
    error += " failed with status " + std::to_string(status) + ": " + output;
    return false;
}

}  // namespace

bool EnterPrivateNetNamespace(std::string& reason)
{
    if (!IsRoot()) {
        reason = NeedsRootReason("create a private network namespace");
        return false;
    }
    if (!HaveProgram("ip")) {
        reason = "the ip tool (iproute2) is not installed; it configures links in the private network namespace";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) +
                 " (the process must be single-threaded and allowed to create namespaces)";
        return false;
    }
    return RunIp({"link", "set", "lo", "up"}, reason);
}

bool AddIsolatedLink(const std::string& name, const std::vector<std::string>& cidrs, std::string& error)
{
    std::string dummyError;
    // The bridge is tried only when adding a dummy link failed. If both fail, error holds both
    // outputs joined by "; ", dummy first.
    if (!RunIp({"link", "add", name, "type", "dummy"}, dummyError) &&
        !RunIp({"link", "add", name, "type", "bridge"}, error)) {
        error = dummyError + "; " + error;
        return false;
    }
    // Addresses go on in order, and the first failure stops the loop, leaving the link created but
    // not set up.
    for (const std::string& cidr : cidrs) {
        if (!RunIp({"addr", "add", cidr, "dev", name}, error)) {
            return false;
        }
    }
    return RunIp({"link", "set", name, "up"}, error);
}

bool AddTunLink(const std::string& name, std::string& error)
{
    return RunIp({"tuntap", "add", "dev", name, "mode", "tun"}, error);
}

}  // namespace tarn::kiv::test
