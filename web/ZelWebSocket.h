// WebSocket (RFC 6455) as a server speaks it: the handshake's accept key, a reader of the frames a
// client sends (masked, perhaps fragmented, with control frames between the fragments), and the
// frames the server sends (unmasked). The reader's buffer is bounded by one frame of the largest
// message it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel::web {

// A message from the panel: a watch request with its filters, far below this.
constexpr size_t kMaxMessage = 64 * 1024;
// RFC 6455 5.5: a control frame carries at most 125 bytes and is never fragmented.
constexpr size_t kMaxControl = 125;

enum class Opcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA
};

// Close codes the server sends (RFC 6455 7.4.1).
enum CloseCode : uint16_t {
    kCloseNormal = 1000,
    kCloseGoingAway = 1001,
    kCloseProtocol = 1002,
    kCloseUnsupported = 1003,
    kCloseNoStatus = 1005,  // received without a code; never sent
    kCloseInvalidData = 1007,
    kClosePolicy = 1008,
    kCloseTooBig = 1009,
    kCloseInternal = 1011
};

// The Sec-WebSocket-Accept for a client's Sec-WebSocket-Key; nothing when the key is not the
// base64 of 16 bytes or the platform's SHA-1 failed.
std::optional<std::string> AcceptKey(std::string_view clientKey);

std::string Base64(std::string_view bytes);

struct Message {
    Opcode opcode = Opcode::Text;  // Text, Binary (reassembled), Close, Ping or Pong
    std::string payload;           // a Close's without its code
    uint16_t closeCode = kCloseNoStatus;
};

class FrameReader {
  public:
    enum class Result { Message, NeedMore, Failed };

    // Takes bytes; at most what one frame still needs, so that the buffer stays bounded. Returns
    // how many it used.
    size_t Feed(const char* data, size_t size);
    // The next complete message (data messages whole, control frames as they come).
    Result Next(Message* out);
    // After Failed: the close code to send and why.
    uint16_t errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }

  private:
    Result Fail(uint16_t code, std::string why);
    // The size of the frame at the buffer's start once its header is in; 0 before.
    size_t FrameSize();

    std::string buffer_;      // at most one frame
    std::string message_;     // the fragments of a data message so far
    Opcode fragmented_{};     // the opcode of the message being reassembled
    bool inMessage_ = false;  // a data message has begun and not ended
    bool failed_ = false;
    uint16_t errorCode_ = 0;
    std::string errorText_;
};

// One frame: unmasked as a server sends it, or masked with mask (a client's frame, for tests).
std::string EncodeFrame(Opcode opcode, std::string_view payload, bool fin = true,
                        const uint8_t* mask = nullptr);
// A Close frame with a code and a reason (cut to fit a control frame).
std::string EncodeClose(uint16_t code, std::string_view reason, const uint8_t* mask = nullptr);

}  // namespace zel::web
