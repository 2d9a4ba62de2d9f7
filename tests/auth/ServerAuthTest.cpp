// zelio-sim's server with users: the challenge in the greeting, proofs right and wrong, replayed
// and for users it does not know; each command kind with and without its grant, run or not run;
// and no listener beyond loopback without users.
#include "auth/ZelAuth.h"
#include "auth/ZelGrants.h"
#include "simulator/server/ZelSimServer.h"
#include "tests/server/ServerPeer.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace zel;
using servertest::Peer;

const std::string kAliceSecret = "alice-secret-0123456789";

// One user per grant, and one with them all; each secret is SecretOf(the user).
const char* kUsersFile =
    "alice read   text:alice-secret-0123456789\n"
    "wendy write  text:wendy-secret-0123456789\n"
    "stan  state  text:stan-secret-0123456789\n"
    "simon sim    text:simon-secret-0123456789\n"
    "root  all    text:root-secret-0123456789\n";

std::string SecretOf(const std::string& user) {
    return user + "-secret-0123456789";
}

class ServerAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(auth::Users::Parse(kUsersFile, "users", ".", true, &users_, &why)) << why;
        simserver::Limits limits;
        limits.threads = 2;
        limits.frameTimeout = std::chrono::seconds(2);
        server_ = std::make_unique<simserver::Server>(
            [this](std::string_view, std::string_view command, std::string_view) {
                std::lock_guard lock(m_);
                ran_.emplace_back(command);
                return sim::Answer{S_OK, "done", 0};
            },
            limits);
        server_->RequireUsers(std::make_shared<auth::Users>(users_));
        ASSERT_TRUE(server_->Start("127.0.0.1", 0, &why)) << why;
    }
    void TearDown() override { server_->Stop(); }

    // Says hello and takes the challenge.
    wire::Frame Challenge(Peer& peer) {
        EXPECT_TRUE(peer.Send(wire::EncodeHello(wire::kVersion, wire::kHighestVersion)));
        wire::Frame f;
        EXPECT_EQ(peer.Next(&f), Peer::Got::Frame);
        EXPECT_EQ(f.type, wire::FrameType::Challenge) << f.text;
        EXPECT_EQ(f.versionLow, wire::kHighestVersion);
        EXPECT_EQ(f.bytes.size(), auth::kNonceBytes);
        return f;
    }

    // Greets as user with secret; true when welcomed.
    bool LogIn(Peer& peer, const std::string& user, const std::string& secret) {
        const wire::Frame c = Challenge(peer);
        EXPECT_TRUE(peer.Send(wire::EncodeProof(user, auth::Proof(secret, c.bytes, user))));
        wire::Frame f;
        return peer.Next(&f) == Peer::Got::Frame && f.type == wire::FrameType::Welcome;
    }

    std::vector<std::string> Ran() {
        std::lock_guard lock(m_);
        return ran_;
    }

    auth::Users users_;
    std::mutex m_;
    std::vector<std::string> ran_;
    std::unique_ptr<simserver::Server> server_;
};

TEST_F(ServerAuthTest, EachCommandKindRunsWithItsGrantOnly) {
    const char* users[] = {"alice", "wendy", "stan", "simon", "root"};
    const char* commands[] = {"SignalSearch",  "BlockStatus", "SignalWrite", "UnBlockAll", "ReCfg",
                              "SimSetBlocked", "SimSetValue", "SimDelay",    "Unknown"};
    std::uint32_t id = 0;
    std::vector<std::string> allowed;
    for (const char* user : users) {
        Peer peer(server_->Port());
        ASSERT_TRUE(LogIn(peer, user, SecretOf(user))) << user;
        const unsigned grants = users_.Find(user)->grants;
        for (const char* command : commands) {
            ASSERT_TRUE(peer.Send(wire::EncodeRequest(++id, "Set", "/t/IOSYSTEM", command, "")));
            wire::Frame f;
            ASSERT_EQ(peer.Next(&f), Peer::Got::Frame);
            ASSERT_EQ(f.type, wire::FrameType::Answer) << f.text;
            const bool may = (auth::Required(command) & ~grants) == 0;
            if (may) {
                EXPECT_EQ(f.status, S_OK) << user << " " << command << ": " << f.text;
                allowed.push_back(command);
            } else {
                EXPECT_EQ(f.status, E_ACCESSDENIED) << user << " " << command;
                EXPECT_NE(f.text.find("user \"" + std::string(user) + "\" lacks the grant"),
                          std::string::npos)
                    << f.text;
            }
        }
    }
    // Refused requests ran nothing; every allowed one ran once. root may do all of them.
    EXPECT_EQ(Ran(), allowed);
    EXPECT_GT(allowed.size(), std::size(commands));
}

