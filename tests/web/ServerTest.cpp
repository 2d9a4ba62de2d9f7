/*
 * Runs a real Server on a loopback port and talks to it over blocking sockets, in plain HTTP,
 * WebSocket and TLS. The fixture starts a server with an echoing handler before a test and stops
 * it afterwards; the test writes raw bytes and reads until a frame is whole or the connection
 * ends. Handler code runs apart from the test's thread, so the end of a conversation is seen
 * through a shared counter that tests poll for a limited time.
 */
#include "web/ZelWebServer.h"
#include "web/ZelWebSocket.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <asio/ssl.hpp>

#include <atomic>
#include <stdexcept>
#include <mutex>

namespace zel::web {
namespace {

using asio::ip::tcp;

// Echoes the path of a request; a WebSocket conversation echoes each message, and "flood" makes
// it send without waiting for the peer.
class Echo final : public Handler {
  public:
    // Keeps a share of its channel for as long as it may send, and a plain pointer to its Echo,
    // which therefore has to outlive it.
    struct Talk final : Conversation {
        std::shared_ptr<Channel> channel;
        Echo* owner;
        void OnText(std::string_view text) override {
            if (text == "flood") {
                for (int i = 0; i < 4096; ++i) channel->SendText(std::string(16 * 1024, 'f'));
                return;
            }
            channel->SendText("echo " + std::string(text));
        }
        void OnClosed() override {
            // Let go before the count goes up, so a test that sees the new count knows this
            // conversation no longer holds the channel.
            channel.reset();
            ++owner->closed;
        }
    };

    // Puts the method into the body, so that a test can tell whether the answer to a HEAD wrongly
    // carried one.
    Response Serve(const Request& r) override {
        if (r.path == "/throw") throw std::runtime_error("a handler that fails");
        return Response::Text(200, r.method + " " + r.path);
    }
    // Returning null refuses the upgrade, and *refusal then holds the HTTP answer to send.
    // Otherwise channel and owner are set before the conversation is handed back, since its
    // callbacks use both unchecked.
    std::shared_ptr<Conversation> Accept(const Request& r, std::shared_ptr<Channel> channel,
                                         Response* refusal) override {
        if (r.Param("refuse")) {
            *refusal = Response::Text(403, "no");
            return nullptr;
        }
        auto talk = std::make_shared<Talk>();
        talk->channel = std::move(channel);
        talk->owner = this;
        return talk;
    }
    // Atomic because the test's thread polls it while a conversation may be raising it on another.
    std::atomic<int> closed{0};
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerOptions o;
        o.threads = 2;
        // Short, so that the 408 test ends soon; other requests to this server have to arrive
        // within it too.
        o.requestTimeout = std::chrono::milliseconds(300);
        // The flood of 4096 texts of 16 KiB offers 64 times this.
        o.maxQueuedBytes = 1024 * 1024;
        server_ = std::make_unique<Server>(echo_, o);
        std::string why;
        // Port 0 lets the system pick a free one, so test runs do not collide; Connect asks port()
        // for the number. If this fails, Start is not reached and the test body is skipped, but
        // TearDown still runs.
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, &why)) << why;
        server_->Start();
    }
    void TearDown() override { server_->Stop(); }

    tcp::socket Connect() {
        tcp::socket s(io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        return s;
    }
    // Gathers bytes until a read fails and takes any error as the end. It blocks for as long as
    // the server keeps the connection open, so it suits only exchanges that the server finishes by
    // closing.
    static std::string ReadUntilClosed(tcp::socket& s) {
        std::string all;
        asio::error_code ec;
        char buf[4096];
        for (;;) {
            const size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) return all;
            all.append(buf, n);
        }
    }
    // Upgrades s; returns what followed the handshake's answer.
    static std::string Upgrade(tcp::socket& s, const std::string& query = "") {
        asio::write(
            s, asio::buffer("GET /ws" + query +
                            " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                            "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
        asio::streambuf buf;
        // May read past the blank line, as frames can follow the answer at once. The surplus is
        // returned for the caller to pass on to ReadFrame, or those bytes would be lost.
        asio::read_until(s, buf, "\r\n\r\n");
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        const size_t end = head.find("\r\n\r\n") + 4;
        EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
        EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                  std::string::npos);
        return head.substr(end);
    }
    // Returns the next whole frame, header included, or an empty string when reading fails. Bytes
    // beyond the frame stay in have, so the same string must be passed from call to call. Frames
    // with a 64-bit length are not recognised as complete, so expected messages must stay below 64
    // KiB.
    static std::string ReadFrame(tcp::socket& s, std::string& have) {
        char buf[4096];
        for (;;) {
            if (have.size() >= 2) {
                const size_t len7 = static_cast<unsigned char>(have[1]) & 0x7F;
                // The header is 2 bytes, or 4 when the marker 126 announces a 16-bit length. No
                // mask is counted, as a server sends its frames unmasked. For example, 81 7E 01 00
                // gives a length of 256 and a frame of 260 bytes.
                const size_t hdr = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
                size_t len = len7;
                if (have.size() >= hdr && len7 == 126)
                    len = static_cast<unsigned char>(have[2]) << 8 |
                          static_cast<unsigned char>(have[3]);
                // Until the header is complete, len may still be the marker 126 and not a length,
                // so the header's size is checked first.
                if (have.size() >= hdr && have.size() >= hdr + len && len7 != 127) {
                    std::string frame = have.substr(0, hdr + len);
                    have.erase(0, hdr + len);
                    return frame;
                }
            }
            asio::error_code ec;
            const size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) return {};
            have.append(buf, n);
        }
    }

    asio::io_context io_;
    // Declared before server_ and so destroyed after it: the server and its conversations use this
    // handler to the end.
    Echo echo_;
    std::unique_ptr<Server> server_;
};

