// zelio-sim's server with users: the challenge in the greeting, proofs right and wrong, replayed
// and for users it does not know; each command kind with and without its grant, run or not run;
// and no listener beyond loopback without users.
#include "auth/ZelAuth.h"
#include "auth/ZelGrants.h"
#include "simulator/server/ZelSimServer.h"
#include "tests/server/ServerPeer.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace zel;
using servertest::Peer;

// The same value as SecretOf("alice"), kept as a constant for the tests that need just her.
const std::string kAliceSecret = "alice-secret-0123456789";

// One user per grant, and one with them all; each secret is SecretOf(the user).
const char* kUsersFile =
    "alice read   text:alice-secret-0123456789\n"
    "wendy write  text:wendy-secret-0123456789\n"
    "stan  state  text:stan-secret-0123456789\n"
    "simon sim    text:simon-secret-0123456789\n"
    "root  all    text:root-secret-0123456789\n";

// Must follow the pattern of the secrets in kUsersFile: "stan" gives "stan-secret-0123456789". A
// user added there with another pattern could not log in through the loops below.
std::string SecretOf(const std::string& user) {
    return user + "-secret-0123456789";
}

// Starts a server with users whose handler and log function only record, so a test can compare
// what was answered with what was really run and logged. The helpers below speak the greeting
// frame by frame, which lets a test stop or go wrong at any step.
class ServerAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(auth::Users::Parse(kUsersFile, "users", ".", true, &users_, &why)) << why;
        simserver::Limits limits;
        limits.threads = 2;
        // NoProofInTimeIsRefused expects this time in its message, so the two have to change
        // together.
        limits.greetingTimeout = std::chrono::seconds(2);
        server_ = std::make_unique<simserver::Server>(
            [this](std::string_view, std::string_view command, std::string_view) {
                // The server calls the handler from its own threads while the test reads the list,
                // hence the lock here and in Ran().
                std::lock_guard lock(m_);
                ran_.emplace_back(command);
                return sim::Answer{S_OK, "done", 0};
            },
            limits);
        // The server gets a copy; users_ stays with the test, which looks up the grants in it.
        server_->RequireUsers(std::make_shared<auth::Users>(users_));
        server_->SetLog([this](const std::string& line) {
            std::lock_guard lock(m_);
            log_.push_back(line);
        });
        ASSERT_TRUE(server_->Start("127.0.0.1", 0, &why)) << why;
    }
    // Stops the server while the lists and the mutex still exist, since its callbacks use them
    // through this.
    void TearDown() override { server_->Stop(); }

    // Says hello with versions up to high and takes the challenge.
    wire::Frame Challenge(Peer& peer, std::uint16_t high = wire::kHighestVersion) {
        // These are EXPECT checks because the ASSERT macros return without a value and do not
        // compile in a function that returns a frame.
        EXPECT_TRUE(peer.Send(wire::EncodeHello(wire::kVersion, high)));
        wire::Frame f;
        EXPECT_EQ(peer.Next(&f), Peer::Got::Frame);
        EXPECT_EQ(f.type, wire::FrameType::Challenge) << f.text;
        // The server must pick the highest version offered, which is why the tests can choose the
        // way of proving through high.
        EXPECT_EQ(f.versionLow, high);
        EXPECT_EQ(f.bytes.size(), auth::kNonceBytes);
        // Hands the agreed version to the peer, whose later requests have to be in the form of
        // that version.
        peer.version = f.versionLow;
        return f;
    }

    // The second proof of user with secret for challenge c, over the client nonce nc.
    static std::string Proof2(const wire::Frame& c, const std::string& user,
                              const std::string& secret, const std::string& nc = Nc()) {
        // The client nonce goes into the proof and also travels beside it, since the server needs
        // it to compute the same proof. The binding is empty on both sides here.
        return wire::EncodeProof2(
            user, auth::ClientProof(secret, auth::Greeting{c.bytes, nc, user, ""}), nc);
    }
    // A fixed nonce on purpose: when a proof is replayed, only the server's nonce differs, so the
    // refusal must come from there.
    static std::string Nc() { return std::string(auth::kNonceBytes, 'c'); }

    // Greets as user with secret; true when welcomed, and at version 4 only by a controller
    // that proved the user's secret over our nonce.
    bool LogIn(Peer& peer, const std::string& user, const std::string& secret,
               std::uint16_t high = wire::kHighestVersion) {
        const wire::Frame c = Challenge(peer, high);
        // From this version on the client sends the second kind of proof and expects one back;
        // below it the old proof and a plain welcome are used.
        const bool mutual = high >= wire::kMutualVersion;
        EXPECT_TRUE(peer.Send(mutual
                                  ? Proof2(c, user, secret)
                                  : wire::EncodeProof(user, auth::Proof(secret, c.bytes, user))));
        wire::Frame f;
        // A connection that was closed or stayed silent counts as not logged in.
        if (peer.Next(&f) != Peer::Got::Frame) return false;
        if (!mutual) return f.type == wire::FrameType::Welcome;
        // The frame type alone does not count. The server's proof is checked over both nonces, so
        // a server that does not know the secret makes the login fail.
        return f.type == wire::FrameType::Welcome2 &&
               auth::IsServerProof(secret, auth::Greeting{c.bytes, Nc(), user, ""}, f.bytes);
    }

    // Returns a copy made under the lock, so the caller can look through it while the server goes
    // on logging.
    std::vector<std::string> Log() {
        std::lock_guard lock(m_);
        return log_;
    }

    std::vector<std::string> Ran() {
        std::lock_guard lock(m_);
        return ran_;
    }

    auth::Users users_;
    // Guards ran_ and log_, which the server's threads fill.
    std::mutex m_;
    std::vector<std::string> ran_, log_;
    // Declared last and so destroyed first, before the members its callbacks use.
    std::unique_ptr<simserver::Server> server_;
};

