// Random frames against both ends of the wire protocol. The first byte picks the end:
//   0  the frame reader alone: every frame it takes re-encodes to exactly the bytes it came from;
//   1  zelio-sim's server: the bytes as a client's stream (request frames reach the virtual
//      controller's interpreter); what comes back must be well-formed frames, a refusal only
//      last, and the server must close once the client has;
//   2  the connector: the bytes as a controller's stream after its welcome; the one request in
//      flight must end exactly once, with the answer that a plain decode of the bytes finds, or
//      with a failure and a text;
//   3  the connector starting a watch, welcomed with version 3: the same for its WatchStart,
//      and the watch's target gets at most the one push it may hold unacknowledged, and only
//      once the watch has started, and nothing once the watch is stopped;
//   7  the same welcomed with version 5, with a target that takes pushes at once: at most the
//      window of pushes the link allowed.
#include "connector/ZelLink.h"
#include "connector/ZelRequests.h"
#include "tests/sockets/ZelSocket.h"
#include "wire/ZelWire.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zel;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "frame fuzz: %s\n", what);
        std::abort();
    }
}

std::string Reencode(const wire::Frame& f) {
    switch (f.type) {
        case wire::FrameType::Hello:
            return wire::EncodeHello(f.versionLow, f.versionHigh);
        case wire::FrameType::Welcome:
            return wire::EncodeWelcome(f.versionLow, f.text);
        case wire::FrameType::Request:
            return wire::EncodeRequest(f.id, f.access, f.url, f.command, f.options);
        case wire::FrameType::Answer:
            return wire::EncodeAnswer(f.id, f.status, f.text);
        case wire::FrameType::Refuse:
            return wire::EncodeRefuse(f.text);
        case wire::FrameType::Challenge:
            return wire::EncodeChallenge(f.versionLow, f.bytes, f.text);
        case wire::FrameType::Proof:
            return wire::EncodeProof(f.user, f.bytes);
        case wire::FrameType::Push:
            return wire::EncodePush(f.id, f.full, f.coalesced, f.text);
        case wire::FrameType::PushDone:
            return wire::EncodePushDone(f.id);
        case wire::FrameType::Proof2:
            return wire::EncodeProof2(f.user, f.bytes, f.nonce);
        case wire::FrameType::Welcome2:
            return wire::EncodeWelcome2(f.versionLow, f.text, f.heartbeatMs, f.clock, f.bytes);
        case wire::FrameType::Heartbeat:
            return wire::EncodeHeartbeat();
        case wire::FrameType::Request2:
            return wire::EncodeRequest2(f.id, f.clock, f.access, f.url, f.command, f.options);
        case wire::FrameType::PushCredit:
            return wire::EncodePushCredit(f.id, f.credit);
    }
    return {};
}

void ReaderAlone(const std::string& bytes) {
    wire::FrameReader reader;
    // Fed in two pieces, split where the input says: boundaries must not matter.
    const std::size_t split =
        bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % bytes.size();
    std::size_t consumed = 0;
    for (const std::string& piece : {bytes.substr(0, split), bytes.substr(split)}) {
        reader.Feed(piece.data(), piece.size());
        for (;;) {
            wire::Frame f;
            std::string why;
            const auto r = reader.Next(&f, &why);
            if (r != wire::FrameReader::Result::Frame) {
                Check(r == wire::FrameReader::Result::NeedMore || !why.empty(),
                      "error without a reason");
                if (r == wire::FrameReader::Result::Error) return;
                break;
            }
            const std::string again = Reencode(f);
            Check(bytes.compare(consumed, again.size(), again) == 0,
                  "frame does not re-encode to its bytes");
            consumed += again.size();
        }
    }
    Check(reader.Buffered() == bytes.size() - consumed, "bytes lost or invented");
}

struct Server {
    std::shared_ptr<sim::Controller> controller = sim::Controller::Sample();
    simserver::Server server;
    Server() {
        std::string why;
        Check(server.Listen(
                  "127.0.0.1", 0,
                  [c = controller](std::string_view a, std::string_view cmd, std::string_view o) {
                      sim::Answer answer = c->Execute(a, cmd, o);
                      answer.delayMs = 0;  // a delay asked for by one input must not slow the next
                      return answer;
                  },
                  &why,
                  [c = controller](std::string_view o, std::function<void()> wake,
                                   sim::Answer* refusal) {
                      return c->Watch(o, std::move(wake), refusal);
                  }) >= 0,
              "server does not start");
        server.Run();
    }
};

