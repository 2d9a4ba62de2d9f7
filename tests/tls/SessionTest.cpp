// The TLS session as a byte filter: two ends fed each other's bytes in memory agree on a channel
// binding, carry frames both ways, and refuse what an old or weak peer offers.
#include "TlsTestFiles.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

namespace zel {
namespace {

using Result = tls::Session::Result;

// Holds both sessions and the bytes in flight between them. Each end's result is overwritten by
// every Feed, so after Run it tells how the last call on that side finished, with the reason for a
// failure in the matching why string.
struct Pair {
    Pair(std::unique_ptr<tls::Session> c, std::unique_ptr<tls::Session> s)
        : client(std::move(c)), server(std::move(s)) {}
    std::unique_ptr<tls::Session> client, server;
    Result clientEnd = Result::Handshaking, serverEnd = Result::Handshaking;
    std::string clientWhy, serverWhy, toClient, toServer;

    // Moves bytes between the two until neither has more to say.
    void Run() {
        // The client has to speak first: with toServer still empty the loop below would end before
        // its first round.
        toServer = client->Start();
        // Ten rounds bound the exchange, so two ends that keep answering each other fail a later
        // check instead of hanging the test.
        for (int round = 0; round < 10 && (!toServer.empty() || !toClient.empty()); ++round) {
            std::string plain, out;
            asio::error_code ec;
            if (!toServer.empty()) {
                serverEnd =
                    server->Feed(toServer.data(), toServer.size(), &plain, &out, &ec, &serverWhy);
                toServer.clear();
                // The reply crosses over whatever the result was, so a server that fails can still
                // tell the client why. Emptying out afterwards keeps these bytes from going back
                // to the server as the client's answer.
                toClient += out;
                out.clear();
            }
            if (!toClient.empty()) {
                clientEnd =
                    client->Feed(toClient.data(), toClient.size(), &plain, &out, &ec, &clientWhy);
                toClient.clear();
                toServer += out;
            }
        }
    }
};

class SessionTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use both contexts
    // without checking them again.
    void SetUp() override {
        std::string why;
        serverContext_ = tls::Context::Server(folder_.Write("s.crt", identity_.certificatePem),
                                              folder_.Write("s.key", identity_.keyPem), &why);
        ASSERT_TRUE(serverContext_) << why;
        clientContext_ = tls::Context::Client("", true, &why);
        ASSERT_TRUE(clientContext_) << why;
    }
    Pair Connect() {
        // The certificate is made afresh by the fixture, so the client is handed its fingerprint
        // to know the server by.
        Pair p(tls::Session::Client(clientContext_, "localhost", identity_.fingerprint),
               tls::Session::Server(serverContext_));
        p.Run();
        return p;
    }

