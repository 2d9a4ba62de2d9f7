/*
 * Checks the WebSocket code on byte strings alone: the handshake key, the frame reader and the
 * frame writer. Most reader tests build masked frames with the writer and run them through
 * ReadAll, which feeds them in pieces and collects the messages or the close code of the failure.
 * Malformed input that the writer would not produce is patched or spelled out by hand. Cutting the
 * same bytes into different pieces must not change the result.
 */
#include "web/ZelWebSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::web {
namespace {

// Spelled out again in the frames built by hand below. The reader takes the mask from the frame,
// so the value itself does not matter.
const uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};

TEST(WebSocketHandshake, AcceptKeyIsTheKnownAnswer) {
    // The example of RFC 6455 section 1.3.
    EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A key must be the Base64 of 16 bytes, 24 characters with two "=" at the end. Those here lack
    // the padding, spoil it, hold a character outside the alphabet or pad once too often.
    for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=!",
                            "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQ==="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(AcceptKey(bad));
    }
    // One, two and three bytes cover the endings with two, one and no padding characters.
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
}

// Everything a reader makes of the bytes, fed in pieces of at most step bytes.
struct Read {
    // Those completed before a failure are kept.
    std::vector<Message> messages;
    bool failed = false;
    uint16_t code = 0;
};

// Asks for messages until there are none before it feeds more, because one piece can complete
// several. Feed may take less than it is offered, so the position moves by what it took.
Read ReadAll(const std::string& bytes, size_t step) {
    FrameReader reader;
    Read out;
    size_t at = 0;
    for (;;) {
        Message m;
        const FrameReader::Result r = reader.Next(&m);
        if (r == FrameReader::Result::Message) {
            out.messages.push_back(m);
            continue;
        }
        if (r == FrameReader::Result::Failed) {
            out.failed = true;
            out.code = reader.errorCode();
            return out;
        }
        // Input that ends inside a frame also comes back as not failed, so tests have to check the
        // number of messages as well.
        if (at == bytes.size()) return out;
        at += reader.Feed(bytes.data() + at, std::min(step, bytes.size() - at));
    }
}

std::string Masked(Opcode op, std::string_view payload, bool fin = true) {
    return EncodeFrame(op, payload, fin, kMask);
}

TEST(WebSocketReader, ReassemblesFragmentsAroundControlFrames) {
    const std::string bytes = Masked(Opcode::Text, "hel", false) + Masked(Opcode::Ping, "p") +
                              Masked(Opcode::Continuation, "lo ", false) +
                              Masked(Opcode::Continuation, "w\xC3\xB6rld") +
                              EncodeClose(1001, "bye", kMask);
    // Steps of one byte split headers, masks and the two-byte character; the whole string at once
    // puts several messages into one Feed.
    for (const size_t step : {size_t(1), size_t(3), bytes.size()}) {
        SCOPED_TRACE(step);
        const Read r = ReadAll(bytes, step);
        ASSERT_FALSE(r.failed);
        ASSERT_EQ(r.messages.size(), 3u);
        // The ping arrives inside the text and is complete at once, so it comes out before the
        // message it interrupts.
        EXPECT_EQ(r.messages[0].opcode, Opcode::Ping);
        EXPECT_EQ(r.messages[0].payload, "p");
        EXPECT_EQ(r.messages[1].opcode, Opcode::Text);
        EXPECT_EQ(r.messages[1].payload, "hello w\xC3\xB6rld");
        EXPECT_EQ(r.messages[2].opcode, Opcode::Close);
        EXPECT_EQ(r.messages[2].closeCode, 1001);
        EXPECT_EQ(r.messages[2].payload, "bye");
    }
}

TEST(WebSocketReader, TakesEveryLengthFormUpToTheBound) {
    // 125 is the last length held in the 7-bit field, 126 the first and 65535 the last in the
    // 16-bit form. kMaxMessage itself is still allowed; one byte more is refused in the next test.
    for (const size_t n : {size_t(0), size_t(125), size_t(126), size_t(65535), kMaxMessage}) {
        SCOPED_TRACE(n);
        const std::string payload(n, 'x');
        const Read r = ReadAll(Masked(Opcode::Binary, payload), 4096);
        ASSERT_FALSE(r.failed);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].payload, payload);
    }
}

