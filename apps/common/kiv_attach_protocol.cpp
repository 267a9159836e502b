/*
 * Frames messages on a connected stream socket as one type byte, a 4-byte big-endian payload
 * length and the payload. WriteAttachFrame sends a frame through SendAll, and ReadAttachFrame
 * receives one through ReceiveAll; both retry when a signal interrupts them. The other functions
 * build and parse payloads: OUTPUT text cut into chunks, the signed END result as four big-endian
 * bytes, the newline-ended WORDS list and the HELLO greeting. No state is kept between calls.
 */
#include "kiv_attach_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarn::kiv {

namespace {
// One type byte plus four length bytes.
constexpr size_t kHeaderBytes = 5;

bool SendAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE;
        // after a partial send the loop advances past the bytes that went out.
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads exactly length bytes; got tells how many arrived before a failure.
bool ReceiveAll(int fd, char* data, size_t length, size_t& got)
{
    got = 0;
    while (got < length) {
        const ssize_t received = recv(fd, data + got, length - got, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 is the end of the stream, so a peer that closes mid-frame leaves got below
        // length.
        if (received <= 0) {
            return false;
        }
        got += static_cast<size_t>(received);
    }
    return true;
}
}  // namespace

bool WriteAttachFrame(int fd, AttachFrameType type, std::string_view payload)
{
    // Checked before the cast, so the length always fits the 32-bit field.
    if (payload.size() > kAttachMaxPayload) {
        return false;
    }
    const auto length = static_cast<uint32_t>(payload.size());
    // The length goes most significant byte first: a 300-byte payload gives length bytes 00 00 01
    // 2C.
    const char header[kHeaderBytes] = {static_cast<char>(type), static_cast<char>(length >> 24),
                                       static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                       static_cast<char>(length)};
    return SendAll(fd, header, sizeof(header)) && SendAll(fd, payload.data(), payload.size());
}

bool WriteAttachOutput(int fd, std::string_view text)
{
    while (!text.empty()) {
        // 150000 bytes of text go out as frames of 65536, 65536 and 18928 bytes; empty text sends
        // no frame.
        const std::string_view chunk = text.substr(0, kAttachMaxOutputChunk);
        if (!WriteAttachFrame(fd, AttachFrameType::OUTPUT, chunk)) {
            return false;
        }
        text.remove_prefix(chunk.size());
    }
    return true;
}

AttachReadResult ReadAttachFrame(int fd, AttachFrameType& type, std::string& payload, size_t maxPayload)
{
    unsigned char header[kHeaderBytes];
    size_t got = 0;
    if (!ReceiveAll(fd, reinterpret_cast<char*>(header), sizeof(header), got)) {
        // No byte at all means the peer closed cleanly between frames; a partial header counts as
        // a failure.
        return got == 0 ? AttachReadResult::CLOSED : AttachReadResult::FAILED;
    }
    const uint32_t length = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) |
                            uint32_t{header[4]};
    // Rejected before any allocation; type and payload stay untouched and the payload bytes stay
    // unread in the socket.
    if (length > maxPayload) {
        return AttachReadResult::TOO_LONG;
    }
    type = static_cast<AttachFrameType>(header[0]);
    payload.assign(length, '\0');
    return ReceiveAll(fd, payload.data(), length, got) ? AttachReadResult::OK : AttachReadResult::FAILED;
}

std::string EncodeAttachResult(int32_t result)
{
    // Two's complement, most significant byte first: -1 becomes FF FF FF FF, and
    // DecodeAttachResult turns that back into -1.
    const auto value = static_cast<uint32_t>(result);
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

bool DecodeAttachResult(std::string_view payload, int32_t& result)
{
    if (payload.size() != 4) {
        return false;
    }
    uint32_t value = 0;
    for (const char c : payload) {
        value = (value << 8) | static_cast<unsigned char>(c);
    }
    result = static_cast<int32_t>(value);
    return true;
}

std::string EncodeAttachWords(const std::vector<std::string>& words)
{
    std::string payload;
    for (const std::string& word : words) {
        // Only whole words go in; at the first word that would pass kAttachMaxPayload the list
        // stops, and later words are dropped even if they are shorter.
        if (payload.size() + word.size() + 1 > kAttachMaxPayload) {
            break;
        }
        payload += word + "\n";
    }
    return payload;
}

std::vector<std::string> DecodeAttachWords(std::string_view payload)
{
    std::vector<std::string> words;
    // Text after the last newline is not returned; EncodeAttachWords ends every word with one.
    for (size_t end; (end = payload.find('\n')) != std::string_view::npos;) {
        words.emplace_back(payload.substr(0, end));
        payload.remove_prefix(end + 1);
    }
    return words;
}

std::string AttachHelloText()
{
    return "kiv-console " + std::to_string(kAttachProtocolVersion);
}

}  // namespace tarn::kiv
