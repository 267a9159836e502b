// Placement names and the table of under-file-system types.
#include "under_fs.h"

#include <cstdio>

#include "kiv_client_log.h"
#include "kiv_sdk_api.h"

namespace tarn::kiv::engine {
namespace {

// Indexed by a nibble; HexValue accepts only these upper-case digits, so a lower-case %xx never
// parses.
constexpr char kHexDigits[] = "0123456789ABCDEF";
// Five decimal digits hold every uint16_t value, up to 65535.
constexpr size_t kPartitionDigits = 5;

// The only bytes that stand for themselves in a name; every other byte, '%' and '/' included, is
// escaped, so no key byte is taken for the partition separator or for an escape.
bool IsPlainByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Types without a client: refused by name, so that a configuration asking
// for one never starts a cache that silently keeps data only locally.
int RefuseHdfs(const UnderFsOptions&, std::unique_ptr<UnderFs>&)
{
    KIV_CLIENT_LOG(KIV_LOG_ERROR, "Under-file-system type hdfs is not supported: no HDFS client is available");
    return KIV_ERR_INVALID_ARG;
}

// Type "none" succeeds with an empty tier, which OpenUnderFs's callers see as having no
// under-file-system.
int OpenNone(const UnderFsOptions&, std::unique_ptr<UnderFs>& tier)
{
    tier.reset();
    return KIV_OK;
}

struct UnderFsType {
    const char* name;
    int (*open)(const UnderFsOptions&, std::unique_ptr<UnderFs>&);
};

// OpenUnderFs searches these in order and matches a name exactly, so "Ceph" or "none " is unknown.
constexpr UnderFsType kTypes[] = {
    {"none", OpenNone},
    {"ceph", OpenRadosUnderFs},
    {"hdfs", RefuseHdfs},
};

}  // namespace

std::string UnderFsObjectName(uint16_t partition, std::string_view key)
{
    // Five digits, the '/', and the terminating NUL.
    char prefix[kPartitionDigits + 2];
    // For example, partition 7 and key "a b" give "00007/" and then "a%20b".
    std::snprintf(prefix, sizeof(prefix), "%05u/", static_cast<unsigned>(partition));
    std::string name(prefix);
    // Worst case: every key byte is escaped to three characters.
    name.reserve(name.size() + key.size() * 3);
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsPlainByte(byte)) {
            name += c;
        } else {
            name += '%';
            name += kHexDigits[byte >> 4];
            name += kHexDigits[byte & 0xF];
        }
    }
    return name;
}

std::optional<UnderFsName> ParseUnderFsObjectName(std::string_view name)
{
    // The name needs the prefix and at least one key byte, so "00007/" alone is refused.
    if (name.size() <= kPartitionDigits + 1 || name[kPartitionDigits] != '/') {
        return std::nullopt;
    }
    UnderFsName parsed;
    unsigned partition = 0;
    for (size_t i = 0; i < kPartitionDigits; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return std::nullopt;
        }
        partition = partition * 10 + static_cast<unsigned>(name[i] - '0');
    }
    // Five digits reach 99999, beyond a uint16_t, so "70000/x" is refused.
    if (partition > UINT16_MAX) {
        return std::nullopt;
    }
    parsed.partition = static_cast<uint16_t>(partition);
    for (size_t i = kPartitionDigits + 1; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (IsPlainByte(byte)) {
            parsed.key += name[i];
            continue;
        }
        // Only the form the encoder writes: %XX of a byte that needs it.
        if (byte != '%' || i + 2 >= name.size() || HexValue(name[i + 1]) < 0 || HexValue(name[i + 2]) < 0) {
            return std::nullopt;
        }
        const auto decoded = static_cast<unsigned char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
        // Refusing an escaped plain byte, such as %41 for 'A', keeps one name per key, as the
        // encoder writes it; an escaped NUL is refused too.
        if (decoded == 0 || IsPlainByte(decoded)) {
            return std::nullopt;
        }
        parsed.key += static_cast<char>(decoded);
        // Skips the two hex digits just consumed; the loop's own increment then passes the escape.
        i += 2;
    }
    // A key longer than the SDK allows is not one of ours, even if the name is well formed.
    if (parsed.key.size() > KIV_MAX_KEY_LEN) {
        return std::nullopt;
    }
    return parsed;
}

std::string UnderFsNamespace(uint32_t tenant)
{
    return "kiv." + std::to_string(tenant);
}

int OpenUnderFs(const UnderFsOptions& options, std::unique_ptr<UnderFs>& tier)
{
    for (const UnderFsType& type : kTypes) {
        // The first entry whose name matches decides: its open fills tier and its result is
        // returned unchanged.
        if (options.type == type.name) {
            return type.open(options, tier);
        }
    }
    KIV_CLIENT_LOG(KIV_LOG_ERROR, "Unknown under-file-system type " << options.type);
    return KIV_ERR_INVALID_ARG;
}

}  // namespace tarn::kiv::engine
