/*
 * Encodes and strictly decodes the text forms of node names, node records and the node id file.
 * Decoding walks a string_view: NextLine cuts off one line ending in "\n", FieldOf checks the
 * line's key and single space, and ParseDecimal bounds each number, so any deviation makes the
 * whole decode return false. Encoding writes the fields in the order the decoders read them.
 */
#include "node_record.h"

#include <cstdint>
#include <set>

namespace tarn::kiv::cluster {

namespace {

bool ValidAddress(std::string_view address)
{
    // 1 to 255 characters, each a letter, digit or one of ".:_%-".
    if (address.empty() || address.size() > 255) {
        return false;
    }
    for (const char c : address) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && c != '.' && c != ':' && c != '_' && c != '%' && c != '-') {
            return false;
        }
    }
    return true;
}

// Takes the next line of text (without its "\n") into line; false when no
// complete line is left.
bool NextLine(std::string_view& text, std::string_view& line)
{
    const size_t end = text.find('\n');
    // A last line without "\n" is not taken, so text that does not end in "\n" fails its decode.
    if (end == std::string_view::npos) {
        return false;
    }
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

// "KEY VALUE" with exactly one space: value receives VALUE.
bool FieldOf(std::string_view line, std::string_view key, std::string_view& value)
{
    // The value must be non-empty ("port " fails) but may hold spaces, as "disk 0 0" needs.
    if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
        return false;
    }
    value = line.substr(key.size() + 1);
    return true;
}

bool ParseDisk(std::string_view value, CmDiskInfo& disk)
{
    // The split is at the first space; a second space lands in the state part and fails
    // ParseDecimal.
    const size_t space = value.find(' ');
    uint64_t id = 0;
    uint64_t state = 0;
    if (space == std::string_view::npos || !ParseDecimal(value.substr(0, space), UINT16_MAX, id) ||
        !ParseDecimal(value.substr(space + 1), INT32_MAX, state)) {
        return false;
    }
    disk.diskId = static_cast<uint16_t>(id);
    disk.status = static_cast<int32_t>(state);
    return true;
}

}  // namespace

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value)
{
    // "0" passes; "" and "05" do not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checking before each step keeps value * 10 + digit within max: with max 65535 and value
        // 6553, digit 5 passes ((65535 - 5) / 10 = 6553) and gives 65535, digit 6 fails ((65535 -
        // 6) / 10 = 6552). Testing digit > max first keeps max - digit from wrapping.
        if (c < '0' || c > '9' || digit > max || value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

std::string NodeName(const CmNodeId& id)
{
    return std::to_string(id.groupId) + "." + std::to_string(id.nodeId);
}

bool ParseNodeName(std::string_view text, CmNodeId& id)
{
    // The first dot splits the text, so "1.5.2" fails because "5.2" is no decimal; the group may
    // be 0, the node never.
    const size_t dot = text.find('.');
    uint64_t group = 0;
    uint64_t node = 0;
    if (dot == std::string_view::npos || !ParseDecimal(text.substr(0, dot), UINT16_MAX, group) ||
        !ParseDecimal(text.substr(dot + 1), UINT16_MAX, node) || node == 0) {
        return false;
    }
    id = CmNodeId(static_cast<uint16_t>(group), static_cast<uint16_t>(node));
    return true;
}

std::string EncodeNodeInfo(const CmNodeInfo& info)
{
    std::string text = "node " + NodeName(info.id) + "\naddress " + info.ip + "\nport " + std::to_string(info.port) +
                       "\nstatus " + std::to_string(info.status) + "\n";
    for (const auto& disk : info.disks) {
        text += "disk " + std::to_string(disk.diskId) + " " + std::to_string(disk.status) + "\n";
    }
    return text;
}

bool DecodeNodeInfo(std::string_view text, CmNodeInfo& info)
{
    std::string_view line;
    std::string_view value;
    uint64_t number = 0;
    if (!NextLine(text, line) || !FieldOf(line, "node", value) || !ParseNodeName(value, info.id)) {
        return false;
    }
    if (!NextLine(text, line) || !FieldOf(line, "address", value) || !ValidAddress(value)) {
        return false;
    }
    info.ip.assign(value);
    if (!NextLine(text, line) || !FieldOf(line, "port", value) || !ParseDecimal(value, UINT16_MAX, number) ||
        number == 0) {
        return false;
    }
    info.port = static_cast<uint16_t>(number);
    if (!NextLine(text, line) || !FieldOf(line, "status", value) || !ParseDecimal(value, UINT16_MAX, number)) {
        return false;
    }
    info.status = static_cast<uint16_t>(number);
    info.disks.clear();
    std::set<uint16_t> seen;
    while (!text.empty()) {
        CmDiskInfo disk;
        // Every remaining line must be a disk line. The size check comes before the read, so a
        // 1025th disk fails, and seen rejects a repeated disk id.
        if (info.disks.size() == kMaxDisks || !NextLine(text, line) || !FieldOf(line, "disk", value) ||
            !ParseDisk(value, disk) || !seen.insert(disk.diskId).second) {
            return false;
        }
        info.disks.push_back(disk);
    }
    return true;
}

std::string EncodeNodeIdFile(const CmNodeId& id)
{
    return "node " + NodeName(id) + "\n";
}

bool DecodeNodeIdFile(std::string_view text, CmNodeId& id)
{
    std::string_view line;
    std::string_view value;
    // text.empty() after the first line demands exactly one line.
    return NextLine(text, line) && text.empty() && FieldOf(line, "node", value) && ParseNodeName(value, id);
}

}  // namespace tarn::kiv::cluster
