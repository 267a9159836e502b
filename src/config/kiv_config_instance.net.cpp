// Network settings of the service: the local address chosen by the address
// mask, RPC/IPC workers, TLS files, transport protocol and request executor.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"
#include "kiv_str_util.h"

namespace tarn::kiv {
namespace {

constexpr int64_t kMaxPrefixLength = 32;

// Values of KivNetConfig::protocol.
constexpr uint16_t kProtocolRdma = 0;
constexpr uint16_t kProtocolTcp = 1;
constexpr uint16_t kProtocolUnknown = 255;

// An IPv4 network in network byte order: an address matches when its masked
// value equals `network`.
struct Ipv4Network {
    in_addr_t network = 0;
    in_addr_t mask = 0;
};

// Mask of the leading `prefix` bits (0..32) in network byte order. A prefix
// of 0 is handled apart: shifting a 32-bit value by 32 is undefined.
in_addr_t PrefixMask(int64_t prefix)
{
    if (prefix == 0) {
        return 0;
    }
    return htonl(UINT32_MAX << (kMaxPrefixLength - prefix));
}

// "address/prefix" with exactly one slash, a prefix of 0 to 32 and a dotted
// address that inet_addr accepts (the all-ones address counts as unparsable).
std::optional<Ipv4Network> ParseIpMask(const std::string& ipMask)
{
    std::vector<std::string> parts;
    StrUtil::Split(ipMask, "/", parts);
    if (parts.size() != 2) {
        return std::nullopt;
    }
    int64_t prefix = 0;
    if (!StrUtil::StrToLong(parts[1], prefix) || prefix < 0 || prefix > kMaxPrefixLength) {
        return std::nullopt;
    }
    const in_addr_t address = inet_addr(parts[0].c_str());
    if (address == INADDR_NONE) {
        return std::nullopt;
    }
    const in_addr_t mask = PrefixMask(prefix);
    return Ipv4Network{address & mask, mask};
}

// The first IPv4 address of the machine's interfaces, in the order the
// system lists them, that lies inside `net`; none when there is no such
// address or the interface list cannot be read.
std::optional<std::string> FindLocalAddress(const Ipv4Network& net)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address exist (links without a hardware address).
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((address->sin_addr.s_addr & net.mask) != net.network) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

// A TLS file path: empty is acceptable only when the file is optional;
// otherwise it must fit the path limit and resolve, and is then stored in
// canonical form.
bool CheckTlsPath(std::string& path, bool optional)
{
    if (path.empty()) {
        return optional;
    }
    return path.size() <= KivConfig::kMaxPathLength && FileUtil::CanonicalizePath(path);
}

}  // namespace

int KivConfig::AutoConfigNet(const Ref<Configuration>& store)
{
    KivNetConfig& net = mNetConfig;
    net.segmentSize = static_cast<uint32_t>(store->GetInt("veyra.net.data.segment_size"));
    net.ipMask = store->GetStr("veyra.net.data.ip_mask", "");
    net.listenPort = static_cast<uint16_t>(store->GetInt("veyra.net.data.listen_port"));

    const std::optional<Ipv4Network> network = ParseIpMask(net.ipMask);
    const std::optional<std::string> address = network ? FindLocalAddress(*network) : std::nullopt;
    if (!address) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Failed to find ip with ip mask " << net.ipMask);
        return KIV_CONF_FAILED;
    }
    net.ip = *address;

    net.rpcBusyPolling = store->GetStr("veyra.net.rpc.data.busy_polling_mode", "") == "true";
    net.rpcWorkersCount = static_cast<uint16_t>(store->GetInt("veyra.net.rpc.data.workers_count"));
    net.ipcBusyPolling = store->GetStr("veyra.net.ipc.data.busy_polling_mode", "") == "true";
    net.ipcWorkersCount = static_cast<uint16_t>(store->GetInt("veyra.net.ipc.data.workers_count"));
    net.tlsEnable = store->GetStr("veyra.net.tls.enable.switch", "") == "true";

    net.caCertPath = store->GetStr("veyra.net.tls.ca.cert.path", "");
    net.caCrlPath = store->GetStr("veyra.net.tls.ca.crl.path", "");
    net.serverCertPath = store->GetStr("veyra.net.tls.server.cert.path", "");
    net.serverKeyPath = store->GetStr("veyra.net.tls.server.key.path", "");
    net.serverKeyPassPath = store->GetStr("veyra.net.tls.server.key.pass.path", "");
    net.decrypterLibPath = store->GetStr("veyra.net.tls.server.decrypter.lib.path", "");
    net.sslLibDir = store->GetStr("veyra.net.tls.server.ssl.lib.dir", "");

    if (net.tlsEnable) {
        if (!CheckTlsPath(net.caCertPath, false) || !CheckTlsPath(net.serverCertPath, false) ||
            !CheckTlsPath(net.serverKeyPath, false)) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid ca path.");
            return KIV_CONF_FAILED;
        }
        if (!CheckTlsPath(net.caCrlPath, true)) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid crl path.");
            return KIV_CONF_FAILED;
        }
        if (!CheckTlsPath(net.serverKeyPassPath, true)) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid key password path.");
            return KIV_CONF_FAILED;
        }
        if (!CheckTlsPath(net.decrypterLibPath, true)) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid decrypter Lib Path.");
            return KIV_CONF_FAILED;
        }
    }

    const std::string protocol = store->GetStr("veyra.net.data.protocol", "");
    if (protocol == "rdma") {
        net.protocol = kProtocolRdma;
    } else if (protocol == "tcp") {
        net.protocol = kProtocolTcp;
    } else {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid configuration with protocol items: " << protocol);
        net.protocol = kProtocolUnknown;
    }

    net.executorThreadNum = static_cast<uint16_t>(store->GetInt("veyra.net.request.executor.thread.num"));
    net.executorQueueSize = static_cast<uint16_t>(store->GetInt("veyra.net.request.executor.queue.size"));
    return KIV_CONF_OK;
}

}  // namespace tarn::kiv
