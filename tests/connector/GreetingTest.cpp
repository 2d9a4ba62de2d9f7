// The link's greeting against controllers that are not what they claim: a client with a user for
// a controller sends no request to one that cannot or does not prove it holds the user's secret,
// and says why; a relay that forwards the whole greeting over plain TCP is what TLS is for, and
// over TLS the proofs are bound to the channel, which differs on the relay's two legs.
#include "auth/ZelAuth.h"
#include "auth/ZelGrants.h"
#include "connector/ZelIoPool.h"
#include "connector/ZelLink.h"
#include "connector/ZelRequests.h"
#include "simulator/server/ZelSimServer.h"
#include "tests/connector/ConnTestSupport.h"
#include "tests/tls/TlsTestFiles.h"
#include "tls/ZelTls.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zel::conntest {
namespace {

using conn::Outcome;

const std::string kSecret = "alice-secret-0123456789";

wire::Frame Decode(const std::string& body) {
    wire::Frame f;
    std::string why;
    EXPECT_TRUE(wire::DecodeBody(body, &f, &why)) << why;
    return f;
}

bool Send(net::Socket& s, const std::string& frame) {
    std::string why;
    return s.SendAll(frame.data(), frame.size(), &why);
}

// One request through a fresh link to target; the outcome.
Outcome Ask(const conn::TcpTarget& target) {
    auto pool = conn::IoPool::Get(2);
    auto table = std::make_shared<conn::Requests>("controller \"t\"", *pool);
    auto link = conn::TcpLink::For(target, *pool);
    const auto id = table->Add("SignalWrite", 3000, nullptr);
    link->Send(table, id,
               conn::RequestText{"Set", "/t/IOSYSTEM", "SignalWrite", "-Name do -Value 1"});
    Outcome o = table->Wait(id);
    table->Shutdown(E_ABORT, "ended with the test");
    return o;
}

conn::TcpTarget Alice(std::uint16_t port, const std::string& secret = kSecret) {
    return conn::TcpTarget{"127.0.0.1", port, 3000, 1, "alice", secret};
}

Outcome AskAsAlice(std::uint16_t port, const std::string& secret = kSecret) {
    return Ask(Alice(port, secret));
}

// A controller that answers the hello (and a proof, if it challenges) as its reply says, then
// counts and answers the requests that reach it.
class FakeController {
  public:
    // Given the hello and the proof (empty before it), the frame to send; empty: none.
    using Reply = std::function<std::string(const wire::Frame& hello, const wire::Frame* proof)>;

    explicit FakeController(Reply reply)
        : raw_([this, reply = std::move(reply)](net::Socket& s) {
              std::string body, pending;
              if (!ReadFrame(s, &body, 3000, &pending)) return;
              const wire::Frame hello = Decode(body);
              if (!Send(s, reply(hello, nullptr))) return;
              while (ReadFrame(s, &body, 1000, &pending)) {
                  const wire::Frame f = Decode(body);
                  if (f.type == wire::FrameType::Proof || f.type == wire::FrameType::Proof2) {
                      const std::string next = reply(hello, &f);
                      if (!next.empty() && !Send(s, next)) return;
                  } else if (f.type == wire::FrameType::Request ||
                             f.type == wire::FrameType::Request2) {
                      ++requests_;
                      if (!Send(s, wire::EncodeAnswer(f.id, S_OK, "fake ran"))) return;
                  }
              }
          }) {}
    std::uint16_t Port() const { return raw_.Port(); }
    int Requests() const { return requests_; }

