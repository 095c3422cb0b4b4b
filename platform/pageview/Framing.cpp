/*
 * Turns typed messages into length-prefixed byte frames and back, over a file descriptor.
 * WriteFrame encodes one frame and pushes out its bytes; ReadFrame asks the decoder for a finished
 * frame and feeds it another chunk when there is none. The decoder keeps unread bytes between
 * calls, so one decoder must stay with one stream. The payload reader and writer handle the fields
 * inside a frame in the same byte order.
 */
#include "platform/pageview/Framing.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace guitarfx::pageview {

namespace {

// Shifting fixes the byte order whatever the machine's own is: 258 is written as 02 01 00 00.
void AppendU32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

std::uint32_t LoadU32(const char* p)
{
    std::uint32_t value = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
    // bits.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return value;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    bool useSend = true;
    while (size > 0) {
        ssize_t written = useSend ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // ENOTSOCK means nothing was sent, so the same bytes go again through write, which
            // also takes pipes and files.
            if (useSend && errno == ENOTSOCK) {
                useSend = false;
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::string EncodeFrame(FrameType type, std::string_view payload)
{
    std::string out;
    out.reserve(kFrameHeaderSize + payload.size());
    out.push_back(static_cast<char>(type));
    AppendU32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

bool FrameDecoder::Feed(std::string_view bytes)
{
    if (failed)
        return false;
    // Drop what earlier frames used before growing the buffer.
    if (consumed > 0 && consumed * 2 >= buffered.size()) {
        // Waiting until half is used keeps the moving cheap: with 100 bytes buffered, 40 consumed
        // moves nothing, while 50 shifts the rest down.
        buffered.erase(0, consumed);
        consumed = 0;
    }
    buffered.append(bytes);
    // An oversized length is caught as soon as its header is complete, before the payload piles
    // up. The 1 skips the type byte. Next repeats the check for headers further back in the
    // buffer.
    if (buffered.size() - consumed >= kFrameHeaderSize &&
        LoadU32(buffered.data() + consumed + 1) > maxPayload)
        failed = true;
    return !failed;
}

std::optional<Frame> FrameDecoder::Next()
{
    if (failed || buffered.size() - consumed < kFrameHeaderSize)
        return std::nullopt;
    const char* header = buffered.data() + consumed;
    std::uint32_t length = LoadU32(header + 1);
    if (length > maxPayload) {
        failed = true;
        return std::nullopt;
    }
    // The subtraction cannot wrap, since a whole header is known to be buffered here.
    if (buffered.size() - consumed - kFrameHeaderSize < length)
        return std::nullopt;
    Frame frame{static_cast<FrameType>(static_cast<unsigned char>(header[0])),
                buffered.substr(consumed + kFrameHeaderSize, length)};
    consumed += kFrameHeaderSize + length;
    if (consumed == buffered.size()) {
        buffered.clear();
        consumed = 0;
    }
    return frame;
}

ReadStatus ReadFrame(int fd, FrameDecoder& decoder, Frame& out)
{
    char chunk[64 * 1024];
    for (;;) {
        // One read can bring several frames, so those already buffered are handed out before read
        // may block.
        if (auto frame = decoder.Next()) {
            out = std::move(*frame);
            return ReadStatus::Frame;
        }
        if (decoder.Failed())
            return ReadStatus::TooLarge;
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return ReadStatus::IoError;
        }
        if (got == 0)
            return decoder.MidFrame() ? ReadStatus::Truncated : ReadStatus::EndOfStream;
        decoder.Feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
}

bool WriteFrame(int fd, FrameType type, std::string_view payload)
{
    // Refuses what a decoder with the default limit would break on, and keeps the size within the
    // 32-bit length field.
    if (payload.size() > kMaxFramePayload)
        return false;
    std::string frame = EncodeFrame(type, payload);
    return WriteAll(fd, frame.data(), frame.size());
}

PayloadWriter& PayloadWriter::U32(std::uint32_t value)
{
    AppendU32(bytes, value);
    return *this;
}

PayloadWriter& PayloadWriter::Text(std::string_view text)
{
    AppendU32(bytes, static_cast<std::uint32_t>(text.size()));
    bytes.append(text);
    return *this;
}

PayloadWriter& PayloadWriter::Rest(std::string_view rest)
{
    bytes.append(rest);
    return *this;
}

std::optional<std::uint32_t> PayloadReader::U32()
{
    if (bytes.size() < 4)
        return std::nullopt;
    std::uint32_t value = LoadU32(bytes.data());
    bytes.remove_prefix(4);
    return value;
}

// The view returned points into the payload given to the constructor, which must outlive it. When
// the text is cut short, its four length bytes are already consumed.
std::optional<std::string_view> PayloadReader::Text()
{
    auto length = U32();
    if (!length || *length > bytes.size())
        return std::nullopt;
    std::string_view text = bytes.substr(0, *length);
    bytes.remove_prefix(*length);
    return text;
}

std::string_view PayloadReader::Rest()
{
    std::string_view rest = bytes;
    bytes = {};
    return rest;
}

} // namespace guitarfx::pageview
