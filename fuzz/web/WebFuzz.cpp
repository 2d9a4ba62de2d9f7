// Random bytes against the HTTP request reader and the WebSocket frame reader. The first byte
// picks the reader and the size of the pieces the rest arrives in; each input is read whole and
// in pieces, and both readings must agree. Each message read back is encoded again and must read
// the same, and nothing read passes the readers' bounds.
#include "web/ZelHttp.h"
#include "web/ZelWebSocket.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace zel::web;

// Aborts instead of using assert, so the checks hold in builds with NDEBUG too and libFuzzer sees
// a crash.
void Check(bool ok) {
    if (!ok) std::abort();
}

struct HttpReading {
    std::vector<Request> requests;
    // Zero while nothing has failed, otherwise the reader's errorStatus().
    int failed = 0;
};

// Feed may take less than it is offered, for instance when a request ends inside the piece. The
// remainder is then offered again after Reset, so several requests in a row are read. A request
// cut off by the end of the input counts neither as read nor as failed.
HttpReading ReadHttp(std::string_view bytes, size_t step) {
    HttpReading out;
    RequestReader reader;
    while (!bytes.empty()) {
        const size_t used = reader.Feed(bytes.data(), std::min(step, bytes.size()));
        bytes.remove_prefix(used);
        if (reader.state() == RequestReader::State::Failed) {
            out.failed = reader.errorStatus();
            return out;
        }
        if (reader.state() == RequestReader::State::Done) {
            out.requests.push_back(reader.request());
            reader.Reset();
        } else {
            // Taking nothing is allowed only when it completes or fails a request; otherwise this
            // loop would never end.
            Check(used > 0);
        }
    }
    return out;
}

void Same(const Request& a, const Request& b) {
    Check(a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
          a.headers == b.headers && a.body == b.body && a.keepAlive == b.keepAlive);
}

struct WsReading {
    std::vector<Message> messages;
    uint16_t failed = 0;
};

// Next is drained before each Feed, because one piece can complete several messages.
WsReading ReadWs(std::string_view bytes, size_t step) {
    WsReading out;
    FrameReader reader;
    for (;;) {
        Message m;
        const FrameReader::Result r = reader.Next(&m);
        if (r == FrameReader::Result::Message) {
            out.messages.push_back(std::move(m));
            continue;
        }
        if (r == FrameReader::Result::Failed) {
            out.failed = reader.errorCode();
            return out;
        }
        // Tested only after Next has nothing more to give, so messages completed by the last piece
        // are still collected.
        if (bytes.empty()) return out;
        const size_t used = reader.Feed(bytes.data(), std::min(step, bytes.size()));
        Check(used > 0);
        bytes.remove_prefix(used);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool websocket = data[0] & 0x80;
    // From 1 to 128: a first byte of 0x85 picks the WebSocket reader and pieces of 6 bytes.
    const size_t step = (data[0] & 0x7F) + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!websocket) {
        // With no bytes the step is 0, which is harmless as neither reading function then calls
        // Feed.
        const HttpReading whole = ReadHttp(bytes, bytes.size()), pieces = ReadHttp(bytes, step);
        // Equal counts also make it valid to index both lists with the same i below.
        Check(whole.failed == pieces.failed && whole.requests.size() == pieces.requests.size());
        for (size_t i = 0; i < whole.requests.size(); ++i) {
            const Request& r = whole.requests[i];
            Same(r, pieces.requests[i]);
            Check(r.headers.size() <= kMaxHeaders && r.body.size() <= kMaxBody &&
                  r.target.size() <= kMaxTarget && r.path.find('\0') == std::string::npos);
            // Header names must come back without ASCII capitals, whatever case was sent.
            for (const auto& [name, value] : r.headers)
                for (const char c : name) Check(!(c >= 'A' && c <= 'Z'));
        }
        return 0;
    }
    const WsReading whole = ReadWs(bytes, bytes.size()), pieces = ReadWs(bytes, step);
    Check(whole.failed == pieces.failed && whole.messages.size() == pieces.messages.size());
    static const uint8_t kMask[4] = {0xA1, 0x07, 0x5C, 0xE3};
    for (size_t i = 0; i < whole.messages.size(); ++i) {
        const Message& m = whole.messages[i];
        const Message& p = pieces.messages[i];
        Check(m.opcode == p.opcode && m.payload == p.payload && m.closeCode == p.closeCode);
        // Bit 0x8 marks control opcodes: close (8) has it and gets the smaller bound, text (1)
        // does not.
        const bool control = (static_cast<uint8_t>(m.opcode) & 0x8) != 0;
        Check(m.payload.size() <= (control ? kMaxControl : kMaxMessage));
        // Encoded again as a client would send it, the message reads the same.
        const std::string again = m.opcode == Opcode::Close && m.closeCode != kCloseNoStatus
                                      ? EncodeClose(m.closeCode, m.payload, kMask)
                                      : EncodeFrame(m.opcode, m.payload, true, kMask);
        // A close without a status went through EncodeFrame, as kCloseNoStatus only reports that
        // no code was sent; it must come back as that same value.
        const WsReading back = ReadWs(again, again.size());
        Check(back.failed == 0 && back.messages.size() == 1 &&
              back.messages[0].payload == m.payload && back.messages[0].opcode == m.opcode &&
              back.messages[0].closeCode == m.closeCode);
    }
    return 0;
}
