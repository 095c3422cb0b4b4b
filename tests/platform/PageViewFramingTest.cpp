/*
 * Checks the byte framing used between the client and the helper at three levels: the decoder fed
 * from memory, frames read from and written to a socket, and the fields inside a payload. The
 * decoder takes bytes in pieces of any size through Feed and gives out finished frames through
 * Next. Length limits and cut-off input are tested as closely as the round trips, because a stream
 * whose frame boundary is lost cannot be resumed.
 */
#include "platform/pageview/Framing.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace guitarfx::pageview {
namespace {

using namespace std::string_literals;

struct FramingCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::string payload;
};

class FramingRoundTrip : public ::testing::TestWithParam<FramingCase> {};

// Every payload survives encoding and decoding whatever the split of the bytes.
TEST_P(FramingRoundTrip, DecodesWholeAndBytewiseAndInChunks)
{
    const std::string payload = GetParam().payload;
    const std::string encoded = EncodeFrame(FrameType::PageMessage, payload);
    ASSERT_EQ(encoded.size(), kFrameHeaderSize + payload.size());

    // The whole frame at once, single bytes, and an odd size that puts the cuts at uneven places:
    // the 1 MiB payload takes 257 feeds of 4093 bytes.
    for (std::size_t chunk : {encoded.size(), std::size_t{1}, std::size_t{4093}}) {
        if (chunk == 1 && payload.size() > 4096)
            continue;  // bytewise is for the small cases
        FrameDecoder decoder;
        std::optional<Frame> frame;
        for (std::size_t at = 0; at < encoded.size(); at += chunk) {
            // Checks the result of the previous feed, so a frame that came out too early is caught
            // on the next pass. substr shortens the last piece to what is left.
            EXPECT_FALSE(frame.has_value()) << "frame before all bytes arrived";
            ASSERT_TRUE(decoder.Feed(std::string_view(encoded).substr(at, chunk)));
            frame = decoder.Next();
        }
        ASSERT_TRUE(frame.has_value()) << "chunk " << chunk;
        EXPECT_EQ(frame->type, FrameType::PageMessage);
        EXPECT_EQ(frame->payload, payload);
        // Nothing may be left behind: neither a half-read frame nor a second one.
        EXPECT_FALSE(decoder.MidFrame());
        EXPECT_FALSE(decoder.Next().has_value());
    }
}