  private:
    std::atomic<int> requests_{0};
    RawController raw_;
};

const std::string kNonce(32, 'n');

TEST(LinkGreeting, ControllerThatCannotProveItselfIsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        FakeController::Reply reply;
        std::string why;
    } cases[] = {
        {"welcomes at version 3 without a challenge",
         [](const wire::Frame&, const wire::Frame*) { return wire::EncodeWelcome(3, "fake"); },
         "the controller speaks protocol version 3, which cannot prove itself; refused because "
         "user \"alice\" is configured for it"},
        {"challenges at version 3 and takes any proof",
         [](const wire::Frame&, const wire::Frame* proof) {
             return proof ? wire::EncodeWelcome(3, "fake")
                          : wire::EncodeChallenge(3, kNonce, "fake");
         },
         "the controller speaks protocol version 3, which cannot prove itself"},
        {"welcomes at version 4 without a proof",
         [](const wire::Frame&, const wire::Frame*) {
             return wire::EncodeWelcome2(4, "fake", 0, 1, "");
         },
         "the controller greeted without authentication although user \"alice\" is configured "
         "for it"},
        {"challenges at version 4 and takes any proof, proving nothing",
         [](const wire::Frame&, const wire::Frame* proof) {
             return proof ? wire::EncodeWelcome2(4, "fake", 0, 1, std::string(32, 'x'))
                          : wire::EncodeChallenge(4, kNonce, "fake");
         },
         "the controller could not prove that it holds user \"alice\"'s secret"},
        // It replays the client's own proof as its own: the labels differ.
        {"reflects the client's proof",
         [](const wire::Frame&, const wire::Frame* proof) {
             return proof ? wire::EncodeWelcome2(4, "fake", 0, 1, proof->bytes)
                          : wire::EncodeChallenge(4, kNonce, "fake");
         },
         "the controller could not prove that it holds user \"alice\"'s secret"},
        {"proves a proof of another nonce",
         [](const wire::Frame&, const wire::Frame* proof) {
             const std::string otherNonce(32, 'o');
             const auth::Greeting g{kNonce, otherNonce, "alice", ""};
             return proof ? wire::EncodeWelcome2(4, "fake", 0, 1, auth::ServerProof(kSecret, g))
                          : wire::EncodeChallenge(4, kNonce, "fake");
         },
         "the controller could not prove that it holds user \"alice\"'s secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeController fake(c.reply);
        const Outcome o = AskAsAlice(fake.Port());
        EXPECT_EQ(o.hr, E_ACCESSDENIED) << o.text;
        EXPECT_NE(o.text.find("Request \"SignalWrite\" was not sent: " + c.why), std::string::npos)
            << o.text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(fake.Requests(), 0);
    }
}

TEST(LinkGreeting, ControllerThatProvesTheSecretIsServed) {
    // The same fake, holding the secret this time: it is welcomed, and gets the request.
    FakeController fake([](const wire::Frame&, const wire::Frame* proof) {
        if (!proof) return wire::EncodeChallenge(4, kNonce, "fake");
        const auth::Greeting g{kNonce, proof->nonce, "alice", ""};
        EXPECT_EQ(proof->bytes, auth::ClientProof(kSecret, g));
        EXPECT_EQ(proof->nonce.size(), auth::kNonceBytes);
        return wire::EncodeWelcome2(4, "fake", 0, 1, auth::ServerProof(kSecret, g));
    });
    const Outcome o = AskAsAlice(fake.Port());
    EXPECT_EQ(o.hr, S_OK) << o.text;
    EXPECT_EQ(o.text, "fake ran");
    EXPECT_EQ(fake.Requests(), 1);
}

// A relay between the client and the controller that forwards every byte both ways. Given tls,
// it ends the client's TLS with a certificate of its own, opens TLS of its own to the controller
// (pinned to the controller's certificate) and forwards what the two carry: the greeting's
// frames as they are.
class Relay {
  public:
    struct Tls {
        std::shared_ptr<tls::Context> identity;  // what the client is shown
        std::string controllerPin;
    };
    explicit Relay(std::uint16_t to, std::optional<Tls> tls = std::nullopt)
        : raw_([to, tls](net::Socket& client) {
              std::string why;
              net::Socket server = net::Connect("127.0.0.1", to, 3000, nullptr, &why);
              if (!server.Valid()) return;
              Leg clientLeg(client), controllerLeg(server);
              if (tls) {
                  clientLeg.session = tls::Session::Server(tls->identity);
                  controllerLeg.session = tls::Session::Client(tls::Context::Client("", true, &why),
                                                               "127.0.0.1", tls->controllerPin);
                  if (!controllerLeg.Open()) return;
              }
              std::thread back([&] { Pump(controllerLeg, clientLeg); });
              Pump(clientLeg, controllerLeg);
              server.Shutdown();
              back.join();
          }) {}
    std::uint16_t Port() const { return raw_.Port(); }

  private:
    // One side of the relay: its socket and, over TLS, the relay's session on it. Both pumps
    // write to a leg (handshake bytes back, records forward), one whole piece at a time.
    struct Leg {
        explicit Leg(net::Socket& s) : socket(s) {}
        net::Socket& socket;
        std::unique_ptr<tls::Session> session;
        std::mutex writing;

        bool Write(const std::string& bytes) {
            std::string why;
            return bytes.empty() || socket.SendAll(bytes.data(), bytes.size(), &why);
        }
        // What n bytes read from the socket carry; handshake bytes they call for go back.
        bool Take(const char* data, long n, std::string* plain) {
            if (!session) {
                plain->assign(data, static_cast<std::size_t>(n));
                return true;
            }
            std::string out, why;
            asio::error_code ec;
            const auto r = session->Feed(data, static_cast<std::size_t>(n), plain, &out, &ec, &why);
            std::lock_guard hold(writing);
            return Write(out) && r != tls::Session::Result::Refused &&
                   r != tls::Session::Result::Failed;
        }
        bool Forward(const std::string& plain) {
            std::lock_guard hold(writing);
            return Write(session ? session->Seal(plain) : plain);
        }
        // The relay's handshake with the controller, before anything is forwarded.
        bool Open() {
            if (!Write(session->Start())) return false;
            char buffer[4096];
            std::string why, plain;
            while (!session->IsOpen()) {
                if (socket.WaitReadable(3000, &why) <= 0) return false;
                const long n = socket.Recv(buffer, sizeof buffer, &why);
                if (n <= 0 || !Take(buffer, n, &plain)) return false;
            }
            return plain.empty();  // the controller says nothing before the client's hello
        }
    };

