/*
 * Turns protocol messages into length-prefixed byte strings and turns received bytes back into
 * Frame values. Most encoders follow one path: Start leaves room for the length, the Put helpers
 * append the fields in wire order, and Finish fills in the length. On the way in,
 * FrameReader::Next cuts one body out of its buffer and hands it to DecodeBody, which reads the
 * fields through a bounds-checked Cursor. Encoder and decoder share no field table, so a change to
 * one frame's layout has to be made on both sides in the same order.
 */
#include "wire/ZelWire.h"

#include "platform/ZelUtf8.h"

#include <cstring>

namespace zel::wire {

namespace {

void PutU8(std::string& out, std::uint8_t v) {
    out.push_back(static_cast<char>(v));
}
void PutU16(std::string& out, std::uint16_t v) {
    PutU8(out, static_cast<std::uint8_t>(v >> 8));
    PutU8(out, static_cast<std::uint8_t>(v));
}
// Highest byte first whatever the machine's own byte order: 0x01020304 goes out as 01 02 03 04,
// with shifts of 24, 16, 8 and 0.
void PutU32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) PutU8(out, static_cast<std::uint8_t>(v >> shift));
}
// v into the four bytes at `at`, highest first: a length or field written in place.
void StoreU32(char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (24 - 8 * i));
}
// The count is in bytes, not characters, and comes before the text. It is cut to 32 bits, so the
// caller has to keep the size within that range.
void PutText(std::string& out, std::string_view text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Same layout as PutText; the difference lies in decoding, where Cursor::Bytes insists on an exact
// length and skips the UTF-8 check.
void PutBytes(std::string& out, std::string_view bytes) {
    PutU32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}
// A 64-bit count as its high and then its low half.
void PutU64(std::string& out, std::uint64_t v) {
    PutU32(out, static_cast<std::uint32_t>(v >> 32));
    PutU32(out, static_cast<std::uint32_t>(v));
}

// Reserves the length prefix and the type; Finish writes the length once the body is complete.
std::string Start(FrameType type, std::size_t bodyHint) {
    std::string out;
    // The hint counts the body without its type byte. It only saves reallocations: a wrong hint
    // costs time, not correctness.
    out.reserve(kLengthBytes + 1 + bodyHint);
    out.append(kLengthBytes, '\0');
    PutU8(out, static_cast<std::uint8_t>(type));
    return out;
}
// Expects a string begun by Start, since it overwrites the first four bytes. The length counts the
// type byte and the fields but not itself: a 13-byte hello carries the length 9.
std::string Finish(std::string out) {
    StoreU32(out.data(), static_cast<std::uint32_t>(out.size() - kLengthBytes));
    return out;
}

// Reads a body front to back; every read checks the bounds once and fails sticky.
class Cursor {
  public:
    // Keeps pointers into the body without copying it, so the bytes behind the view must outlive
    // the cursor.
    explicit Cursor(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

    bool U8(std::uint8_t* v) {
        if (!Need(1)) return false;
        *v = static_cast<std::uint8_t>(*p_++);
        return true;
    }
    bool U16(std::uint16_t* v) {
        std::uint8_t a, b;
        // Reads byte by byte, so with a single byte left that byte is consumed before the read
        // fails; DecodeBody gives up on the whole body then.
        if (!U8(&a) || !U8(&b)) return false;
        *v = static_cast<std::uint16_t>(a << 8 | b);
        return true;
    }
    bool U32(std::uint32_t* v) {
        if (!Need(4)) return false;
        // Plain char may be signed, and a byte of 0x80 or more would then spread its sign over the
        // higher bits when widened.
        const auto* b = reinterpret_cast<const unsigned char*>(p_);
        *v =
            std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
        p_ += 4;
        return true;
    }
    bool Text(std::string* v, const char* what, std::string* why) {
        std::uint32_t n;
        // The claimed count is held against the bytes really left before anything is copied, so a
        // false length cannot cause a large allocation.
        if (!U32(&n) || !Need(n)) return Fail(why, "truncated ", what);
        v->assign(p_, n);
        p_ += n;
        // Checked on the copy, so *v already holds the rejected text when this fails.
        if (!IsValidUtf8(*v)) return Fail(why, "invalid UTF-8 in ", what);
        return true;
    }
    bool U64(std::uint64_t* v) {
        std::uint32_t high, low;
        if (!U32(&high) || !U32(&low)) return false;
        *v = std::uint64_t{high} << 32 | low;
        return true;
    }
    // Raw bytes of exactly kChallengeBytes (or none, where mayBeEmpty), with their count before.
    bool Bytes(std::string* v, const char* what, std::string* why, bool mayBeEmpty = false) {
        std::uint32_t n;
        if (!U32(&n) || !Need(n)) return Fail(why, "truncated ", what);
        // With mayBeEmpty a count of 0 passes as well; any other count than kChallengeBytes fails,
        // even if all its bytes are there.
        if (n != kChallengeBytes && !(mayBeEmpty && n == 0))
            return Fail(why, "wrong length of ", what);
        v->assign(p_, n);
        p_ += n;
        return true;
    }
    bool AtEnd() const { return p_ == end_; }

    // Returns false in every case, so that a caller can set the reason and leave in one return
    // statement.
    static bool Fail(std::string* why, const char* a, const char* b = "") {
        *why = std::string(a) + b;
        return false;
    }

  private:
    // Compares sizes instead of forming p_ + n, which could point past the buffer for a large n.
    // The difference is never negative, because p_ moves only after this check.
    bool Need(std::size_t n) const { return static_cast<std::size_t>(end_ - p_) >= n; }
    const char* p_;
    const char* end_;
};

}  // namespace

std::string EncodeHello(std::uint16_t low, std::uint16_t high) {
    std::string out = Start(FrameType::Hello, 8);
    // The magic has a fixed size and goes out without a count or a terminating zero.
    out.append(kMagic, sizeof kMagic);
    PutU16(out, low);
    PutU16(out, high);
    return Finish(std::move(out));
}

std::string EncodeWelcome(std::uint16_t version, std::string_view serverName) {
    std::string out = Start(FrameType::Welcome, 6 + serverName.size());
    PutU16(out, version);
    PutText(out, serverName);
    return Finish(std::move(out));
}

std::string EncodeRequest(std::uint32_t id, std::string_view access, std::string_view url,
                          std::string_view command, std::string_view options) {
    // 20 is the id's 4 bytes plus a 4-byte count for each of the four texts.
    std::string out = Start(FrameType::Request,
                            20 + access.size() + url.size() + command.size() + options.size());
    PutU32(out, id);
    PutText(out, access);
    PutText(out, url);
    PutText(out, command);
    PutText(out, options);
    return Finish(std::move(out));
}

void EncodeAnswerHead(std::uint32_t id, std::int32_t status, std::size_t textSize,
                      char (&head)[kAnswerHeadBytes]) {
    // The length covers the text that follows although it is not in the head: with 10 bytes of
    // text it is 17 - 4 + 10 = 23. Whoever sends the head must send exactly textSize bytes after
    // it, or the peer loses the frame boundaries.
    StoreU32(head, static_cast<std::uint32_t>(kAnswerHeadBytes - kLengthBytes + textSize));
    head[kLengthBytes] = static_cast<char>(FrameType::Answer);
    StoreU32(head + kLengthBytes + 1, id);
    // A negative status travels as its two's complement pattern: -1 becomes FF FF FF FF, and
    // DecodeBody casts it back.
    StoreU32(head + kLengthBytes + 5, static_cast<std::uint32_t>(status));
    StoreU32(head + kLengthBytes + 9, static_cast<std::uint32_t>(textSize));
}

std::string EncodeAnswer(std::uint32_t id, std::int32_t status, std::string_view text) {
    char head[kAnswerHeadBytes];
    EncodeAnswerHead(id, status, text.size(), head);
    std::string out;
    out.reserve(sizeof head + text.size());
    out.append(head, sizeof head).append(text);
    return out;
}

std::string EncodeRefuse(std::string_view reason) {
    std::string out = Start(FrameType::Refuse, 4 + reason.size());
    PutText(out, reason);
    return Finish(std::move(out));
}

std::string EncodeChallenge(std::uint16_t version, std::string_view nonce,
                            std::string_view serverName) {
    std::string out = Start(FrameType::Challenge, 10 + nonce.size() + serverName.size());
    PutU16(out, version);
    // The nonce's length is not checked here; DecodeBody rejects a challenge whose nonce is not
    // kChallengeBytes long.
    PutBytes(out, nonce);
    PutText(out, serverName);
    return Finish(std::move(out));
}

std::string EncodeProof(std::string_view user, std::string_view proof) {
    std::string out = Start(FrameType::Proof, 8 + user.size() + proof.size());
    PutText(out, user);
    PutBytes(out, proof);
    return Finish(std::move(out));
}

std::string EncodePush(std::uint32_t id, bool full, std::uint64_t coalesced,
                       std::string_view records) {
    // 17 is the id (4), the full flag (1), the coalesced count (8) and the records' length (4).
    std::string out = Start(FrameType::Push, 17 + records.size());
    PutU32(out, id);
    PutU8(out, full ? 1 : 0);
    PutU64(out, coalesced);
    PutText(out, records);
    return Finish(std::move(out));
}

std::string EncodePushDone(std::uint32_t id) {
    std::string out = Start(FrameType::PushDone, 4);
    PutU32(out, id);
    return Finish(std::move(out));
}

// A grant of 0 pushes can be encoded, but DecodeBody refuses it.
std::string EncodePushCredit(std::uint32_t id, std::uint32_t pushes) {
    std::string out = Start(FrameType::PushCredit, 8);
    PutU32(out, id);
    PutU32(out, pushes);
    return Finish(std::move(out));
}

std::string EncodeProof2(std::string_view user, std::string_view proof, std::string_view nonce) {
    std::string out = Start(FrameType::Proof2, 12 + user.size() + proof.size() + nonce.size());
    PutText(out, user);
    PutBytes(out, proof);
    PutBytes(out, nonce);
    return Finish(std::move(out));
}

std::string EncodeWelcome2(std::uint16_t version, std::string_view serverName,
                           std::uint32_t heartbeatMs, std::uint64_t clock, std::string_view proof) {
    // 22 is version 2, name count 4, heartbeat 4, clock 8 and proof count 4. The proof may be
    // empty in this frame.
    std::string out = Start(FrameType::Welcome2, 22 + serverName.size() + proof.size());
    PutU16(out, version);
    PutText(out, serverName);
    PutU32(out, heartbeatMs);
    PutU64(out, clock);
    PutBytes(out, proof);
    return Finish(std::move(out));
}

std::string EncodeHeartbeat() {
    // The smallest valid frame: five bytes, a length of 1 and the type.
    return Finish(Start(FrameType::Heartbeat, 0));
}

std::string EncodeRequest2(std::uint32_t id, std::uint64_t deadline, std::string_view access,
                           std::string_view url, std::string_view command,
                           std::string_view options) {
    std::string out = Start(FrameType::Request2,
                            28 + access.size() + url.size() + command.size() + options.size());
    PutU32(out, id);
    PutU64(out, deadline);
    PutText(out, access);
    PutText(out, url);
    PutText(out, command);
    PutText(out, options);
    return Finish(std::move(out));
}

// Writes only the fields that belong to the frame's type. A Frame used again keeps the others from
// earlier calls, so read only what the type defines.
bool DecodeBody(std::string_view body, Frame* frame, std::string* why) {
    Cursor in(body);
    std::uint8_t type;
    if (!in.U8(&type)) return Cursor::Fail(why, "empty frame");
    // The enum has a fixed underlying type, so any byte can be cast to it; unknown values end up
    // in the default branch.
    frame->type = static_cast<FrameType>(type);
    switch (frame->type) {
        case FrameType::Hello: {
            char magic[4];
            for (char& c : magic) {
                std::uint8_t b;
                if (!in.U8(&b)) return Cursor::Fail(why, "truncated hello");
                c = static_cast<char>(b);
            }
            // Compared by size, since neither array ends in a zero.
            if (std::memcmp(magic, kMagic, sizeof kMagic) != 0)
                return Cursor::Fail(why, "hello without the protocol's magic");
            if (!in.U16(&frame->versionLow) || !in.U16(&frame->versionHigh))
                return Cursor::Fail(why, "truncated hello");
            break;
        }
        case FrameType::Welcome:
            if (!in.U16(&frame->versionLow)) return Cursor::Fail(why, "truncated welcome");
            if (!in.Text(&frame->text, "welcome server name", why)) return false;
            break;
        case FrameType::Request:
        case FrameType::Request2:
            // The two request forms differ only in the deadline between id and access; it lands in
            // clock, which a plain Request leaves untouched.
            if (!in.U32(&frame->id) ||
                (frame->type == FrameType::Request2 && !in.U64(&frame->clock)))
                return Cursor::Fail(why, "truncated request");
            if (!in.Text(&frame->access, "request access", why) ||
                !in.Text(&frame->url, "request url", why) ||
                !in.Text(&frame->command, "request command", why) ||
                !in.Text(&frame->options, "request options", why))
                return false;
            break;
        case FrameType::Answer: {
            std::uint32_t status;
            if (!in.U32(&frame->id) || !in.U32(&status))
                return Cursor::Fail(why, "truncated answer");
            frame->status = static_cast<std::int32_t>(status);
            if (!in.Text(&frame->text, "answer text", why)) return false;
            break;
        }
        case FrameType::Refuse:
            if (!in.Text(&frame->text, "refusal reason", why)) return false;
            break;
        case FrameType::Challenge:
            if (!in.U16(&frame->versionLow)) return Cursor::Fail(why, "truncated challenge");
            if (!in.Bytes(&frame->bytes, "challenge nonce", why) ||
                !in.Text(&frame->text, "challenge server name", why))
                return false;
            break;
        case FrameType::Proof:
            if (!in.Text(&frame->user, "proof user", why) || !in.Bytes(&frame->bytes, "proof", why))
                return false;
            break;
        case FrameType::Push: {
            std::uint8_t full;
            if (!in.U32(&frame->id) || !in.U8(&full) || !in.U64(&frame->coalesced))
                return Cursor::Fail(why, "truncated push");
            // Only 0 and 1 are accepted, so each push has a single valid encoding of its flag.
            if (full > 1) return Cursor::Fail(why, "push neither full nor changes");
            frame->full = full == 1;
            if (!in.Text(&frame->text, "push records", why)) return false;
            break;
        }
        case FrameType::PushDone:
            if (!in.U32(&frame->id)) return Cursor::Fail(why, "truncated push acknowledgement");
            break;
        case FrameType::PushCredit:
            if (!in.U32(&frame->id) || !in.U32(&frame->credit))
                return Cursor::Fail(why, "truncated push credit");
            if (frame->credit == 0) return Cursor::Fail(why, "push credit of no pushes");
            break;
        case FrameType::Proof2:
            if (!in.Text(&frame->user, "proof user", why) ||
                !in.Bytes(&frame->bytes, "proof", why) ||
                !in.Bytes(&frame->nonce, "client nonce", why))
                return false;
            break;
        case FrameType::Welcome2:
            if (!in.U16(&frame->versionLow)) return Cursor::Fail(why, "truncated welcome");
            if (!in.Text(&frame->text, "welcome server name", why)) return false;
            if (!in.U32(&frame->heartbeatMs) || !in.U64(&frame->clock))
                return Cursor::Fail(why, "truncated welcome");
            if (!in.Bytes(&frame->bytes, "server proof", why, true)) return false;
            break;
        case FrameType::Heartbeat:
            break;
        default:
            // The temporary string lives until the end of the full expression, and Fail copies it
            // into *why before that.
            return Cursor::Fail(why, ("unknown frame type " + std::to_string(type)).c_str());
    }
    // Catches a body longer than its fields, such as a heartbeat with one byte after its type.
    if (!in.AtEnd()) return Cursor::Fail(why, "trailing bytes after the frame's fields");
    return true;
}

bool IsValidUtf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // Runs of ASCII are skipped in bulk and only other sequences are decoded; the first invalid
    // one ends the check.
    while ((p = utf8::SkipAscii(p, end)) < end)
        if (utf8::Next(p, end) == utf8::kInvalid) return false;
    return true;
}