// The s suffix keeps the embedded NULs, giving 4 bytes; a plain literal would end at the first NUL
// and test only "a".
INSTANTIATE_TEST_SUITE_P(Payloads, FramingRoundTrip,
                         ::testing::Values(FramingCase{"Empty", ""},
                                           FramingCase{"EmbeddedNul", "a\0b\0"s},
                                           FramingCase{"Utf8", "\"\\\xe2\x80\xa8\xc3\xa9"},
                                           FramingCase{"OneMiB", std::string(1u << 20, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, SeveralFramesInOneFeedComeOutInOrder)
{
    std::string bytes = EncodeFrame(FrameType::Navigate, "one") + EncodeFrame(FrameType::Evaluate, "") +
                        EncodeFrame(FrameType::NewWindow, "three");
    FrameDecoder decoder;
    ASSERT_TRUE(decoder.Feed(bytes));
    std::vector<std::pair<FrameType, std::string>> got;
    // The loop ends on an empty optional, not on an empty payload, so the middle frame must not
    // cut it short.
    while (auto frame = decoder.Next())
        got.emplace_back(frame->type, frame->payload);
    EXPECT_EQ(got, (std::vector<std::pair<FrameType, std::string>>{
                       {FrameType::Navigate, "one"}, {FrameType::Evaluate, ""}, {FrameType::NewWindow, "three"}}));
}

TEST(Framing, OversizedLengthIsRefusedBeforeItsPayloadArrives)
{
    // The limit is inclusive: 16 bytes pass and 17 are refused. After the refusal even a small
    // valid frame is rejected.
    FrameDecoder decoder(16);
    EXPECT_TRUE(decoder.Feed(EncodeFrame(FrameType::PageMessage, std::string(16, 'a'))));
    ASSERT_TRUE(decoder.Next().has_value());
    // Only the header of a 17-byte frame: refused at once, and for good.
    EXPECT_FALSE(decoder.Feed(EncodeFrame(FrameType::PageMessage, std::string(17, 'b')).substr(0, 5)));
    EXPECT_TRUE(decoder.Failed());
    EXPECT_FALSE(decoder.Next().has_value());
    EXPECT_FALSE(decoder.Feed(EncodeFrame(FrameType::PageMessage, "ok")));
}

// Reads everything written to one end of a socket pair, then closed.
ReadStatus ReadAfterWriting(const std::string& bytes, Frame& frame, std::size_t maxPayload = kMaxFramePayload)
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Writing happens on its own thread because a large frame could fill the socket buffer and
    // block before anyone reads. Closing the end afterwards is what gives the reader its end of
    // stream.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::write(pair[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::close(pair[1]);
    });
    FrameDecoder decoder(maxPayload);
    ReadStatus status = ReadFrame(pair[0], decoder, frame);
    // Drain so the writer never blocks on a refused stream.
    char sink[4096];
    // Runs until the writer has closed its end, so the join below cannot hang.
    while (::read(pair[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    ::close(pair[0]);
    return status;
}

TEST(Framing, ReadFrameReportsHowTheStreamEnded)
{
    // Three bytes stop inside the header and two bytes short stops inside the payload. Both count
    // as truncated, while a stream that ends before any byte is a normal end.
    const std::string whole = EncodeFrame(FrameType::Evaluate, "payload");
    struct Case {
        const char* name;
        std::string bytes;
        ReadStatus expected;
    } cases[] = {
        {"whole frame", whole, ReadStatus::Frame},
        {"nothing", "", ReadStatus::EndOfStream},
        {"end mid-header", whole.substr(0, 3), ReadStatus::Truncated},
        {"end mid-payload", whole.substr(0, whole.size() - 2), ReadStatus::Truncated},
        {"oversized length", EncodeFrame(FrameType::Evaluate, std::string(100, 'z')), ReadStatus::TooLarge},
    };
    for (const auto& c : cases) {
        Frame frame;
        // With a limit of 64, the 7-byte payload fits and the 100-byte one is too large.
        EXPECT_EQ(ReadAfterWriting(c.bytes, frame, 64), c.expected) << c.name;
        if (c.expected == ReadStatus::Frame) {
            EXPECT_EQ(frame.payload, "payload");
        }
    }
}

TEST(Framing, WriteFrameToAClosedPeerFailsWithoutSignal)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    // Writing to a closed peer raises SIGPIPE by default, which would end the whole test process,
    // so getting a plain false back is the point here.
    EXPECT_FALSE(WriteFrame(pair[0], FrameType::Navigate, "x"));
    ::close(pair[0]);
}

TEST(Framing, PayloadFieldsRoundTripAndShortInputIsRefused)
{
    // Fields must be read in the order they were written, and Rest comes last because it takes all
    // that remains, NULs included.
    std::string bytes = PayloadWriter().U32(0xA1B2C3D4u).Text("mime/type").Rest("body\0x"s).Bytes();
    PayloadReader reader(bytes);
    EXPECT_EQ(reader.U32(), 0xA1B2C3D4u);
    EXPECT_EQ(reader.Text(), "mime/type");
    EXPECT_EQ(reader.Rest(), "body\0x"s);

    PayloadReader shortNumber(std::string_view("\x01\x02", 2));
    EXPECT_FALSE(shortNumber.U32().has_value());
    // Builds a text field by hand that announces 10 bytes but has only 3 behind it.
    std::string overlong = PayloadWriter().U32(10).Rest("abc").Bytes();
    PayloadReader shortText(overlong);
    EXPECT_FALSE(shortText.Text().has_value());
}

} // namespace
} // namespace guitarfx::pageview