    static void Pump(Leg& from, Leg& to) {
        char buffer[4096];
        std::string why;
        for (;;) {
            const int ready = from.socket.WaitReadable(3000, &why);
            if (ready <= 0) break;
            const long n = from.socket.Recv(buffer, sizeof buffer, &why);
            std::string plain;
            if (n <= 0 || !from.Take(buffer, n, &plain)) break;
            if (!plain.empty() && !to.Forward(plain)) break;
        }
        to.socket.Shutdown();
    }
    RawController raw_;
};

TEST(LinkGreeting, PlainTcpRelayCanForwardTheWholeGreeting) {
    // Over plain TCP the proofs bind no channel, so a relay that passes every byte on gets a
    // greeted connection: the reason to use TLS across networks (docs/security.md).
    auto users = std::make_shared<auth::Users>();
    std::string why;
    ASSERT_TRUE(
        auth::Users::Parse("alice write text:" + kSecret, "users", ".", true, users.get(), &why))
        << why;
    simserver::Server server([](std::string_view, std::string_view command, std::string_view) {
        return sim::Answer{S_OK, "ran " + std::string(command), 0};
    });
    server.RequireUsers(std::move(users));
    ASSERT_TRUE(server.Start("127.0.0.1", 0, &why)) << why;
    Relay relay(server.Port());
    const Outcome o = AskAsAlice(relay.Port());
    EXPECT_EQ(o.hr, S_OK) << o.text;
    EXPECT_EQ(o.text, "ran SignalWrite");
    server.Stop();
}

TEST(LinkGreeting, TlsRelayCannotForwardTheGreeting) {
    // The relay ends TLS on both legs, with a certificate the client trusts: the two legs have
    // two channel bindings, and a proof made on one is worth nothing on the other.
    using namespace std::chrono_literals;
    tlstest::Folder folder{"zel-greeting-relay"};
    const tls::Issued ca = tlstest::Make("Relay CA", nullptr, -60s, 24h, true);
    const tls::Issued relayed = tlstest::Make("localhost", &ca, -60s, 24h, false, "127.0.0.1");
    const tls::Issued controller = tlstest::Make("localhost");
    std::string why;
    const auto identity = tls::Context::Server(folder.Write("relay.crt", relayed.certificatePem),
                                               folder.Write("relay.key", relayed.keyPem), &why);
    ASSERT_TRUE(identity) << why;
    // The controller checks alice's proof against its own leg's binding, and refuses her.
    const std::string kRefused =
        "Request \"SignalWrite\" could not reach the controller (the controller refused the "
        "connection (authentication failed for user \"alice\"))";
    struct Case {
        const char* what;
        bool users;
        std::string ca, pin;
        HRESULT hr;
        std::string says;
    } cases[] = {
        // Without users there is no proof to bind: the relay carries the request.
        {"no user, the relay's certificate pinned", false, "", relayed.fingerprint, S_OK,
         "ran SignalWrite"},
        {"alice, the relay's certificate pinned", true, "", relayed.fingerprint,
         conn::kCannotConnect, kRefused},
        {"alice, the relay's certificate by its CA", true,
         folder.Write("ca.pem", ca.certificatePem), "", conn::kCannotConnect, kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> ran{0};
        simserver::Server server(
            [&ran](std::string_view, std::string_view command, std::string_view) {
                ++ran;
                return sim::Answer{S_OK, "ran " + std::string(command), 0};
            });
        if (c.users) {
            auto users = std::make_shared<auth::Users>();
            ASSERT_TRUE(auth::Users::Parse("alice write text:" + kSecret, "users", ".", true,
                                           users.get(), &why))
                << why;
            server.RequireUsers(std::move(users));
        }
        auto served = tls::Context::Server(folder.Write("sim.crt", controller.certificatePem),
                                           folder.Write("sim.key", controller.keyPem), &why);
        ASSERT_TRUE(served) << why;
        server.ServeTls(std::move(served));
        ASSERT_TRUE(server.Start("127.0.0.1", 0, &why)) << why;
        Relay relay(server.Port(), Relay::Tls{identity, controller.fingerprint});
        conn::TcpTarget target = c.users ? Alice(relay.Port()) : conn::TcpTarget{};
        target.host = "127.0.0.1";
        target.port = relay.Port();
        target.connectTimeoutMs = 3000;
        target.tls = true;
        target.caFile = c.ca;
        target.fingerprint = c.pin;
        const Outcome o = Ask(target);
        EXPECT_EQ(o.hr, c.hr) << o.text;
        EXPECT_NE(o.text.find(c.says), std::string::npos) << o.text;
        EXPECT_EQ(ran, c.users ? 0 : 1);
        server.Stop();
    }
}

}  // namespace
}  // namespace zel::conntest