TEST(WebSocketReader, RefusesWhatTheProtocolForbids) {
    std::string unmasked = EncodeFrame(Opcode::Text, "hi");
    std::string reserved = Masked(Opcode::Text, "hi");
    // Sets a reserved bit, turning the first byte 0x81 into 0xC1.
    reserved[0] = static_cast<char>(reserved[0] | 0x40);
    std::string unknownOp = Masked(Opcode::Text, "hi");
    // The final-fragment bit with opcode 3, which the protocol leaves undefined.
    unknownOp[0] = static_cast<char>(0x83);
    // 5 as a 16-bit length, and 200 as a 64-bit one: not the shortest forms.
    const std::string longForm16 =
        std::string("\x81\xFE\x00\x05", 4) + "\x37\xFA\x21\x3D" + "xxxxx";
    // The explicit counts keep zero bytes in the strings, which a plain literal would end at. No
    // payload follows, so the header alone must bring the refusal.
    std::string longForm64 =
        std::string("\x81\xFF", 2) + std::string(7, '\0') + "\xC8" + "\x37\xFA\x21\x3D";
    // The top bit of a 64-bit length must be clear. The frame is also far too big, but the
    // protocol error is the one expected.
    std::string huge = std::string("\x82\xFF", 2) + std::string(8, '\xFF') + "\x37\xFA\x21\x3D";
    // 0x82 is the mask bit with a length of 2, and 0x03E7 is 999, just below the lowest valid
    // code.
    const std::string bigCloseCode =
        std::string("\x88\x82", 2) + std::string(4, '\0') + std::string("\x03\xE7", 2);
    struct Case {
        const char* label;
        std::string bytes;
        uint16_t code;
    } cases[] = {
        {"unmasked", unmasked, kCloseProtocol},
        {"reserved bit", reserved, kCloseProtocol},
        {"unknown opcode", unknownOp, kCloseProtocol},
        {"fragmented ping", Masked(Opcode::Ping, "p", false), kCloseProtocol},
        {"control over 125", Masked(Opcode::Ping, std::string(126, 'p')), kCloseProtocol},
        {"continuation alone", Masked(Opcode::Continuation, "x"), kCloseProtocol},
        {"text inside text", Masked(Opcode::Text, "a", false) + Masked(Opcode::Text, "b"),
         kCloseProtocol},
        {"long form 16", longForm16, kCloseProtocol},
        {"long form 64", longForm64, kCloseProtocol},
        {"length beyond 63 bits", huge, kCloseProtocol},
        {"close of one byte", Masked(Opcode::Close, "x"), kCloseProtocol},
        {"close code 999", bigCloseCode, kCloseProtocol},
        {"close code 1005", EncodeClose(1005, "", kMask), kCloseProtocol},
        {"text not utf-8", Masked(Opcode::Text, "\xC3\x28"), kCloseInvalidData},
        {"fragments not utf-8",
         Masked(Opcode::Text, "\xE2\x82", false) + Masked(Opcode::Continuation, "("),
         kCloseInvalidData},
        {"message too big", Masked(Opcode::Text, std::string(kMaxMessage + 1, 'x')), kCloseTooBig},
        {"fragments too big",
         Masked(Opcode::Text, std::string(kMaxMessage, 'x'), false) +
             Masked(Opcode::Continuation, "x"),
         kCloseTooBig},
    };
    // In the UTF-8 cases, C3 needs a continuation byte and 28 is none; E2 82 may end a fragment,
    // but "(" cannot finish the character. The bound applies to the whole message, so kMaxMessage
    // bytes and one more in a second fragment are too big.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Read r = ReadAll(c.bytes, 7);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.code, c.code);
    }
}

TEST(WebSocketReader, RefusesAnOversizeFrameFromItsHeaderAlone) {
    // A peer announcing a frame past the bound is refused before it sends the payload: the
    // reader holds the header and nothing else.
    std::string header = Masked(Opcode::Binary, std::string(kMaxMessage + 1, 'x'));
    // 2 bytes, 8 of extended length and 4 of mask: the whole header and no payload.
    header.resize(14);
    FrameReader reader;
    // Feed takes the header without complaint; the failure shows only in Next, and after it Feed
    // takes nothing.
    EXPECT_EQ(reader.Feed(header.data(), header.size()), header.size());
    Message m;
    EXPECT_EQ(reader.Next(&m), FrameReader::Result::Failed);
    EXPECT_EQ(reader.errorCode(), kCloseTooBig);
    EXPECT_EQ(reader.Feed("more", 4), 0u);
}

TEST(WebSocketWriter, EncodesLengthsAndCutsACloseReasonAtACharacter) {
    EXPECT_EQ(EncodeFrame(Opcode::Text, "hi"), std::string("\x81\x02hi", 4));
    EXPECT_EQ(EncodeFrame(Opcode::Text, std::string(126, 'a')).substr(0, 4),
              std::string("\x81\x7E\x00\x7E", 4));
    // 65536 is the first length too big for 16 bits, so the marker 127 and eight bytes follow,
    // highest first.
    EXPECT_EQ(EncodeFrame(Opcode::Binary, std::string(65536, 'a')).substr(0, 10),
              std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    // Without the final-fragment bit, 0x81 becomes 0x01.
    EXPECT_EQ(EncodeFrame(Opcode::Text, "hi", false)[0], '\x01');
    // 62 two-byte characters and one more: the frame holds 123 bytes of reason at most.
    std::string reason;
    for (int i = 0; i < 63; ++i) reason += "\xC3\xB6";
    const std::string close = EncodeClose(1000, reason);
    ASSERT_LE(close.size(), 2 + kMaxControl);
    // Masked this time, because the reader refuses unmasked frames.
    const Read r = ReadAll(EncodeClose(1000, reason, kMask), 100);
    ASSERT_EQ(r.messages.size(), 1u);
    // The reason is 126 bytes and 123 would fit, but that cuts the 62nd character in half. So 61
    // whole ones stay, 122 bytes.
    EXPECT_EQ(r.messages[0].payload.size(), 122u);
}

}  // namespace
}  // namespace zel::web