// Sends 9 commands as each of 5 users. The expected result is worked out from Required and the
// user's grants, so the server is held to the same rule that the grants test checks by itself.
TEST_F(ServerAuthTest, EachCommandKindRunsWithItsGrantOnly) {
    const char* users[] = {"alice", "wendy", "stan", "simon", "root"};
    const char* commands[] = {"SignalSearch",  "BlockStatus", "SignalWrite", "UnBlockAll", "ReCfg",
                              "SimSetBlocked", "SimSetValue", "SimDelay",    "Unknown"};
    std::uint32_t id = 0;
    // Collects the allowed commands in the order sent. Each answer is awaited before the next
    // request, so the handler's list must match in order and number, not just in content.
    std::vector<std::string> allowed;
    for (const char* user : users) {
        Peer peer(server_->Port());
        ASSERT_TRUE(LogIn(peer, user, SecretOf(user))) << user;
        const unsigned grants = users_.Find(user)->grants;
        for (const char* command : commands) {
            ASSERT_TRUE(peer.Send(peer.Request(++id, "Set", command)));
            wire::Frame f;
            ASSERT_EQ(peer.Next(&f), Peer::Got::Frame);
            ASSERT_EQ(f.type, wire::FrameType::Answer) << f.text;
            // Allowed when no needed bit is missing. For UnBlockAll and alice, state & ~read
            // leaves state, so it is refused; for stan nothing is left.
            const bool may = (auth::Required(command) & ~grants) == 0;
            if (may) {
                EXPECT_EQ(f.status, S_OK) << user << " " << command << ": " << f.text;
                allowed.push_back(command);
            } else {
                // A denial is an ordinary answer with a failure status, not a refusal, so the same
                // connection carries the next command.
                EXPECT_EQ(f.status, E_ACCESSDENIED) << user << " " << command;
                EXPECT_NE(f.text.find("user \"" + std::string(user) + "\" lacks the grant"),
                          std::string::npos)
                    << f.text;
            }
        }
    }
    // Refused requests ran nothing; every allowed one ran once. root may do all of them.
    EXPECT_EQ(Ran(), allowed);
    // Guards against a pass with too few successes: root alone accounts for 9, and the other four
    // add 2, 1, 3 and 2, which makes 17.
    EXPECT_GT(allowed.size(), std::size(commands));
}

TEST_F(ServerAuthTest, DenialNamesTheMissingGrant) {
    Peer peer(server_->Port());
    ASSERT_TRUE(LogIn(peer, "alice", kAliceSecret));
    ASSERT_TRUE(peer.Send(peer.Request(1, "Set", "UnBlockAll")));
    wire::Frame f;
    ASSERT_EQ(peer.Next(&f), Peer::Got::Frame);
    EXPECT_EQ(f.status, E_ACCESSDENIED);
    EXPECT_EQ(f.text, "\"UnBlockAll\": access denied: user \"alice\" lacks the grant state. ");
    EXPECT_EQ(peer.Ask(2, "SignalSearch"), "done");  // the connection goes on
}

// Offers at most the version before the mutual proof, so LogIn answers with the old proof and
// takes a plain welcome.
TEST_F(ServerAuthTest, VersionThreeClientsStillProveTheOldWay) {
    Peer peer(server_->Port());
    ASSERT_TRUE(LogIn(peer, "alice", kAliceSecret, wire::kWatchVersion));
    EXPECT_EQ(peer.Ask(1, "SignalSearch"), "done");
}

