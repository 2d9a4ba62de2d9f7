// The wire protocol between the connection component and a controller (docs/protocol.md): frame
// encoding and an incremental frame reader that both ends share. Pure byte handling, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel::wire {

// The versions spoken: 1, requests and answers; 2 adds authentication (a controller that knows
// users challenges the client before its Welcome); 3 adds watches (the server pushes changes); 4
// has both sides prove themselves (the controller too, over the client's own nonce), a heartbeat
// on idle links and a deadline on every request; 5 lets a watch have several pushes on their way,
// as many as the client grants (PushCredit for PushDone). A peer greets with the range it speaks
// and the server picks the highest version in common.
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint16_t kAuthVersion = 2;
inline constexpr std::uint16_t kWatchVersion = 3;
inline constexpr std::uint16_t kMutualVersion = 4;
inline constexpr std::uint16_t kWindowVersion = 5;
inline constexpr std::uint16_t kHighestVersion = kWindowVersion;
inline constexpr char kMagic[4] = {'Z', 'E', 'L', 'W'};
// Large enough for any answer page the controller sends (a full page of 10,000 extended signal
// records is about 1.5 MB); small enough that a hostile peer cannot make us reserve much.
inline constexpr std::uint32_t kMaxBody = 16u * 1024u * 1024u;
inline constexpr std::size_t kLengthBytes = 4;

enum class FrameType : std::uint8_t {
    Hello = 1,    // client: magic, lowest and highest version it speaks
    Welcome = 2,  // server: the version chosen, the server's name
    Request = 3,  // client: id, access, url, command, options
    Answer = 4,   // server: id, status, answer text
    Refuse = 5,   // either side, right before it closes: reason
    // Version 3 on:
    Push = 6,      // server: watch id, full or changes, coalesced count, records
    PushDone = 7,  // client: watch id; the push was delivered, the next may come
    // Version 2 on:
    Challenge = 8,  // server, in reply to Hello: the version chosen, nonce, the server's name
    Proof = 9,      // client, in reply to Challenge: user, proof of the user's secret
    // Version 4 on (each replaces the frame of the lower versions beside it; a peer refuses the
    // older one once version 4 is chosen):
    Proof2 = 10,     // client, for Proof: user, proof, client nonce
    Welcome2 = 11,   // server, for Welcome: version, name, heartbeat, clock, server proof
    Heartbeat = 12,  // either side, when it has sent nothing for its interval: no fields
    Request2 = 13,   // client, for Request: id, deadline, access, url, command, options
    // Version 5 on (for PushDone, which a server refuses once version 5 is chosen):
    PushCredit = 14,  // client: watch id, how many more pushes of it may come
};

// Version 5: the pushes of one watch a server lets the client grant at most, on their way or
// allowed. A push is a frame of up to kMaxBody bytes; the server's caps on the bytes a client
// leaves unread bound them, this keeps a client's grants from outgrowing what a watch is worth.
inline constexpr std::uint32_t kMaxPushWindow = 64;

struct Frame {
    FrameType type = FrameType::Refuse;
    std::uint16_t versionLow = 0, versionHigh = 0;  // Hello; Welcome uses versionLow
    std::uint32_t id = 0;                           // Request, Answer
    std::int32_t status = 0;                        // Answer
    bool full = false;                              // Push: every watched signal
    std::uint64_t coalesced = 0;                    // Push
    std::uint32_t heartbeatMs = 0;                  // Welcome2: the server's interval (0: none)
    // Welcome2: the controller's steady clock (ms). Request2: the deadline on that clock (0: none).
    std::uint64_t clock = 0;
    std::uint32_t credit = 0;  // PushCredit: pushes granted (at least 1)
    // Welcome: server name. Request: access, url, command, options. Answer, Refuse: text.
    // Push: the records. Push and PushDone carry the watch's id (its WatchStart request's) in id.
    std::string access, url, command, options, text;
    // Challenge: the nonce (kChallengeBytes). Proof, Proof2: the proof (kChallengeBytes) and the
    // user; Proof2 also the client's nonce (kChallengeBytes) in nonce. Welcome2: the server's proof
    // (kChallengeBytes, or empty when the server knows no users).
    std::string bytes, user, nonce;
};

// The exact length of a challenge's nonce and of a proof.
inline constexpr std::uint32_t kChallengeBytes = 32;

// Each returns the whole frame, length prefix included. Texts are UTF-8.
std::string EncodeHello(std::uint16_t low = kVersion, std::uint16_t high = kVersion);
std::string EncodeWelcome(std::uint16_t version, std::string_view serverName);
std::string EncodeRequest(std::uint32_t id, std::string_view access, std::string_view url,
                          std::string_view command, std::string_view options);
std::string EncodeAnswer(std::uint32_t id, std::int32_t status, std::string_view text);
// An answer's frame is this head followed by its text, so that a large text can go out behind
// its head without being copied into one string with it.
inline constexpr std::size_t kAnswerHeadBytes = kLengthBytes + 1 + 4 + 4 + 4;
void EncodeAnswerHead(std::uint32_t id, std::int32_t status, std::size_t textSize,
                      char (&head)[kAnswerHeadBytes]);
std::string EncodeRefuse(std::string_view reason);
std::string EncodeChallenge(std::uint16_t version, std::string_view nonce,
                            std::string_view serverName);
std::string EncodeProof(std::string_view user, std::string_view proof);
std::string EncodePush(std::uint32_t id, bool full, std::uint64_t coalesced,
                       std::string_view records);
std::string EncodePushDone(std::uint32_t id);
std::string EncodePushCredit(std::uint32_t id, std::uint32_t pushes);
std::string EncodeProof2(std::string_view user, std::string_view proof, std::string_view nonce);
std::string EncodeWelcome2(std::uint16_t version, std::string_view serverName,
                           std::uint32_t heartbeatMs, std::uint64_t clock, std::string_view proof);
std::string EncodeHeartbeat();
std::string EncodeRequest2(std::uint32_t id, std::uint64_t deadline, std::string_view access,
                           std::string_view url, std::string_view command,
                           std::string_view options);

// Decodes one frame body (without its length prefix). On failure returns false and says why in
// *why; the frame is then undefined.
bool DecodeBody(std::string_view body, Frame* frame, std::string* why);

bool IsValidUtf8(std::string_view text) noexcept;

// Splits a byte stream into frames. Feed what arrived, then take frames until it says NeedMore.
// A length above kMaxBody fails as soon as its four bytes are in, so nothing is buffered for it.
class FrameReader {
  public:
    enum class Result { Frame, NeedMore, Error };

    void Feed(const char* data, std::size_t n) { buffer_.append(data, n); }
    Result Next(Frame* frame, std::string* why);
    // Bytes fed but not yet taken; a reader that takes every frame after each Feed holds at most
    // one incomplete frame plus the last chunk.
    std::size_t Buffered() const noexcept { return buffer_.size() - pos_; }

  private:
    std::string buffer_;
    std::size_t pos_ = 0;
};

}  // namespace zel::wire
