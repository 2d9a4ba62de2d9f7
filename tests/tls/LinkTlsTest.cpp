// The connector's link over TLS against zelio-sim's server: a controller whose certificate the
// settings vouch for is served; a wrong, expired or stranger's certificate, a wrong pin or a
// certificate for another host is refused with a text that says which, before any request
// reaches it; and neither end ever falls back to plain TCP.
#include "TlsTestFiles.h"

#include "connector/ZelIoPool.h"
#include "connector/ZelLink.h"
#include "connector/ZelRequests.h"
#include "simulator/server/ZelSimServer.h"
#include "tls/ZelFingerprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zel {
namespace {

using namespace std::chrono_literals;

class LinkTlsTest : public ::testing::Test {
  protected:
    // A controller that serves identity (none: plain TCP) and counts what it ran.
    // A command "Big" with options N answers N bytes that name N.
    void Serve(const tls::Issued* identity) {
        if (server_) server_->Stop();
        server_ = std::make_unique<simserver::Server>(
            [this](std::string_view, std::string_view command, std::string_view options) {
                ++ran_;
                if (command == "Big") return sim::Answer{S_OK, BigAnswer(options), 0};
                return sim::Answer{S_OK, "ran " + std::string(command), 0};
            });
        if (identity) {
            std::string why;
            auto context = tls::Context::Server(folder_.Write("s.crt", identity->certificatePem),
                                                folder_.Write("s.key", identity->keyPem), &why);
            ASSERT_TRUE(context) << why;
            server_->ServeTls(std::move(context));
        }
        std::string why;
        ASSERT_TRUE(server_->Start("127.0.0.1", 0, &why)) << why;
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }

    conn::Outcome Ask(const std::string& host, bool tls, const std::string& ca,
                      const std::string& pin) {
        auto pool = conn::IoPool::Get(2);
        auto table = std::make_shared<conn::Requests>("controller \"t\"", *pool);
        conn::TcpTarget target{host, server_->Port(), 3000, 1};
        target.tls = tls;
        target.caFile = ca;
        target.fingerprint = pin;
        auto link = conn::TcpLink::For(target, *pool);
        const auto id = table->Add("SignalSearch", 5000, nullptr);
        link->Send(table, id, conn::RequestText{"Get", "/t/IOSYSTEM", "SignalSearch", ""});
        conn::Outcome o = table->Wait(id);
        table->Shutdown(E_ABORT, "ended with the test");
        return o;
    }

    static std::string BigAnswer(std::string_view n) {
        std::string text(std::stoul(std::string(n)), '.');
        text.replace(0, n.size(), n);
        return text;
    }