TEST_F(ServerAuthTest, BadProofsAreRefused) {
    // Each makes the proof from the challenge; every one is refused and runs nothing.
    struct Case {
        // The proof is a function because it depends on the challenge, which exists only once the
        // row's connection is open.
        const char* name;
        std::function<std::string(const wire::Frame&)> proof;
        std::string refusal;
    } cases[] = {
        {"wrong secret", [](auto& c) { return Proof2(c, "alice", kAliceSecret + "x"); },
         "authentication failed for user \"alice\""},
        {"another's secret", [](auto& c) { return Proof2(c, "alice", SecretOf("root")); },
         "authentication failed for user \"alice\""},
        // An unknown user reads exactly like a wrong secret.
        {"unknown user", [](auto& c) { return Proof2(c, "mallory", kAliceSecret); },
         "authentication failed for user \"mallory\""},
        {"empty user", [](auto& c) { return Proof2(c, "", kAliceSecret); },
         "authentication failed for user \"\""},
        // The proof made for one client nonce, sent with another.
        {"nonce swapped",
         [](auto& c) {
             // Takes the proof out of a correct frame and packs it again with another client
             // nonce. The proof fits the nonce of c's, the frame carries one of d's, so the server
             // computes something else.
             wire::Frame f;
             std::string why;
             const std::string good = Proof2(c, "alice", kAliceSecret);
             EXPECT_TRUE(wire::DecodeBody(std::string_view(good).substr(4), &f, &why)) << why;
             return wire::EncodeProof2("alice", f.bytes, std::string(32, 'd'));
         },
         "authentication failed for user \"alice\""},
        // What a controller proves cannot be passed off as the client's proof.
        {"server's proof reflected",
         [](auto& c) {
             // Secret, nonces and user are all right here; only the direction is wrong, so nothing
             // but the difference between the two proofs can refuse it.
             return wire::EncodeProof2(
                 "alice",
                 auth::ServerProof(kAliceSecret, auth::Greeting{c.bytes, Nc(), "alice", ""}), Nc());
         },
         "authentication failed for user \"alice\""},
        // Nor does the proof of the lower versions answer a version-4 challenge.
        {"version 3 proof",
         [](auto& c) {
             // A correct proof of the older kind. The expected text speaks of the frame's kind and
             // not of failed authentication: at version 4 the server does not fall back to the
             // weaker exchange.
             return wire::EncodeProof("alice", auth::Proof(kAliceSecret, c.bytes, "alice"));
         },
         "the answer to the challenge must be a second proof"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a new connection, since a refusal ends the greeting. The failures still
        // add up, as all come from one address, so the later refusals arrive after a wait.
        Peer peer(server_->Port());
        const wire::Frame ch = Challenge(peer);
        ASSERT_TRUE(peer.Send(c.proof(ch)));
        peer.ExpectRefusal(c.refusal);
    }
    EXPECT_TRUE(Ran().empty());
}

// Every failure is a log line that names the user, the address and the reason, and never holds
// the proof; after a few failures every proof from that address waits, longer after each, until
// one succeeds. Other addresses wait for nothing.
TEST_F(ServerAuthTest, FailedProofsAreLoggedAndSlowedPerAddress) {
    struct Attempt {
        const char* from;
        const char* user;
        bool right;
        int atLeastMs, belowMs;
        const char* logged;  // the reason in the log line; empty for none
    } attempts[] = {
        {"127.0.0.1", "alice", false, 0, 200, "wrong proof (1 in a row"},
        {"127.0.0.1", "mallory", false, 0, 200, "no such user (2 in a row"},
        {"127.0.0.1", "alice", false, 0, 200, "wrong proof (3 in a row"},
        {"127.0.0.1", "alice", false, 250, 1000, "after a wait of 250 ms (4 in a row"},
        {"127.0.0.2", "alice", false, 0, 200, "wrong proof (1 in a row"},
        {"127.0.0.1", "alice", false, 500, 1500, "after a wait of 500 ms (5 in a row"},
        {"127.0.0.1", "alice", true, 1000, 2500, ""},  // waits too: quitting early gains nothing
        {"127.0.0.1", "alice", false, 0, 200, "wrong proof (1 in a row"},
    };
    std::size_t lines = 0;
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(std::string(a.from) + " " + a.user + (a.right ? " right" : " wrong"));
        // The last argument is the address the peer connects from, by which the server counts.
        Peer peer(server_->Port(), "127.0.0.1", a.from);
        const wire::Frame c = Challenge(peer);
        const std::string proof2 =
            Proof2(c, a.user, a.right ? SecretOf(a.user) : "guess-0123456789abcdef");
        wire::Frame sent;
        std::string why;
        ASSERT_TRUE(
            wire::DecodeBody(std::string_view(proof2).substr(wire::kLengthBytes), &sent, &why));
        // The bare proof without its frame, kept to search the log for it.
        const std::string proof = sent.bytes;
        // Taken before sending, so the measured time covers the server's whole wait.
        const auto start = servertest::Clock::now();
        ASSERT_TRUE(peer.Send(proof2));
        wire::Frame f;
        ASSERT_EQ(peer.Next(&f), Peer::Got::Frame);
        const auto took = servertest::Clock::now() - start;
        EXPECT_EQ(f.type, a.right ? wire::FrameType::Welcome2 : wire::FrameType::Refuse) << f.text;
        EXPECT_GE(took, servertest::milliseconds(a.atLeastMs));
        EXPECT_LT(took, servertest::milliseconds(a.belowMs));
        const std::vector<std::string> log = Log();
        if (!*a.logged) {
            // A successful login adds no line.
            EXPECT_EQ(log.size(), lines);
            continue;
        }
        // Exactly one new line for each failure, and it must be there by the time the refusal
        // arrives. The log tells an unknown user from a wrong proof, which the client's message
        // does not.
        ASSERT_EQ(log.size(), ++lines);
        const std::string& line = log.back();
        EXPECT_NE(line.find("authentication failed: user \"" + std::string(a.user) + "\" from " +
                            a.from + " port "),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(a.logged), std::string::npos) << line;
        EXPECT_EQ(line.find(proof), std::string::npos) << "the proof is in the log";
    }
}