// Reads what the server sends until it closes, or until it has been quiet for a moment (a
// stream without a violation leaves the connection open, waiting for more).
class ServerReply {
  public:
    explicit ServerReply(asio::ip::tcp::socket& s) : s_(s) {}
    // Bytes read, 0 when the server closed, -1 when it was quiet for `quiet`.
    long Read(char* buffer, std::size_t size, std::chrono::milliseconds quiet) {
        long got = -1;
        s_.async_read_some(asio::buffer(buffer, size),
                           [&](const asio::error_code& ec, std::size_t n) {
                               if (ec != asio::error::operation_aborted)
                                   got = ec ? 0 : static_cast<long>(n);
                           });
        auto& io = static_cast<asio::io_context&>(s_.get_executor().context());
        io.restart();
        io.run_for(quiet);
        if (!io.stopped()) {
            s_.cancel();
            io.restart();
            io.run();
        }
        return got;
    }

  private:
    asio::ip::tcp::socket& s_;
};

constexpr auto kQuiet = std::chrono::milliseconds(20);
// The server's linger after a refusal (1 s), with a margin.
constexpr auto kCloseWithin = std::chrono::milliseconds(2000);

void ServerEnd(const std::string& bytes) {
    static Server s;
    static asio::io_context io;
    asio::ip::tcp::socket c(io);
    // Asynchronously, so that libFuzzer's timer signals interrupt nothing: the context's wait
    // takes them in its stride, where a blocking connect would fail with EINTR.
    asio::error_code ec;
    c.async_connect({asio::ip::make_address("127.0.0.1"), s.server.Port()},
                    [&](const asio::error_code& e) { ec = e; });
    io.restart();
    io.run();
    Check(!ec, ("cannot connect: " + ec.message()).c_str());
    asio::async_write(c, asio::buffer(bytes), [](const asio::error_code&, std::size_t) {});
    io.restart();
    io.run();
    ServerReply reply(c);
    wire::FrameReader reader;
    char buffer[65536];
    bool refused = false;
    for (;;) {
        // Quiet for a moment: nothing more comes of a stream without a violation. After a
        // refusal the close must come, but the server sends it from the write's completion,
        // which a loaded machine may run later than that moment: it has until its linger.
        const long n = reply.Read(buffer, sizeof buffer, refused ? kCloseWithin : kQuiet);
        if (n < 0) {
            Check(!refused, "server did not close after its refusal");
            break;
        }
        if (n == 0) break;
        reader.Feed(buffer, static_cast<std::size_t>(n));
        for (;;) {
            wire::Frame f;
            std::string why;
            const auto r = reader.Next(&f, &why);
            if (r == wire::FrameReader::Result::NeedMore) break;
            Check(r == wire::FrameReader::Result::Frame, "server sent a malformed frame");
            Check(!refused, "server sent a frame after its refusal");
            Check(f.type == wire::FrameType::Welcome || f.type == wire::FrameType::Welcome2 ||
                      f.type == wire::FrameType::Answer || f.type == wire::FrameType::Push ||
                      f.type == wire::FrameType::Heartbeat || f.type == wire::FrameType::Refuse,
                  "server sent a frame a server never sends");
            refused = f.type == wire::FrameType::Refuse;
        }
    }
    // Once the client is gone the server lets go of the connection: nothing of one input
    // stays to slow the next.
    c.close();
    const auto until = std::chrono::steady_clock::now() + kCloseWithin;
    while (s.server.Connections() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Check(s.server.Connections() == 0, "server kept a connection after its client left");
}

// What a plain decode of the controller's bytes says the one request (id 1) gets: answers to
// other identifiers (and, on a watching connection, pushes) are passed over; anything else
// before its answer ends the connection.
bool ExpectedAnswer(const std::string& bytes, conn::Outcome* out, bool watching = false) {
    wire::FrameReader reader;
    reader.Feed(bytes.data(), bytes.size());
    for (;;) {
        wire::Frame f;
        std::string why;
        if (reader.Next(&f, &why) != wire::FrameReader::Result::Frame) return false;
        if (watching && f.type == wire::FrameType::Push) continue;
        if (f.type != wire::FrameType::Answer) return false;
        if (f.id == 1) {
            *out = conn::Outcome{S_OK, f.status, f.text};
            return true;
        }
    }
}

// The controller end of a connector test: takes the client's hello and welcomes it with
// version, takes its one request, then sends the bytes.
std::thread Controller(net::Socket& listener, std::uint16_t version, const std::string& bytes) {
    return std::thread([&listener, version, &bytes] {
        std::string why;
        net::Socket s = net::Accept(listener, 2000, &why);
        if (!s.Valid()) return;
        char hello[64];
        s.Recv(hello, sizeof hello, &why);
        const std::string welcome = version >= wire::kMutualVersion
                                        ? wire::EncodeWelcome2(version, "fuzz", 0, 1, "")
                                        : wire::EncodeWelcome(version, "fuzz");
        s.SendAll(welcome.data(), welcome.size(), &why);
        char request[512];
        s.WaitReadable(2000, &why);
        s.Recv(request, sizeof request, &why);
        s.SendAll(bytes.data(), bytes.size(), &why);
    });
}

void ClientEnd(const std::string& bytes) {
    std::string why;
    static net::Socket listener = net::Listen("127.0.0.1", 0, &why);
    const auto pool = conn::IoPool::Get(1);
    auto requests =
        std::make_shared<conn::Requests>("controller \"fuzz\" at tcp://127.0.0.1", *pool);
    // A link of its own each time (none outlives the call), so its first request is number 1.
    auto link =
        conn::TcpLink::For(conn::TcpTarget{"127.0.0.1", listener.LocalPort(), 2000, 1}, *pool);
    std::thread controller = Controller(listener, wire::kVersion, bytes);
    const std::uint32_t id = requests->Add("BlockStatus", 3000, nullptr);
    Check(id == 1, "first identifier is not 1");
    link->Send(requests, id, conn::RequestText{"Get", "/fuzz/IOSYSTEM", "BlockStatus", ""});
    const conn::Outcome got = requests->Wait(id);
    controller.join();
    requests->Shutdown(E_ABORT, "ended");
    conn::Outcome expected;
    if (ExpectedAnswer(bytes, &expected)) {
        Check(got.hr == S_OK && got.status == expected.status && got.text == expected.text,
              "the answer is not the one the bytes carry");
    } else {
        Check(FAILED(got.hr) && !got.text.empty(), "no answer, yet no failure with a text");
    }
}

// Keeps what the link hands it. Immediate, it takes each push at once; otherwise the
// acknowledgements are given only at the end, from outside.
class Target final : public conn::WatchTarget {
  public:
    explicit Target(bool immediate) : immediate_(immediate) {}
    bool Immediate() const noexcept override { return immediate_; }
    Handed Push(bool, std::string, std::uint64_t, std::function<void(bool)> delivered) override {
        std::lock_guard lock(m_);
        Check(!stopped_, "a push after the watch was stopped");
        ++pushes_;
        if (immediate_) return Handed::Taken;
        delivered_.push_back(std::move(delivered));
        return Handed::Later;
    }
    void Failed(HRESULT hr, const std::string& what) override {
        std::lock_guard lock(m_);
        Check(!stopped_, "a failure after the watch was stopped");
        Check(FAILED(hr) && !what.empty(), "a failure without a code and a text");
    }
    int Stop() {
        std::lock_guard lock(m_);
        stopped_ = true;
        return pushes_;
    }
    void Acknowledge() {
        std::vector<std::function<void(bool)>> all;
        {
            std::lock_guard lock(m_);
            all.swap(delivered_);
        }
        for (auto& d : all) d(true);
    }

  private:
    const bool immediate_;
    std::mutex m_;
    bool stopped_ = false;
    int pushes_ = 0;
    std::vector<std::function<void(bool)>> delivered_;
};

void WatchingClientEnd(const std::string& bytes, std::uint16_t version) {
    std::string why;
    // A listener of its own each time: nothing a link of an earlier input tries later can take
    // this one's place.
    net::Socket listener = net::Listen("127.0.0.1", 0, &why);
    Check(listener.Valid(), "no listener");
    const auto pool = conn::IoPool::Get(1);
    auto requests =
        std::make_shared<conn::Requests>("controller \"fuzz\" at tcp://127.0.0.1", *pool);
    auto link =
        conn::TcpLink::For(conn::TcpTarget{"127.0.0.1", listener.LocalPort(), 2000, 1}, *pool);
    std::thread controller = Controller(listener, version, bytes);
    const bool window = version >= wire::kWindowVersion;
    auto target = std::make_shared<Target>(window);
    const std::uint32_t id = requests->Add("WatchStart", 3000, nullptr);
    const std::uint64_t watch = link->StartWatch(
        requests, id, conn::RequestText{"Get", "/fuzz/IOSYSTEM", "WatchStart", "-Method 0"},
        target);
    const conn::Outcome got = requests->Wait(id);
    controller.join();
    link->StopWatch(watch);
    const int pushes = target->Stop();
    target->Acknowledge();  // after the stop: nothing more may come of it
    requests->Shutdown(E_ABORT, "ended");
    Check(pushes <= static_cast<int>(window ? wire::kMaxPushWindow : 1),
          "more pushes than the link allowed");
    conn::Outcome expected;
    if (ExpectedAnswer(bytes, &expected, true)) {
        Check(got.hr == S_OK && got.status == expected.status && got.text == expected.text,
              "the answer is not the one the bytes carry");
        Check(pushes == 0 || SUCCEEDED(got.status), "a push of a watch that did not start");
    } else {
        Check(FAILED(got.hr) && !got.text.empty(), "no answer, yet no failure with a text");
        Check(pushes == 0, "a push of a watch that did not start");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0:
            ReaderAlone(bytes);
            break;
        case 1:
            ServerEnd(bytes);
            break;
        case 2:
            ClientEnd(bytes);
            break;
        case 3:
            WatchingClientEnd(bytes, wire::kWatchVersion);
            break;
        case 7:
            WatchingClientEnd(bytes, wire::kWindowVersion);
            break;
    }
    return 0;
}
