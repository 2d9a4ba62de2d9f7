// Random greetings against a zelio-sim server that knows users. The first byte says whether the
// client first proves user "reader" (granted read only), at protocol version 4 (both sides
// prove, and the controller's proof must check) or 3, and then sends the rest, or sends the
// bytes as they are from the first. Without the proof nothing may be welcomed, answered or run,
// whatever the bytes say; with it, every request beyond read is denied and never run, and every
// other answer is the handler's, but for the watch requests that the server answers itself and
// the requests whose deadline had passed, which it answers without running them. In
// both, what comes back must be well-formed frames, a refusal only last.
#include "auth/ZelAuth.h"
#include "auth/ZelGrants.h"
#include "simulator/server/ZelSimServer.h"
#include "wire/ZelWire.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace zel;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "greeting fuzz: %s\n", what);
        std::abort();
    }
}

const std::string kSecret = "reader-secret-0123456789";

struct Server {
    std::atomic<int> ranBeyondRead{0}, ran{0};
    simserver::Server server{[this](std::string_view, std::string_view command, std::string_view) {
        ++ran;
        if (auth::Required(command) != auth::kRead) ++ranBeyondRead;
        return sim::Answer{S_OK, "done", 0};
    }};
    Server() {
        auto users = std::make_shared<auth::Users>();
        std::string why;
        Check(auth::Users::Parse("reader read text:" + kSecret, "users", ".", true, users.get(),
                                 &why),
              "users do not parse");
        server.RequireUsers(std::move(users));
        Check(server.Start("127.0.0.1", 0, &why), "server does not start");
    }
};

// The client's connection: every wait bounded, asynchronous so that libFuzzer's timer signals
// interrupt nothing.
class Client {
  public:
    explicit Client(std::uint16_t port) : s_(io_) {
        asio::error_code ec;
        s_.async_connect({asio::ip::make_address("127.0.0.1"), port},
                         [&](const asio::error_code& e) { ec = e; });
        io_.run();
        Check(!ec, "cannot connect");
    }
    void Send(const std::string& bytes) {
        asio::async_write(s_, asio::buffer(bytes), [](const asio::error_code&, std::size_t) {});
        io_.restart();
        io_.run();
    }
    // The next frame; false when the server closed or was quiet for `quiet`.
    bool Next(wire::Frame* f, std::chrono::milliseconds quiet = std::chrono::milliseconds(20)) {
        for (;;) {
            std::string why;
            const auto r = reader_.Next(f, &why);
            Check(r != wire::FrameReader::Result::Error, "server sent a malformed frame");
            if (r == wire::FrameReader::Result::Frame) return true;
            long got = -1;
            s_.async_read_some(asio::buffer(buffer_),
                               [&](const asio::error_code& ec, std::size_t n) {
                                   if (ec != asio::error::operation_aborted)
                                       got = ec ? 0 : static_cast<long>(n);
                               });
            io_.restart();
            io_.run_for(quiet);
            if (!io_.stopped()) {
                s_.cancel();
                io_.restart();
                io_.run();
            }
            if (got <= 0) return false;
            reader_.Feed(buffer_, static_cast<std::size_t>(got));
        }
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket s_;
    wire::FrameReader reader_;
    char buffer_[65536];
};

// Requests that an earlier, proved client sent may still run after it has gone: waits until
// every client has left and nothing has run for a moment, so that what the count says next is
// the doing of the client that comes now. Bounded, in case a connection never closes.
int Settled(const Server& s) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 400 && s.server.Connections() > 0; ++i) std::this_thread::sleep_for(5ms);
    int seen = s.ran;
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(5ms);
        const int now = s.ran;
        if (now == seen) break;
        seen = now;
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server s;
    if (size == 0) return 0;
    const bool prove = data[0] & 1;
    const bool mutual = data[0] & 2;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int ranBefore = prove ? 0 : Settled(s);
    {
        Client c(s.server.Port());
        wire::Frame f;
        if (prove) {
            // What the server owes a client that behaves: a generous wait, so load cannot fail it.
            const std::chrono::seconds owed(5);
            c.Send(wire::EncodeHello(wire::kVersion,
                                     mutual ? wire::kMutualVersion : wire::kWatchVersion));
            Check(c.Next(&f, owed) && f.type == wire::FrameType::Challenge, "no challenge");
            if (mutual) {
                const std::string nc(auth::kNonceBytes, 'c'), ns = f.bytes;
                const auth::Greeting g{ns, nc, "reader", ""};
                c.Send(wire::EncodeProof2("reader", auth::ClientProof(kSecret, g), nc));
                Check(c.Next(&f, owed) && f.type == wire::FrameType::Welcome2,
                      "a true proof not welcomed");
                Check(auth::IsServerProof(kSecret, g, f.bytes), "the server's proof is wrong");
            } else {
                c.Send(wire::EncodeProof("reader", auth::Proof(kSecret, f.bytes, "reader")));
                Check(c.Next(&f, owed) && f.type == wire::FrameType::Welcome,
                      "a true proof not welcomed");
            }
        }
        c.Send(rest);
        // Watch requests are the server's own to answer (this controller has no watches), so
        // their answers are not the handler's.
        std::set<std::uint32_t> ownIds;
        {
            wire::FrameReader sent;
            sent.Feed(rest.data(), rest.size());
            wire::Frame r;
            std::string why;
            while (sent.Next(&r, &why) == wire::FrameReader::Result::Frame)
                if ((r.type == wire::FrameType::Request || r.type == wire::FrameType::Request2) &&
                    (r.command == "WatchStart" || r.command == "WatchStop"))
                    ownIds.insert(r.id);
        }
        bool refused = false;
        while (c.Next(&f)) {
            Check(!refused, "server sent a frame after its refusal");
            refused = f.type == wire::FrameType::Refuse;
            if (!prove) {
                Check(f.type == wire::FrameType::Challenge || refused,
                      "welcomed or answered without a proof");
            } else {
                Check(f.type == wire::FrameType::Answer || refused ||
                          (mutual && f.type == wire::FrameType::Heartbeat),
                      "unexpected frame after welcome");
                const bool late = f.status == simserver::kTimedOut &&
                                  f.text.find("deadline passed") != std::string::npos;
                if (f.type == wire::FrameType::Answer && f.status != E_ACCESSDENIED && !late &&
                    !ownIds.count(f.id))
                    Check(f.text == "done", "an answer not from the handler");
            }
        }
    }
    if (!prove) Check(Settled(s) == ranBefore, "a request ran without a proof");
    Check(s.ranBeyondRead == 0, "a request beyond the grant ran");
    return 0;
}