// Sends the same frame, byte for byte, on two connections. It is welcomed on the first, so it was
// a good proof; on the second the server has drawn a new nonce, which the old proof does not fit.
TEST_F(ServerAuthTest, RecordedProofCannotBeReplayed) {
    std::string recorded;
    {
        Peer first(server_->Port());
        const wire::Frame c = Challenge(first);
        recorded = Proof2(c, "alice", kAliceSecret);
        ASSERT_TRUE(first.Send(recorded));
        wire::Frame f;
        ASSERT_EQ(first.Next(&f), Peer::Got::Frame);
        ASSERT_EQ(f.type, wire::FrameType::Welcome2);
    }
    Peer second(server_->Port());
    const wire::Frame c = Challenge(second);
    ASSERT_TRUE(second.Send(recorded));
    second.ExpectRefusal("authentication failed for user \"alice\"");
}

TEST_F(ServerAuthTest, GreetingOutOfOrderIsRefused) {
    // An empty next means that the hello itself is refused. Otherwise the hello has to bring a
    // challenge first, and next is the wrong answer to it.
    struct Case {
        const char* name;
        std::string hello, next, refusal;
    } cases[] = {
        // A peer that speaks only version 1 knows nothing of the challenge.
        {"version 1 only", wire::EncodeHello(1, 1), "",
         "requires authentication, protocol version"},
        {"empty range", wire::EncodeHello(4, 2), "", "Hello: lowest version 4 is above highest 2"},
        {"request instead of proof", wire::EncodeHello(1, wire::kHighestVersion),
         wire::EncodeRequest2(1, 0, "Get", "/t/IOSYSTEM", "SignalSearch", ""),
         "the answer to the challenge must be a second proof"},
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

// The login succeeds, so the refusal concerns only the form of the request: EncodeRequest makes
// the frame of the lower versions, where version 4 wants another type.
TEST_F(ServerAuthTest, VersionFourRefusesTheFramesOfLowerVersions) {
    Peer peer(server_->Port());
    ASSERT_TRUE(LogIn(peer, "alice", kAliceSecret));
    ASSERT_TRUE(peer.Send(wire::EncodeRequest(1, "Get", "/t/IOSYSTEM", "SignalSearch", "")));
    peer.ExpectRefusal("frame type 3 is not a request of protocol version " +
                       std::to_string(wire::kHighestVersion));
    EXPECT_TRUE(Ran().empty());
}

TEST_F(ServerAuthTest, NoProofInTimeIsRefused) {
    Peer peer(server_->Port());
    Challenge(peer);
    // The peer waits up to 5 seconds, well beyond the server's 2, so a slow machine does not turn
    // the expected refusal into silence.
    peer.ExpectRefusal("no proof within 2000 ms", std::chrono::seconds(5));
}

// Here RequireUsers is not called. Such a server may listen only where no other machine can reach
// it, and there it serves everyone fully.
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
        // Listen returns an index, or -1 on failure with the reason in why. Port 0 keeps the rows
        // from meeting a port already in use.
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
    // Without users the server sends no challenge, so the plain greeting is enough, and the
    // commands after it, which need state and sim, both run.
    peer.Greet();
    EXPECT_EQ(peer.Ask(1, "UnBlockAll"), "done");
    EXPECT_EQ(peer.Ask(2, "SimDelay"), "done");
    server.Stop();
}

}  // namespace