    tlstest::Folder folder_{"zel-tls-link"};
    const tls::Issued ca_ = tlstest::Make("Plant CA", nullptr, -60s, 24h, true);
    const tls::Issued good_ = tlstest::Make("localhost", &ca_, -60s, 24h, false, "127.0.0.1");
    const std::string caFile_ = folder_.Write("ca.pem", ca_.certificatePem);
    std::unique_ptr<simserver::Server> server_;
    std::atomic<int> ran_{0};
};

TEST_F(LinkTlsTest, TheControllerTheSettingsVouchForIsServed) {
    Serve(&good_);
    struct Case {
        const char* what;
        std::string host, ca, pin;
    } cases[] = {
        {"CA, the host by address", "127.0.0.1", caFile_, ""},
        {"CA, the host by name", "localhost", caFile_, ""},
        {"the pin alone", "127.0.0.1", "", good_.fingerprint},
        {"CA and pin", "localhost", caFile_, good_.fingerprint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const conn::Outcome o = Ask(c.host, true, c.ca, c.pin);
        EXPECT_EQ(o.hr, S_OK) << o.text;
        EXPECT_EQ(o.text, "ran SignalSearch");
    }
    EXPECT_EQ(ran_, 4);
}

TEST_F(LinkTlsTest, AControllerWithTheWrongCertificateIsRefusedBeforeAnyRequest) {
    const tls::Issued stranger = tlstest::Make("localhost", nullptr, -60s, 24h, false, "127.0.0.1");
    const tls::Issued expired = tlstest::Make("localhost", &ca_, -48h, -24h, false, "127.0.0.1");
    const tls::Issued elsewhere = tlstest::Make("cell9.plant.test", &ca_);
    const tls::Issued expiredSelf =
        tlstest::Make("localhost", nullptr, -48h, -24h, false, "127.0.0.1");
    const std::string wrongPin(64, '0');
    struct Case {
        const char* what;
        const tls::Issued* served;
        std::string ca, pin, says;
    } cases[] = {
        {"a stranger's certificate, with the CA", &stranger, caFile_, "",
         "self-signed certificate"},
        {"an expired certificate, with the CA", &expired, caFile_, "", "certificate has expired"},
        {"a certificate for another host, with the CA", &elsewhere, caFile_, "",
         "it is not for 127.0.0.1"},
        {"a wrong pin", &good_, "", wrongPin,
         "is not the pinned " + tls::ShowFingerprint(wrongPin)},
        {"a stranger's certificate, pinned to the right one", &stranger, "", good_.fingerprint,
         "fingerprint " + tls::ShowFingerprint(stranger.fingerprint)},
        {"an expired certificate, pinned", &expiredSelf, "", expiredSelf.fingerprint,
         "it expired on"},
        {"the right certificate, with the CA and a wrong pin", &good_, caFile_, wrongPin,
         "is not the pinned"},
        // tls:// alone trusts the system's CAs, never any certificate at all.
        {"a certificate of a CA the system does not know, with neither CA nor pin", &good_, "", "",
         "unable to get local issuer certificate; checked against the system's CAs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Serve(c.served);
        const conn::Outcome o = Ask("127.0.0.1", true, c.ca, c.pin);
        EXPECT_EQ(o.hr, E_ACCESSDENIED) << o.text;
        EXPECT_NE(o.text.find("the controller's certificate is not trusted"), std::string::npos)
            << o.text;
        EXPECT_NE(o.text.find(c.says), std::string::npos) << o.text;
        EXPECT_EQ(ran_, 0);
    }
}

TEST_F(LinkTlsTest, ThreadsShareOneLinkWithLargeAnswers) {
    // Several threads on one link, their callers reading their own answers or the pool reading
    // for them, with answers of many records each: every byte must come through the session in
    // its order, whichever thread seals or opens it.
    Serve(&good_);
    auto pool = conn::IoPool::Get(2);
    conn::TcpTarget target{"127.0.0.1", server_->Port(), 3000, 2};
    target.tls = true;
    target.fingerprint = good_.fingerprint;
    auto link = conn::TcpLink::For(target, *pool);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto table = std::make_shared<conn::Requests>("controller \"t\"", *pool);
            for (int i = 0; i < 10; ++i) {
                const std::string n = std::to_string(100000 + 37000 * t + 9001 * i);
                const auto id = table->Add("Big", 10000, nullptr);
                const conn::RequestText request{"Get", "/t/IOSYSTEM", "Big", n};
                if (i % 2)
                    link->SendSync(table, id, request);
                else
                    link->Send(table, id, request);
                const conn::Outcome o = table->Wait(id);
                if (o.hr != S_OK || o.text != BigAnswer(n)) ++wrong;
            }
            table->Shutdown(E_ABORT, "ended with the test");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ran_, 40);
}

TEST_F(LinkTlsTest, NeitherEndFallsBackToPlainTcp) {
    // A TLS link to a controller that speaks plain TCP: the link gives up, sending nothing else.
    Serve(nullptr);
    conn::Outcome o = Ask("127.0.0.1", true, "", good_.fingerprint);
    EXPECT_EQ(o.hr, conn::kCannotConnect) << o.text;
    EXPECT_NE(o.text.find("never falls back to plain TCP"), std::string::npos) << o.text;
    // A plain link to a TLS controller: told so in plain text, and nothing runs.
    Serve(&good_);
    o = Ask("127.0.0.1", false, "", "");
    EXPECT_EQ(o.hr, conn::kCannotConnect) << o.text;
    EXPECT_NE(o.text.find("this controller speaks TLS only"), std::string::npos) << o.text;
    // A CA file that cannot be used is the settings' mistake, named.
    o = Ask("127.0.0.1", true, folder_.Write("bad-ca.pem", "no certificate here"), "");
    EXPECT_EQ(o.hr, conn::kCannotConnect) << o.text;
    EXPECT_NE(o.text.find("bad-ca.pem"), std::string::npos) << o.text;
    EXPECT_EQ(ran_, 0);
}

}  // namespace
}  // namespace zel