TEST_F(ServerAuthTest, DenialNamesTheMissingGrant) {
    Peer peer(server_->Port());
    ASSERT_TRUE(LogIn(peer, "alice", kAliceSecret));
    ASSERT_TRUE(peer.Send(wire::EncodeRequest(1, "Set", "/t/IOSYSTEM", "UnBlockAll", "")));
    wire::Frame f;
    ASSERT_EQ(peer.Next(&f), Peer::Got::Frame);
    EXPECT_EQ(f.status, E_ACCESSDENIED);
    EXPECT_EQ(f.text, "\"UnBlockAll\": access denied: user \"alice\" lacks the grant state. ");
    EXPECT_EQ(peer.Ask(2, "SignalSearch"), "done");  // the connection goes on
}

TEST_F(ServerAuthTest, BadProofsAreRefused) {
    struct Case {
        const char* name;
        std::string user, secret, refusal;
    } cases[] = {
        {"wrong secret", "alice", kAliceSecret + "x", "authentication failed for user \"alice\""},
        {"another's secret", "alice", SecretOf("root"), "authentication failed for user \"alice\""},
        // An unknown user reads exactly like a wrong secret.
        {"unknown user", "mallory", kAliceSecret, "authentication failed for user \"mallory\""},
        {"empty user", "", kAliceSecret, "authentication failed for user \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(server_->Port());
        const wire::Frame ch = Challenge(peer);
        ASSERT_TRUE(peer.Send(wire::EncodeProof(c.user, auth::Proof(c.secret, ch.bytes, c.user))));
        peer.ExpectRefusal(c.refusal);
    }
    EXPECT_TRUE(Ran().empty());
}

TEST_F(ServerAuthTest, RecordedProofCannotBeReplayed) {
    std::string recorded;
    {
        Peer first(server_->Port());
        const wire::Frame c = Challenge(first);
        recorded = wire::EncodeProof("alice", auth::Proof(kAliceSecret, c.bytes, "alice"));
        ASSERT_TRUE(first.Send(recorded));
        wire::Frame f;
        ASSERT_EQ(first.Next(&f), Peer::Got::Frame);
        ASSERT_EQ(f.type, wire::FrameType::Welcome);
    }
    Peer second(server_->Port());
    const wire::Frame c = Challenge(second);
    ASSERT_TRUE(second.Send(recorded));
    second.ExpectRefusal("authentication failed for user \"alice\"");
}

TEST_F(ServerAuthTest, GreetingOutOfOrderIsRefused) {
    struct Case {
        const char* name;
        std::string hello, next, refusal;
    } cases[] = {
        // A peer that speaks only version 1 knows nothing of the challenge.
        {"version 1 only", wire::EncodeHello(1, 1), "",
         "requires authentication, protocol version"},
        {"request instead of proof", wire::EncodeHello(1, wire::kHighestVersion),
         wire::EncodeRequest(1, "Get", "/t/IOSYSTEM", "SignalSearch", ""),
         "the answer to the challenge must be a proof"},
        {"proof before hello", wire::EncodeProof("alice", std::string(32, 'p')), "",
         "the first frame must be a hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(server_->Port());
        ASSERT_TRUE(peer.Send(c.hello));
        if (!c.next.empty()) {
            wire::Frame f;
            ASSERT_EQ(peer.Next(&f), Peer::Got::Frame);
            ASSERT_EQ(f.type, wire::FrameType::Challenge);
            ASSERT_TRUE(peer.Send(c.next));
        }
        peer.ExpectRefusal(c.refusal);
    }
    EXPECT_TRUE(Ran().empty());
}

TEST_F(ServerAuthTest, NoProofInTimeIsRefused) {
    Peer peer(server_->Port());
    Challenge(peer);
    peer.ExpectRefusal("no proof within 2000 ms", std::chrono::seconds(5));
}

TEST(ServerWithoutUsers, FullAccessOnLoopbackOnly) {
    struct Case {
        const char* host;
        bool listens;
    } cases[] = {
        {"127.0.0.1", true}, {"127.0.0.9", true}, {"::1", true},
        {"0.0.0.0", false},  {"::", false},       {"192.0.2.1", false},
    };
    for (const Case& c : cases) {
        simserver::Server server([](std::string_view, std::string_view, std::string_view) {
            return sim::Answer{S_OK, "done", 0};
        });
        std::string why;
        const int index = server.Listen(c.host, 0, {}, &why);
        if (c.listens) {
            // ::1 may be missing where IPv6 is off; only the refusal by rule matters here.
            EXPECT_EQ(why.find("loopback"), std::string::npos) << c.host << ": " << why;
        } else {
            EXPECT_EQ(index, -1) << c.host;
            EXPECT_NE(why.find("without users (--users) only loopback addresses are served"),
                      std::string::npos)
                << c.host << ": " << why;
        }
    }
    // And on loopback everyone has every grant, greeting as before with version 1.
    simserver::Server server([](std::string_view, std::string_view, std::string_view) {
        return sim::Answer{S_OK, "done", 0};
    });
    std::string why;
    ASSERT_TRUE(server.Start("127.0.0.1", 0, &why)) << why;
    Peer peer(server.Port());
    peer.Greet();
    EXPECT_EQ(peer.Ask(1, "UnBlockAll"), "done");
    EXPECT_EQ(peer.Ask(2, "SimDelay"), "done");
    server.Stop();
}

}  // namespace