// Clients must mask their frames. The mask travels in the frame, so any four bytes do.
const uint8_t kMask[4] = {1, 2, 3, 4};

TEST_F(ServerTest, AnswersPipelinedRequestsInOrderAndClosesAfterAnError) {
    tcp::socket s = Connect();
    asio::write(s, asio::buffer(std::string("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
                                            "HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n"
                                            "GET /three HTTP/1.2\r\nHost: h\r\n\r\n"
                                            "GET /never HTTP/1.1\r\nHost: h\r\n\r\n")));
    const std::string all = ReadUntilClosed(s);
    // The search for the second status line starts at the first body, so it finds the answer to
    // the HEAD and not the one to the first GET. The 505 cannot match, as its line has another
    // status.
    const size_t one = all.find("GET /one"), two = all.find("HTTP/1.1 200 OK", one),
                 three = all.find("505 HTTP Version Not Supported");
    EXPECT_NE(one, std::string::npos) << all;
    EXPECT_NE(two, std::string::npos);
    EXPECT_EQ(all.find("HEAD /two"), std::string::npos);  // a HEAD answer has no body
    EXPECT_NE(three, std::string::npos);
    EXPECT_LT(one, three);
    // The unsupported version ends the connection, so the valid request behind it gets no answer.
    EXPECT_EQ(all.find("/never"), std::string::npos);
}

