#ifndef KIV_ATTACH_PROTOCOL_H
#define KIV_ATTACH_PROTOCOL_H

// The attach protocol between kiv-console (server) and kiv-cli (client) over
// a Unix stream socket. Every message is a frame: one type byte, the payload
// length as 4 bytes big-endian, then the payload.
//
//   server -> client, once on accept: HELLO "kiv-console <version>", or
//                                     REFUSED <reason> and the server closes
//   client -> server: LINE <console line>
//   server -> client: OUTPUT <text>...  then END <line result, 4 bytes big-endian, signed>
//   client -> server: CANCEL (empty), while its line runs: cancels that line
//   client -> server: COMPLETE <the complete words typed so far>, between lines
//   server -> client: WORDS <the words that may come next, each ended by "\n">
//   server -> client: BYE <reason>, when the console ends the session itself
//                     (an operator's "session kill", the idle time-out), in
//                     place of the END of a line that was running; then it
//                     closes
//
// A client sends its next LINE or COMPLETE only after the END or WORDS of the
// previous one, and ends the session by closing the socket. A line result of
// 0 means the line succeeded. The server closes the session after "exit", a
// malformed frame, or output that the client does not read fast enough.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::kiv {

enum class AttachFrameType : uint8_t {
    HELLO = 'H',
    REFUSED = 'R',
    LINE = 'L',
    OUTPUT = 'O',
    END = 'E',
    CANCEL = 'X',
    COMPLETE = 'C',
    WORDS = 'W',
    BYE = 'B',
};

constexpr uint32_t kAttachProtocolVersion = 1;
constexpr size_t kAttachMaxLineBytes = 64 * 1024;
constexpr size_t kAttachMaxOutputChunk = 64 * 1024;
// Largest payload either side accepts; longer frames end the session.
constexpr size_t kAttachMaxPayload = kAttachMaxOutputChunk;

enum class AttachReadResult { OK, CLOSED, TOO_LONG, FAILED };

// Writes one frame, retrying on interruption; never raises SIGPIPE. False when
// the peer is gone or the payload is longer than kAttachMaxPayload.
bool WriteAttachFrame(int fd, AttachFrameType type, std::string_view payload);

// Writes text as as many OUTPUT frames as it takes.
bool WriteAttachOutput(int fd, std::string_view text);

// Reads one frame. CLOSED when the peer closed the socket before a frame
// began; FAILED on a read error or a frame cut short; TOO_LONG when the
// announced payload exceeds maxPayload (nothing more is read).
AttachReadResult ReadAttachFrame(int fd, AttachFrameType& type, std::string& payload,
                                 size_t maxPayload = kAttachMaxPayload);

// The END payload and back.
std::string EncodeAttachResult(int32_t result);
bool DecodeAttachResult(std::string_view payload, int32_t& result);

// The WORDS payload and back.
std::string EncodeAttachWords(const std::vector<std::string>& words);
std::vector<std::string> DecodeAttachWords(std::string_view payload);

// The HELLO payload.
std::string AttachHelloText();

}  // namespace tarn::kiv

#endif
