/*
 * Reads and writes WebSocket frames and computes the handshake's accept key. Bytes enter through
 * FrameReader::Feed, which collects at most one frame in buffer_; Next then checks and unmasks it,
 * joins fragments in message_ and hands out whole messages. The two must alternate, with Next
 * called until it asks for more. The first protocol error is final for the reader. EncodeFrame and
 * EncodeClose build the frames for the other direction and keep no state.
 */
#include "web/ZelWebSocket.h"

#include "platform/ZelCrypto.h"
#include "platform/ZelUtf8.h"

#include <algorithm>
#include <array>

namespace zel::web {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool ValidUtf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    const auto end = p + s.size();
    while (p < end) {
        // Plain ASCII is skipped in one go, and the end is tested again because the text may
        // finish with such a run. An empty text is valid.
        p = zel::utf8::SkipAscii(p, end);
        if (p < end && zel::utf8::Next(p, end) == zel::utf8::kInvalid) return false;
    }
    return true;
}

bool IsControl(Opcode op) {
    // The high bit of the four-bit opcode: set for Close (8), Ping (9) and Pong (10), clear for
    // Continuation, Text and Binary.
    return (static_cast<uint8_t>(op) & 0x8) != 0;
}

// Codes a peer may send in a Close (RFC 6455 7.4): the defined ones and those of applications.
bool ValidCloseCode(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    // 1005 and 1006 are for local reports and may not be sent. 1012 to 2999 are refused as well.
    return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::string Base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // Missing bytes count as zero and their characters become '='. The one byte 0x66 gives v =
        // 0x660000, sextets 25 and 32, and so "Zg==".
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::optional<std::string> AcceptKey(std::string_view clientKey) {
    // 16 bytes in base64: 22 characters and "==".
    if (clientKey.size() != 24 || !clientKey.ends_with("==")) return std::nullopt;
    for (size_t i = 0; i < 22; ++i)
        if (std::string_view(kBase64, 64).find(clientKey[i]) == std::string_view::npos)
            return std::nullopt;
    // The key is hashed as it was sent, in base64, with the GUID behind it. The 20 bytes of the
    // digest become 28 characters.
    std::string text(clientKey);
    text += kGuid;
    std::array<unsigned char, 20> digest{};
    if (!zel::crypto::Sha1(text, digest)) return std::nullopt;
    return Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Sets failed_, after which Feed takes nothing and Next keeps returning Failed: past a bad frame
// there is no telling where the next one starts.
FrameReader::Result FrameReader::Fail(uint16_t code, std::string why) {
    failed_ = true;
    errorCode_ = code;
    errorText_ = std::move(why);
    return Result::Failed;
}

// The size of the whole frame in buffer_, or 0 while its header is incomplete. A second byte of
// 0x85 means masked with 5 bytes: 2 + 4 + 5 = 11. With 0xFE and the length bytes 01 00 it is 2 + 2
// + 4 + 256 = 264.
size_t FrameReader::FrameSize() {
    if (buffer_.size() < 2) return 0;
    const auto b1 = static_cast<unsigned char>(buffer_[1]);
    const size_t len7 = b1 & 0x7F;
    const size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t headerSize = 2 + lengthBytes + ((b1 & 0x80) ? 4 : 0);
    if (buffer_.size() < headerSize) return 0;
    uint64_t length = len7;
    if (lengthBytes) {
        length = 0;
        for (size_t i = 0; i < lengthBytes; ++i)
            length = length << 8 | static_cast<unsigned char>(buffer_[2 + i]);
    }
    // Past the bound the frame is refused in Next before its payload is read; its header alone
    // is what is kept.
    if (length > kMaxMessage) return headerSize;
    return headerSize + static_cast<size_t>(length);
}

size_t FrameReader::Feed(const char* data, size_t size) {
    if (failed_) return 0;
    // The header first (at most 14 bytes), then exactly the rest of the frame.
    size_t want = FrameSize();
    if (want == 0) {
        // Byte by byte, since the header's length is known only from its second byte. If the data
        // ends just as the header is complete, the next call finds its size.
        size_t used = 0;
        while (used < size && (want = FrameSize()) == 0) buffer_ += data[used++];
        if (want == 0) return used;
        return used + Feed(data + used, size - used);
    }
    // With 6 of 11 bytes held and 20 offered it takes 5; the rest belongs to the next frame. It
    // takes 0 when a whole frame is waiting for Next.
    const size_t take = std::min(size, want > buffer_.size() ? want - buffer_.size() : 0);
    buffer_.append(data, take);
    return take;
}

// The header is checked before the payload is complete, so a bad frame is refused early. *out is
// meaningful only with Result::Message, as a failing Close may already have written to it.
FrameReader::Result FrameReader::Next(Message* out) {
    if (failed_) return Result::Failed;
    for (;;) {
        const size_t size = FrameSize();
        if (size == 0) return Result::NeedMore;
        const auto b0 = static_cast<unsigned char>(buffer_[0]);
        const auto b1 = static_cast<unsigned char>(buffer_[1]);
        const bool fin = (b0 & 0x80) != 0;
        const auto op = static_cast<Opcode>(b0 & 0x0F);
        if (b0 & 0x70) return Fail(kCloseProtocol, "reserved bits set without an extension");
        if (!(b1 & 0x80)) return Fail(kCloseProtocol, "a client frame must be masked");
        const size_t len7 = b1 & 0x7F;
        // The mask's 4 bytes can be added without a test, as unmasked frames were refused above.
        const size_t headerSize = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        uint64_t length = len7;
        if (len7 >= 126) {
            length = 0;
            for (size_t i = 2; i < headerSize - 4; ++i)
                length = length << 8 | static_cast<unsigned char>(buffer_[i]);
            // RFC 6455 5.2: the shortest form of the length, and 63 bits at most.
            if ((len7 == 126 && length < 126) || (len7 == 127 && length <= 0xFFFF))
                return Fail(kCloseProtocol, "a frame length not in its shortest form");
            if (length >> 63) return Fail(kCloseProtocol, "a frame length beyond 63 bits");
        }
        switch (op) {
            case Opcode::Continuation:
            case Opcode::Text:
            case Opcode::Binary:
            case Opcode::Close:
            case Opcode::Ping:
            case Opcode::Pong:
                break;
            default:
                return Fail(kCloseProtocol, "an unknown opcode");
        }
        if (IsControl(op)) {
            if (!fin) return Fail(kCloseProtocol, "a fragmented control frame");
            if (length > kMaxControl) return Fail(kCloseProtocol, "a control frame over 125 bytes");
        } else if (op == Opcode::Continuation ? !inMessage_ : inMessage_) {
            return Fail(kCloseProtocol, inMessage_ ? "a new message inside a fragmented one"
                                                   : "a continuation without a message");
        }
        // Counts the fragments already joined: 40 KiB held and a frame of 30 KiB are refused on
        // the header alone. The sum cannot wrap, as the length is below 2^63.
        if (!IsControl(op) && message_.size() + length > kMaxMessage)
            return Fail(kCloseTooBig, "a message larger than 64 KiB");
        if (buffer_.size() < size) return Result::NeedMore;

        const unsigned char* mask =
            reinterpret_cast<const unsigned char*>(buffer_.data()) + headerSize - 4;
        std::string payload(buffer_, headerSize);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        // Only after unmasking, since mask points into this buffer.
        buffer_.clear();

        // Control frames may come between the fragments of a message, so this branch leaves
        // message_ and inMessage_ alone.
        if (IsControl(op)) {
            out->opcode = op;
            out->closeCode = kCloseNoStatus;
            if (op == Opcode::Close) {
                if (payload.size() == 1) return Fail(kCloseProtocol, "a close code of one byte");
                if (payload.size() >= 2) {
                    // High byte first: 0x03 0xE8 is 1000. What follows the two bytes is the
                    // reason.
                    out->closeCode =
                        static_cast<uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                              static_cast<unsigned char>(payload[1]));
                    if (!ValidCloseCode(out->closeCode))
                        return Fail(kCloseProtocol, "an invalid close code");
                    payload.erase(0, 2);
                    if (!ValidUtf8(payload))
                        return Fail(kCloseInvalidData, "a close reason not in UTF-8");
                }
            }
            out->payload = std::move(payload);
            return Result::Message;
        }
        // Continuations do not carry the type, so the first frame's opcode is kept for the whole
        // message.
        if (op != Opcode::Continuation) fragmented_ = op;
        message_ += payload;
        inMessage_ = !fin;
        if (!fin) continue;
        // Checked on the joined text, as a character may be split between two fragments.
        if (fragmented_ == Opcode::Text && !ValidUtf8(message_))
            return Fail(kCloseInvalidData, "a text message not in UTF-8");
        out->opcode = fragmented_;
        out->closeCode = kCloseNoStatus;
        out->payload = std::move(message_);
        // A moved-from string has no specified content, and the next message must start empty.
        message_.clear();
        return Result::Message;
    }
}

// A null mask gives the unmasked frame a server sends. 300 bytes of payload have the length bytes
// 126, 0x01, 0x2C.
std::string EncodeFrame(Opcode opcode, std::string_view payload, bool fin, const uint8_t* mask) {
    std::string out;
    out.reserve(payload.size() + 14);
    out += static_cast<char>((fin ? 0x80 : 0) | static_cast<uint8_t>(opcode));
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    const uint64_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
    }
    if (!mask) return out.append(payload);
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

std::string EncodeClose(uint16_t code, std::string_view reason, const uint8_t* mask) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    // Cut at a character's start, so that the reason stays UTF-8.
    size_t keep = std::min(reason.size(), kMaxControl - 2);
    // At most 123 bytes fit beside the code. If byte 123 continues a character that began at 122,
    // keep goes back to 122 and the whole character is dropped.
    while (keep < reason.size() && keep > 0 &&
           (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80)
        --keep;
    payload.append(reason.substr(0, keep));
    return EncodeFrame(Opcode::Close, payload, true, mask);
}

}  // namespace zel::web