TEST_F(ServerTest, AHandlerThatThrowsIsAnswered500AndTheServerGoesOn) {
    tcp::socket s = Connect();
    asio::write(s, asio::buffer(std::string("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n")));
    EXPECT_EQ(ReadUntilClosed(s).substr(0, 34), "HTTP/1.1 500 Internal Server Error");
    // A second connection shows that the exception cost only the first one.
    tcp::socket again = Connect();
    asio::write(
        again,
        asio::buffer(std::string("GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
    EXPECT_NE(ReadUntilClosed(again).find("GET /after"), std::string::npos);
}

TEST_F(ServerTest, ARequestThatDoesNotArriveInTimeIsAnswered408) {
    tcp::socket s = Connect();
    // Stops inside a header name and leaves the socket open, so only the server's timeout can end
    // the wait.
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
    EXPECT_NE(ReadUntilClosed(s).find("408 Request Timeout"), std::string::npos);
}

TEST_F(ServerTest, WebSocketEchoesAnswersPingsAndEchoesTheClose) {
    tcp::socket s = Connect();
    std::string have = Upgrade(s);
    // A ping may come between fragments. The pong is expected first because the text is complete
    // only with "lo", sent after the ping.
    asio::write(s, asio::buffer(EncodeFrame(Opcode::Text, "hel", false, kMask) +
                                EncodeFrame(Opcode::Ping, "p", true, kMask) +
                                EncodeFrame(Opcode::Continuation, "lo", true, kMask)));
    EXPECT_EQ(ReadFrame(s, have), EncodeFrame(Opcode::Pong, "p"));
    EXPECT_EQ(ReadFrame(s, have), EncodeFrame(Opcode::Text, "echo hello"));
    asio::write(s, asio::buffer(EncodeClose(4000, "done", kMask)));
    // The server's close repeats the code but not the reason.
    EXPECT_EQ(ReadFrame(s, have), EncodeClose(4000, ""));
    EXPECT_EQ(ReadUntilClosed(s), "");
    for (int i = 0; i < 100 && echo_.closed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The socket can end before OnClosed has run, hence the wait of up to 100 times 10 ms above.
    EXPECT_EQ(echo_.closed, 1);
}

TEST_F(ServerTest, WebSocketProtocolErrorsCloseWithTheirCode) {
    tcp::socket s = Connect();
    std::string have = Upgrade(s);
    asio::write(s, asio::buffer(EncodeFrame(Opcode::Text, "unmasked")));
    const std::string close = ReadFrame(s, have);
    // Two bytes of header and two of close code, which the checks below index.
    ASSERT_GE(close.size(), 4u);
    EXPECT_EQ(close[0], '\x88');
    EXPECT_EQ(close.substr(2, 2), "\x03\xEA");  // 1002
    EXPECT_EQ(ReadUntilClosed(s), "");
}

TEST_F(ServerTest, UpgradesTheHandlerRefusesGetItsAnswer) {
    tcp::socket s = Connect();
    asio::write(
        s,
        asio::buffer(std::string(
            "GET /ws?refuse HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    EXPECT_EQ(ReadUntilClosed(s).substr(0, 22), "HTTP/1.1 403 Forbidden");
    tcp::socket v = Connect();
    asio::write(
        v, asio::buffer(std::string(
               "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    // A version other than 13 is turned down with the version the server does speak.
    const std::string answer = ReadUntilClosed(v);
    EXPECT_EQ(answer.substr(0, 29), "HTTP/1.1 426 Upgrade Required");
    EXPECT_NE(answer.find("Sec-WebSocket-Version: 13"), std::string::npos);
}

TEST_F(ServerTest, APeerThatDoesNotReadIsClosedNotBufferedFor) {
    tcp::socket s = Connect();
    // From here on nothing is read, so the flood can only fill the socket buffers and then the
    // server's queue.
    Upgrade(s);
    asio::write(s, asio::buffer(EncodeFrame(Opcode::Text, "flood", true, kMask)));
    // 64 MiB offered against a bound of 1 MiB queued: the server closes the socket, so the
    // conversation ends while this peer has read nothing.
    for (int i = 0; i < 500 && echo_.closed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(echo_.closed, 1);
}

TEST_F(ServerTest, ServesTlsWithACertificateAndNothingPlainBesideIt) {
    Server tls(echo_);
    std::string why;
    // A failed attempt must name the file at fault and leave the server able to take a good pair
    // afterwards.
    EXPECT_FALSE(tls.UseTls(ZEL_TEST_TLS_DIR "/missing.pem", ZEL_TEST_TLS_DIR "/key.pem", &why));
    EXPECT_NE(why.find("missing.pem"), std::string::npos);
    ASSERT_TRUE(tls.UseTls(ZEL_TEST_TLS_DIR "/cert.pem", ZEL_TEST_TLS_DIR "/key.pem", &why)) << why;
    ASSERT_TRUE(tls.Listen("127.0.0.1", 0, &why)) << why;
    tls.Start();
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), tls.port());

    asio::ssl::context client(asio::ssl::context::tls_client);
    // The server's own certificate is the client's only trust anchor, so the handshake throws if
    // the server presents one it does not vouch for.
    client.load_verify_file(ZEL_TEST_TLS_DIR "/cert.pem");
    client.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> secure(io_, client);
    secure.next_layer().connect(at);
    secure.handshake(asio::ssl::stream_base::client);
    asio::write(secure, asio::buffer(std::string(
                            "GET /over-tls HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
    std::string answer;
    asio::error_code ec;
    char buf[1024];
    // Goes on while bytes arrive or no error is set, so data is kept even if an error comes with
    // it. Any error then ends the loop, also a close without a TLS shutdown.
    for (size_t n; (n = secure.read_some(asio::buffer(buf), ec)) > 0 || !ec;) answer.append(buf, n);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("GET /over-tls"), std::string::npos);

    // A plain request is no handshake: the connection ends without an HTTP answer.
    tcp::socket plain(io_);
    plain.connect(at);
    asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    // Looks only for an HTTP answer and not for silence, since a TLS server may send an alert
    // before it closes.
    EXPECT_EQ(ReadUntilClosed(plain).find("HTTP/1.1"), std::string::npos);
    // TearDown stops only the fixture's server, not this one.
    tls.Stop();
}

}  // namespace
}  // namespace zel::web