    tlstest::Folder folder_{"zel-tls-session"};
    tls::Issued identity_ = tlstest::Make("localhost");
    std::shared_ptr<tls::Context> serverContext_, clientContext_;
};

TEST_F(SessionTest, BothEndsOpenWithOneBindingAndCarryFramesBothWays) {
    Pair p = Connect();
    // Opened marks the Feed that completed the handshake; later calls on an open session return
    // Open, as the frames below show.
    ASSERT_EQ(p.clientEnd, Result::Opened) << p.clientWhy;
    ASSERT_TRUE(p.client->IsOpen() && p.server->IsOpen()) << p.serverWhy;
    EXPECT_EQ(serverContext_->Fingerprint(), identity_.fingerprint);

    const std::string binding = p.client->ChannelBinding();
    EXPECT_EQ(binding.size(), 32u);
    EXPECT_EQ(binding, p.server->ChannelBinding()) << "both ends bind to the same channel";
    EXPECT_NE(binding, Connect().client->ChannelBinding()) << "every connection has its own";

    // A large frame spans several records; what comes out is what went in.
    const std::string big(100 * 1024, 'x'), small = "hello";
    std::string plain, out, why;
    asio::error_code ec;
    // A TLS record carries at most 16384 bytes of plaintext, so these 102400 bytes need at least
    // seven records, all given to one Feed.
    const std::string records = p.client->Seal(big);
    EXPECT_EQ(records.find("xxxxxxxx"), std::string::npos) << "nothing goes out in the clear";
    EXPECT_EQ(p.server->Feed(records.data(), records.size(), &plain, &out, &ec, &why),
              Result::Open);
    EXPECT_EQ(plain, big);
    // Emptied before each Feed so that the next comparison sees only what that call delivered.
    plain.clear();
    const std::string back = p.server->Seal(small);
    EXPECT_EQ(p.client->Feed(back.data(), back.size(), &plain, &out, &ec, &why), Result::Open);
    EXPECT_EQ(plain, small);

    // A record changed on the way is refused, not passed on.
    std::string tampered = p.client->Seal(small);
    // Flips one bit in the authentication tag at the record's end. The header with the length
    // stays intact, so the server has a whole record to reject rather than a partial one to wait
    // for.
    tampered[tampered.size() - 3] ^= 1;
    plain.clear();
    EXPECT_EQ(p.server->Feed(tampered.data(), tampered.size(), &plain, &out, &ec, &why),
              Result::Failed);
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(ec);
}

TEST_F(SessionTest, OldVersionsAndWeakSuitesAreNotSpoken) {
    struct Case {
        const char* what;
        int maxVersion;
        const char* suites;  // TLS 1.2's, for the client
    } cases[] = {
        {"TLS 1.1", TLS1_1_VERSION, nullptr},
        {"TLS 1.2 with CBC suites only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256"},
        {"TLS 1.2 without forward secrecy", TLS1_2_VERSION, "AES128-GCM-SHA256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        auto weak = tls::Context::Client("", true, &why);
        ASSERT_TRUE(weak) << why;
        // Zero lets the library go down to its lowest version; a minimum left above the new
        // maximum would leave the client no version to offer.
        SSL_CTX_set_min_proto_version(weak->Native(), 0);
        SSL_CTX_set_max_proto_version(weak->Native(), c.maxVersion);
        // At a higher level OpenSSL could hold back the old version or suite on the client's side,
        // and the case would no longer test the server's refusal.
        SSL_CTX_set_security_level(weak->Native(), 0);
        if (c.suites) {
            // This list governs suites up to TLS 1.2 only, which is enough because the maximum
            // version rules out 1.3.
            ASSERT_EQ(SSL_CTX_set_cipher_list(weak->Native(), c.suites), 1);
        }
        Pair p(tls::Session::Client(weak, "localhost", ""), tls::Session::Server(serverContext_));
        p.Run();
        EXPECT_FALSE(p.server->IsOpen());
        EXPECT_EQ(p.serverEnd, Result::Failed) << p.serverWhy;
        EXPECT_FALSE(p.serverWhy.empty());
    }
    // The same client, unrestricted, speaks TLS 1.3.
    Pair p = Connect();
    EXPECT_TRUE(p.server->IsOpen()) << p.serverWhy;
}

TEST_F(SessionTest, ServerContextRefusesAKeyOfAnotherCertificate) {
    // Both certificates carry the same name, so only the key itself can give the mismatch away.
    const tls::Issued other = tlstest::Make("localhost");
    std::string why;
    EXPECT_FALSE(tls::Context::Server(folder_.Write("a.crt", identity_.certificatePem),
                                      folder_.Write("b.key", other.keyPem), &why));
    EXPECT_NE(why.find("does not belong to the certificate"), std::string::npos) << why;
    // The folder missing-dir is never created and an ofstream does not create it, so Write makes
    // no file and returns a path that cannot be opened.
    EXPECT_FALSE(tls::Context::Server(folder_.Write("a.crt", identity_.certificatePem),
                                      folder_.Write("missing-dir/none.key", ""), &why));
    EXPECT_NE(why.find("none.key"), std::string::npos) << why;
    // Here the file exists but holds no certificate, so loading fails on the content, and the
    // message must still name the file.
    EXPECT_FALSE(tls::Context::Client(folder_.Write("ca.pem", "not a certificate"), false, &why));
    EXPECT_NE(why.find("ca.pem"), std::string::npos) << why;
}

}  // namespace
}  // namespace zel
