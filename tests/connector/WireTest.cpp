// The wire protocol's frames: what one end encodes the other decodes field for field, however
// the bytes arrive, and every malformed or oversized frame is refused with a reason.
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::wire {
namespace {

// Strips the length prefix so that a test can alter a valid body and have Raw put a matching
// prefix back. Offsets into the result start at the type byte, which is 0.
std::string Body(const std::string& frame) {
    return frame.substr(kLengthBytes);
}

// A frame around a hand-made body, to build what no encoder would.
std::string Raw(const std::string& body) {
    std::string f(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: a body of 258 bytes gets the prefix 00 00 01 02.
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (24 - 8 * i));
    return f + body;
}

// Drains the reader until it needs more bytes or reports an error. Both endings return the frames
// decoded so far, so a caller tells them apart by the error text alone.
std::vector<Frame> ReadAll(FrameReader& reader, std::string* error) {
    std::vector<Frame> frames;
    for (;;) {
        Frame f;
        const auto r = reader.Next(&f, error);
        if (r == FrameReader::Result::NeedMore) return frames;
        if (r == FrameReader::Result::Error) return frames;
        frames.push_back(std::move(f));
    }
}

TEST(WireFrames, EveryKindSurvivesEncodeAndDecode) {
    const std::string options =
        "-mark 0 -noelts -1 -cc 0\t-Method 1 -Name d\xC3\xA9\xF0\x9F\x98\x80";
    // The values expose lost bits: ids near 0xFFFFFFFF, a status that is negative as a signed
    // 32-bit number, and 64-bit counts with bits in both halves. The expectations below index the
    // frames in this order, so a new frame belongs at the end, with the expected count raised.
    const std::string stream =
        EncodeHello(1, 3) + EncodeWelcome(1, "zelio-sim") +
        EncodeRequest(0xFFFFFFFEu, "Get", "/cell/IOSYSTEM", "SignalSearch", options) +
        EncodeAnswer(7, static_cast<std::int32_t>(0x80070057), "") + EncodeRefuse("bad frame") +
        EncodePush(9, true, 0, "do;x\t") + EncodePush(9, false, 0x100000002ull, "") +
        EncodePushDone(0xFFFFFFFFu) + EncodeHeartbeat() +
        EncodeWelcome2(4, "zelio-sim", 2000, 0xFFFFFFFF00000001ull, std::string(32, '\x01')) +
        EncodeRequest2(5, 0x123456789ull, "Set", "/c/IOSYSTEM", "SignalWrite", "-Value 1") +
        EncodeProof2("d\xC3\xA9", std::string(32, 'p'), std::string(32, 'n')) +
        EncodePushCredit(0xFFFFFFFEu, kMaxPushWindow);
    // Whole, and one byte at a time: frame boundaries must not depend on how reads split.
    for (const std::size_t step : {stream.size(), std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE("feeding " + std::to_string(step) + " bytes at a time");
        FrameReader reader;
        std::vector<Frame> frames;
        std::string error;
        for (std::size_t i = 0; i < stream.size(); i += step) {
            reader.Feed(stream.data() + i, std::min(step, stream.size() - i));
            // Draining after each chunk makes the reader stop in mid-frame and resume; feeding the
            // whole stream first would hide a fault in that.
            for (Frame& f : ReadAll(reader, &error)) frames.push_back(std::move(f));
            ASSERT_EQ("", error);
        }
        // ASSERT leaves the test here on a wrong count, so the indexing below cannot run past the
        // vector.
        ASSERT_EQ(13u, frames.size());
        EXPECT_EQ(0u, reader.Buffered());
        EXPECT_EQ(FrameType::Hello, frames[0].type);
        EXPECT_EQ(1, frames[0].versionLow);
        EXPECT_EQ(3, frames[0].versionHigh);
        EXPECT_EQ(FrameType::Welcome, frames[1].type);
        EXPECT_EQ("zelio-sim", frames[1].text);
        EXPECT_EQ(FrameType::Request, frames[2].type);
        EXPECT_EQ(0xFFFFFFFEu, frames[2].id);
        EXPECT_EQ("Get", frames[2].access);
        EXPECT_EQ("/cell/IOSYSTEM", frames[2].url);
        EXPECT_EQ("SignalSearch", frames[2].command);
        EXPECT_EQ(options, frames[2].options);
        EXPECT_EQ(FrameType::Answer, frames[3].type);
        EXPECT_EQ(7u, frames[3].id);
        EXPECT_EQ(static_cast<std::int32_t>(0x80070057), frames[3].status);
        EXPECT_EQ("", frames[3].text);
        EXPECT_EQ(FrameType::Refuse, frames[4].type);
        EXPECT_EQ("bad frame", frames[4].text);
        EXPECT_EQ(FrameType::Push, frames[5].type);
        EXPECT_EQ(9u, frames[5].id);
        EXPECT_TRUE(frames[5].full);
        EXPECT_EQ(0u, frames[5].coalesced);
        EXPECT_EQ("do;x\t", frames[5].text);
        EXPECT_FALSE(frames[6].full);
        EXPECT_EQ(0x100000002ull, frames[6].coalesced);  // both halves of the count
        EXPECT_EQ(FrameType::PushDone, frames[7].type);
        EXPECT_EQ(0xFFFFFFFFu, frames[7].id);
        EXPECT_EQ(FrameType::Heartbeat, frames[8].type);
        EXPECT_EQ(FrameType::Welcome2, frames[9].type);
        EXPECT_EQ(4, frames[9].versionLow);
        EXPECT_EQ("zelio-sim", frames[9].text);
        EXPECT_EQ(2000u, frames[9].heartbeatMs);
        EXPECT_EQ(0xFFFFFFFF00000001ull, frames[9].clock);  // both halves of the clock
        EXPECT_EQ(std::string(32, '\x01'), frames[9].bytes);
        EXPECT_EQ(FrameType::Request2, frames[10].type);
        EXPECT_EQ(5u, frames[10].id);
        EXPECT_EQ(0x123456789ull, frames[10].clock);
        EXPECT_EQ("Set", frames[10].access);
        EXPECT_EQ("SignalWrite", frames[10].command);
        EXPECT_EQ("-Value 1", frames[10].options);
        EXPECT_EQ(FrameType::Proof2, frames[11].type);
        EXPECT_EQ("d\xC3\xA9", frames[11].user);
        EXPECT_EQ(std::string(32, 'p'), frames[11].bytes);
        EXPECT_EQ(std::string(32, 'n'), frames[11].nonce);
        EXPECT_EQ(FrameType::PushCredit, frames[12].type);
        EXPECT_EQ(0xFFFFFFFEu, frames[12].id);
        EXPECT_EQ(kMaxPushWindow, frames[12].credit);
    }
}

TEST(WireFrames, MalformedBodiesAreRefusedWithAReason) {
    const std::string request = Body(EncodeRequest(1, "Get", "/c/IOSYSTEM", "BlockStatus", ""));
    // Offsets count from the type byte at 0, with a four-byte id, where the frame has one, at 1 to
    // 4. So replacing byte 5 of a push changes its flag, and cutting the second request to 9 bytes
    // keeps the type, the id and half of the eight-byte clock. The refusal case passes an explicit
    // count of 4 because its literal contains NUL bytes, which would otherwise end it early.
    struct Case {
        const char* label;
        std::string body;
        const char* reason;
    } cases[] = {
        {"unknown type", std::string("\x7f", 1), "unknown frame type 127"},
        {"hello without magic", Body(EncodeHello()).replace(1, 4, "XXXX"), "magic"},
        {"hello cut short", Body(EncodeHello()).substr(0, 6), "truncated hello"},
        {"request cut inside a text", request.substr(0, request.size() - 3), "truncated request"},
        {"text longer than the frame", Body(EncodeRefuse("ab")).replace(1, 4, "\x7f\0\0\0", 4),
         "truncated refusal"},
        {"bytes after the last field", Body(EncodeAnswer(1, 0, "x")) + "z", "trailing bytes"},
        {"overlong slash", Body(EncodeAnswer(1, 0, "\xC0\xAF")), "invalid UTF-8"},
        {"surrogate", Body(EncodeAnswer(1, 0, "\xED\xA0\x80")), "invalid UTF-8"},
        {"lone continuation byte", Body(EncodeRequest(1, "Get", "\x80", "c", "")), "invalid UTF-8"},
        {"beyond U+10FFFF", Body(EncodeRefuse("\xF4\x90\x80\x80")), "invalid UTF-8"},
        {"push neither full nor changes", Body(EncodePush(1, true, 0, "")).replace(5, 1, "\x02"),
         "neither full nor changes"},
        {"push cut before its records", Body(EncodePush(1, false, 0, "")).substr(0, 10),
         "truncated push"},
        {"push acknowledgement cut short", Body(EncodePushDone(1)).substr(0, 3),
         "truncated push acknowledgement"},
        {"push credit cut in its count", Body(EncodePushCredit(1, 2)).substr(0, 7),
         "truncated push credit"},
        {"push credit of no pushes", Body(EncodePushCredit(1, 0)), "push credit of no pushes"},
        {"heartbeat with a field", Body(EncodeHeartbeat()) + "x", "trailing bytes"},
        {"second request cut in its deadline",
         Body(EncodeRequest2(1, 9, "", "", "", "")).substr(0, 9), "truncated request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new reader per case, so that one refusal cannot affect the next.
        FrameReader reader;
        // Raw writes the true length, so the refusal has to come from the body and not from the
        // prefix.
        const std::string f = Raw(c.body);
        reader.Feed(f.data(), f.size());
        Frame frame;
        std::string why;
        EXPECT_EQ(FrameReader::Result::Error, reader.Next(&frame, &why));
        // A substring match: the reader may word the rest of its reason freely, but these parts
        // must stay.
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
}

TEST(WireFrames, LengthOutsideTheBoundFailsBeforeTheBodyArrives) {
    // Zero leaves no room even for the type byte, kMaxBody + 1 is the first length over the limit,
    // and 0xFFFFFFFF is the largest a prefix can carry.
    for (const std::uint32_t n : {0u, kMaxBody + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
        FrameReader reader;
        // Three of the four prefix bytes do not yet give a length, so the reader must not decide.
        reader.Feed(prefix, 3);
        Frame frame;
        std::string why;
        EXPECT_EQ(FrameReader::Result::NeedMore, reader.Next(&frame, &why));
        // The fourth byte completes the length, and no body byte is ever fed. A reader that waited
        // for the body would answer NeedMore here and, for 0xFFFFFFFF, go on waiting for almost 4
        // GiB.
        reader.Feed(prefix + 3, 1);
        EXPECT_EQ(FrameReader::Result::Error, reader.Next(&frame, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(WireFrames, LargestAllowedFrameIsRead) {
    // One type byte and three four-byte fields take 13 bytes, so this text brings the body to
    // exactly kMaxBody, the edge that the test above crosses by one.
    const std::string text(kMaxBody - 1 - 12, 'x');  // type, id, status, text length
    const std::string f = EncodeAnswer(3, 0, text);
    // Checks that sum first: if the answer gains a field, this line fails rather than the reader's
    // result below.
    ASSERT_EQ(kMaxBody + kLengthBytes, f.size());
    FrameReader reader;
    reader.Feed(f.data(), f.size());
    Frame frame;
    std::string why;
    ASSERT_EQ(FrameReader::Result::Frame, reader.Next(&frame, &why)) << why;
    EXPECT_EQ(text.size(), frame.text.size());
}

}  // namespace
}  // namespace zel::wire
