#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Framed binary messages between the editor and the page-view helper:
// one type byte, a 4-byte little-endian payload length, then the payload.
namespace guitarfx::pageview {

constexpr std::size_t kFrameHeaderSize = 5;
constexpr std::size_t kMaxFramePayload = 64u * 1024u * 1024u;

enum class FrameType : std::uint8_t {
    // editor -> helper
    Navigate = 1,         // URL text
    Evaluate = 2,         // script text
    ResourceReply = 3,    // id, status, MIME, body
    NavigationReply = 4,  // id, allow byte
    // helper -> editor
    Ready = 32,              // empty
    PageMessage = 33,        // JSON text posted by the page shim
    ResourceRequest = 34,    // id, path with query
    NavigationRequest = 35,  // id, URL
    NewWindow = 36,          // URL
};

struct Frame {
    FrameType type{};
    std::string payload;
};

std::string EncodeFrame(FrameType type, std::string_view payload);

// Incremental decoder: bytes may arrive in any split. Once a length above the limit is seen
// the stream is broken for good, since there is no way to find the next header.
class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t maxPayload = kMaxFramePayload) : maxPayload(maxPayload) {}

    // Returns false once the stream is broken.
    bool Feed(std::string_view bytes);
    std::optional<Frame> Next();
    bool Failed() const { return failed; }
    // Bytes of an unfinished frame are buffered: end of stream now means a truncated frame.
    bool MidFrame() const { return !failed && buffered.size() > consumed; }

private:
    std::size_t maxPayload;
    std::string buffered;
    std::size_t consumed = 0;
    bool failed = false;
};

enum class ReadStatus { Frame, EndOfStream, Truncated, TooLarge, IoError };

// Blocks until a whole frame is decoded or the stream ends or fails.
ReadStatus ReadFrame(int fd, FrameDecoder& decoder, Frame& out);
// Writes the whole frame (retrying short writes and EINTR); false when the peer is gone.
// Uses send with MSG_NOSIGNAL on sockets so a dead peer gives an error, not SIGPIPE.
bool WriteFrame(int fd, FrameType type, std::string_view payload);

// Fields inside a payload: 32-bit little-endian numbers and length-prefixed texts.
class PayloadWriter {
public:
    PayloadWriter& U32(std::uint32_t value);
    PayloadWriter& Text(std::string_view text);
    PayloadWriter& Rest(std::string_view bytes);
    const std::string& Bytes() const { return bytes; }

private:
    std::string bytes;
};

class PayloadReader {
public:
    explicit PayloadReader(std::string_view bytes) : bytes(bytes) {}
    std::optional<std::uint32_t> U32();
    std::optional<std::string_view> Text();
    std::string_view Rest();

private:
    std::string_view bytes;
};

} // namespace guitarfx::pageview