// A reader that once held a large answer gives the memory back instead of keeping it for life.
constexpr std::size_t kKeepCapacity = 256 * 1024;

FrameReader::Result FrameReader::Next(Frame* frame, std::string* why) {
    const std::size_t avail = buffer_.size() - pos_;
    if (avail < kLengthBytes) return Result::NeedMore;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    const std::uint32_t n =
        std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    // A body holds at least its type byte. This error and the one for an oversized frame leave
    // pos_ where it is, so another call meets the same length again.
    if (n == 0) {
        *why = "empty frame";
        return Result::Error;
    }
    if (n > kMaxBody) {
        *why = "frame of " + std::to_string(n) + " bytes exceeds the limit of " +
               std::to_string(kMaxBody);
        return Result::Error;
    }
    // Cannot wrap, as avail is at least kLengthBytes here. With n = 6, nine bytes available mean
    // NeedMore and ten are enough. Nothing is consumed before the whole frame is in.
    if (avail - kLengthBytes < n) return Result::NeedMore;
    const bool ok =
        DecodeBody(std::string_view(buffer_).substr(pos_ + kLengthBytes, n), frame, why);
    // Advances even when decoding failed, so a malformed body is consumed along with its prefix.
    pos_ += kLengthBytes + n;
    // Compact once the consumed part dominates, so the buffer never keeps old frames around.
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
        // Follows clear, so there are no bytes left to carry over when the capacity is given back.
        if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
    } else if (pos_ > buffer_.size() / 2) {
        // Fewer bytes are moved than dropped: with 100 bytes and pos_ at 60, 40 move to the front.
        // Erasing after every frame would shift the remainder each time.
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    return ok ? Result::Frame : Result::Error;
}

}  // namespace zel::wire
