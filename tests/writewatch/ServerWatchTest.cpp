// Watches over TCP from zelio-sim's server, frame by frame: the version that offers them, the
// full push and the changes, one push in flight per watch with the rest coalesced until the
// client acknowledges (or from version 5 as many as it allows), what fires a push, the stop, the
// read grant, and what a client of an earlier version gets.
#include "auth/ZelAuth.h"
#include "auth/ZelGrants.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"
#include "tests/server/ServerPeer.h"

#include <gtest/gtest.h>

#include <set>

namespace zel::servertest {
namespace {

const char kCell[] = R"({
  "buses": [{"name": "B1", "type": "T"}],
  "units": [{"name": "U1", "type": "T", "bus": "B1", "address": "1"}],
  "signals": [
    {"name": "do", "type": "DO", "unit": "U1"},
    {"name": "go", "type": "GO", "unit": "U1"},
    {"name": "di", "type": "DI", "unit": "U1"}
  ]
})";
// DO and GO, extended records.
const std::string kOutputs =
    "-mark 0 -noelts -1 -cc 0\t-Method 2 -Invert 0 -Ex 1 -Type 10 -Method2 0 -Invert2 0 -Ex2 1 ";

class ServerWatch : public ::testing::Test {
  protected:
    void SetUp() override { Serve(nullptr); }
    void TearDown() override { server_->Stop(); }

    void Serve(std::shared_ptr<const auth::Users> users, simserver::Limits limits = {}) {
        if (server_) server_->Stop();
        std::string why;
        controller_ = sim::Controller::FromJson(kCell, &why);
        ASSERT_TRUE(controller_) << why;
        server_ = std::make_unique<simserver::Server>(limits);
        if (users) server_->RequireUsers(std::move(users));
        auto c = controller_;
        ASSERT_GE(server_->Listen(
                      "127.0.0.1", 0,
                      [c](std::string_view a, std::string_view cmd, std::string_view o) {
                          return c->Execute(a, cmd, o);
                      },
                      &why,
                      [c](std::string_view o, std::function<void()> wake, sim::Answer* refusal) {
                          return c->Watch(o, std::move(wake), refusal);
                      }),
                  0)
            << why;
        server_->Run();
    }
    std::uint16_t Port() const { return server_->Port(); }

    // Greets with versions low to high; the version the welcome chose.
    static int Greet(Peer& p, std::uint16_t low, std::uint16_t high) {
        EXPECT_TRUE(p.Send(wire::EncodeHello(low, high)));
        wire::Frame f;
        if (p.Next(&f) != Peer::Got::Frame ||
            (f.type != wire::FrameType::Welcome && f.type != wire::FrameType::Welcome2))
            return -1;
        return f.versionLow;
    }
    static void Request(Peer& p, std::uint32_t id, const char* access, const std::string& command,
                        const std::string& options) {
        ASSERT_TRUE(p.Send(wire::EncodeRequest(id, access, "/t/IOSYSTEM", command, options)));
    }
    // The next frame of the type; frames of other types before it go into *others.
    static wire::Frame NextOf(Peer& p, wire::FrameType type,
                              std::vector<wire::Frame>* others = nullptr) {
        wire::Frame f;
        while (p.Next(&f) == Peer::Got::Frame) {
            if (f.type == type) return f;
            if (others) others->push_back(f);
        }
        ADD_FAILURE() << "no frame of type " << int(type);
        return {};
    }
    // Runs a command on a connection of its own and expects it to succeed.
    void Change(const char* command, const std::string& options) {
        Peer other(Port());
        ASSERT_EQ(Greet(other, 1, 1), 1);
        Request(other, 1, "Set", command, options);
        const wire::Frame a = NextOf(other, wire::FrameType::Answer);
        ASSERT_EQ(a.status, S_OK) << command << ": " << a.text;
    }
    static std::vector<std::string> Names(const std::string& records) {
        std::vector<std::string> names;
        for (size_t p = 0; p < records.size(); p = records.find('\t', p) + 1)
            names.push_back(records.substr(p, records.find(';', p) - p));
        return names;
    }
    // Starts watch id over the outputs and takes its answer and full push.
    static void StartOutputs(Peer& p, std::uint32_t id) {
        Request(p, id, "Get", "WatchStart", kOutputs);
        const wire::Frame started = NextOf(p, wire::FrameType::Answer);
        EXPECT_EQ(started.id, id);
        ASSERT_EQ(started.status, S_OK) << started.text;
        const wire::Frame full = NextOf(p, wire::FrameType::Push);
        EXPECT_EQ(full.id, id);
        EXPECT_TRUE(full.full);
        EXPECT_EQ(Names(full.text), (std::vector<std::string>{"do", "go"}));
    }

    std::shared_ptr<sim::Controller> controller_;
    std::unique_ptr<simserver::Server> server_;
};

TEST_F(ServerWatch, VersionsOfferingWatchesAndPeersThatKnowNone) {
    {
        Peer p(Port());
        EXPECT_EQ(Greet(p, 1, 3), 3);
    }
    {
        Peer p(Port());
        EXPECT_EQ(Greet(p, 1, 9), wire::kHighestVersion);  // the highest in common
    }
    for (std::uint16_t version : {1, 2}) {
        // An earlier client: the watch commands are refused with a text that says why, and the
        // acknowledgement is no frame of its version.
        SCOPED_TRACE(version);
        Peer p(Port());
        ASSERT_EQ(Greet(p, 1, version), version);
        Request(p, 1, "Get", "WatchStart", kOutputs);
        const wire::Frame a = NextOf(p, wire::FrameType::Answer);
        EXPECT_EQ(a.status, E_NOTIMPL);
        EXPECT_EQ(a.text,
                  "WatchStart: watches need protocol version 3; this connection speaks "
                  "version " +
                      std::to_string(version));
        Change("SimSetValue", "-Name go -Value 5");
        ASSERT_TRUE(p.Send(wire::EncodePushDone(1)));
        p.ExpectRefusal("frame type 7 is not a request");
    }
    {
        Peer p(Port());
        ASSERT_TRUE(p.Send(wire::EncodeHello(6, 7)));
        p.ExpectRefusal("not spoken here (only 1 to 5)");
    }
}

TEST_F(ServerWatch, FullPushThenChangesOneInFlightTheRestCoalesced) {
    Peer p(Port());
    ASSERT_EQ(Greet(p, 1, 3), 3);
    StartOutputs(p, 7);
    // Said twice, it still lets one push on its way.
    ASSERT_TRUE(p.Send(wire::EncodePushDone(7) + wire::EncodePushDone(7)));

    // A change from another client arrives as a push of its own.
    Change("SimSetValue", "-Name go -Value 5");
    wire::Frame change = NextOf(p, wire::FrameType::Push);
    EXPECT_FALSE(change.full);
    EXPECT_EQ(Names(change.text), (std::vector<std::string>{"go"}));
    EXPECT_EQ(change.coalesced, 0u);

    // Not yet acknowledged: the next changes wait and fold together.
    Peer other(Port());
    ASSERT_EQ(Greet(other, 1, 1), 1);
    for (int i = 0; i < 100; ++i) {
        Request(other, 2 + i, "Set", "SimSetValue", "-Name go -Value " + std::to_string(100 + i));
        ASSERT_EQ(NextOf(other, wire::FrameType::Answer).status, S_OK);
    }
    Request(other, 200, "Set", "SignalWrite", "-Name do -Value 1");
    ASSERT_EQ(NextOf(other, wire::FrameType::Answer).status, S_OK);
    wire::Frame quiet;
    EXPECT_EQ(p.Next(&quiet, milliseconds(100)), Peer::Got::Quiet);
    ASSERT_TRUE(p.Send(wire::EncodePushDone(7)));
    change = NextOf(p, wire::FrameType::Push);
    EXPECT_EQ(Names(change.text), (std::vector<std::string>{"do", "go"}));
    EXPECT_EQ(change.coalesced, 99u);
    EXPECT_NE(change.text.find(";199;U1;31\t"), std::string::npos) << change.text;
    ASSERT_TRUE(p.Send(wire::EncodePushDone(7)));

    // Stopped: the answer, then nothing more of it.
    Request(p, 8, "Get", "WatchStop", "-cookie 7");
    EXPECT_EQ(NextOf(p, wire::FrameType::Answer).status, S_OK);
    Change("SimSetValue", "-Name go -Value 1");
    EXPECT_EQ(p.Next(&quiet, milliseconds(100)), Peer::Got::Quiet);
    Request(p, 9, "Get", "WatchStop", "-cookie 7");
    const wire::Frame again = NextOf(p, wire::FrameType::Answer);
    EXPECT_EQ(again.status, E_INVALIDARG);
    EXPECT_EQ(again.text, "WatchStop: no watch 7");
}

// Version 5: a watch has as many pushes on their way as the client allowed with PushCredit, each
// taking one; the changes beyond them coalesce until it allows more. PushDone is no frame of that
// version, PushCredit none below it, and no watch may be allowed more than the window.
TEST_F(ServerWatch, VersionFiveSendsAsManyPushesAsTheClientAllows) {
    const auto request2 = [](Peer& p, std::uint32_t id, const char* access, const char* command,
                             const std::string& options) {
        ASSERT_TRUE(p.Send(wire::EncodeRequest2(id, 0, access, "/t/IOSYSTEM", command, options)));
    };
    wire::Frame f;
    {
        Peer p(Port());
        ASSERT_EQ(Greet(p, 1, 5), 5);
        request2(p, 7, "Get", "WatchStart", kOutputs);
        ASSERT_EQ(NextOf(p, wire::FrameType::Answer).status, S_OK);
        EXPECT_TRUE(NextOf(p, wire::FrameType::Push).full);
        // The full push took the one push a watch starts with.
        Change("SimSetValue", "-Name go -Value 5");
        EXPECT_EQ(p.Next(&f, milliseconds(100)), Peer::Got::Quiet);
        ASSERT_TRUE(p.Send(wire::EncodePushCredit(7, 3)));
        wire::Frame change = NextOf(p, wire::FrameType::Push);
        EXPECT_EQ(Names(change.text), (std::vector<std::string>{"go"}));
        // Two more allowed: each change its own push, none acknowledged.
        Change("SimSetValue", "-Name go -Value 6");
        EXPECT_EQ(Names(NextOf(p, wire::FrameType::Push).text), (std::vector<std::string>{"go"}));
        Change("SignalWrite", "-Name do -Value 1");
        EXPECT_EQ(Names(NextOf(p, wire::FrameType::Push).text), (std::vector<std::string>{"do"}));
        for (int i = 0; i < 10; ++i) Change("SimSetValue", "-Name go -Value " + std::to_string(i));
        EXPECT_EQ(p.Next(&f, milliseconds(100)), Peer::Got::Quiet);
        ASSERT_TRUE(p.Send(wire::EncodePushCredit(7, 1)));
        change = NextOf(p, wire::FrameType::Push);
        EXPECT_EQ(Names(change.text), (std::vector<std::string>{"go"}));
        EXPECT_EQ(change.coalesced, 9u);
        ASSERT_TRUE(p.Send(wire::EncodePushDone(7)));
        p.ExpectRefusal("frame type 7 is not a request of protocol version 5");
    }
    {
        Peer p(Port());
        ASSERT_EQ(Greet(p, 1, 5), 5);
        request2(p, 7, "Get", "WatchStart", kOutputs);
        ASSERT_EQ(NextOf(p, wire::FrameType::Answer).status, S_OK);
        EXPECT_TRUE(NextOf(p, wire::FrameType::Push).full);
        ASSERT_TRUE(p.Send(wire::EncodePushCredit(7, wire::kMaxPushWindow) +
                           wire::EncodePushCredit(9, 1)));  // no watch 9: no matter
        Change("SimSetValue", "-Name go -Value 7");
        EXPECT_FALSE(NextOf(p, wire::FrameType::Push).full);
        // The push took one of the window, so one more fits; two do not.
        ASSERT_TRUE(p.Send(wire::EncodePushCredit(7, 1) + wire::EncodePushCredit(7, 1)));
        p.ExpectRefusal("watch 7 was allowed more than 64 pushes");
    }
    {
        Peer p(Port());
        ASSERT_EQ(Greet(p, 1, 4), 4);
        ASSERT_TRUE(p.Send(wire::EncodePushCredit(7, 1)));
        p.ExpectRefusal("frame type 14 is not a request of protocol version 4");
    }
}

TEST_F(ServerWatch, EveryKindOfChangeFiresAPush) {
    Peer p(Port());
    ASSERT_EQ(Greet(p, 3, 3), 3);
    StartOutputs(p, 1);
    const struct {
        const char* command;
        std::string options;
        std::vector<std::string> pushed;
    } cases[] = {
        {"SignalWrite", "-Name go -Value 3", {"go"}},
        {"SimSetValue", "-Name do -Value 1", {"do"}},
        {"SimSetBlocked", "-Name do -Blocked 1", {"do"}},
        {"UnBlockAll", "", {"do"}},
        {"SimSetValue", "-Name di -Value 1", {}},  // not watched
        {"ReCfg", "", {"do", "go"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(p.Send(wire::EncodePushDone(1)));
        Change(c.command, c.options);
        wire::Frame f;
        if (c.pushed.empty()) {
            EXPECT_EQ(p.Next(&f, milliseconds(100)), Peer::Got::Quiet);
            continue;
        }
        // A command that changes several signals may reach the watch in more than one push.
        std::set<std::string> names;
        while (names.size() < c.pushed.size()) {
            if (!names.empty()) {
                ASSERT_TRUE(p.Send(wire::EncodePushDone(1)));
            }
            f = NextOf(p, wire::FrameType::Push);
            ASSERT_EQ(f.type, wire::FrameType::Push);
            EXPECT_FALSE(f.full);
            for (const std::string& n : Names(f.text)) names.insert(n);
        }
        EXPECT_EQ(names, std::set<std::string>(c.pushed.begin(), c.pushed.end()));
    }
}

TEST_F(ServerWatch, RefusedStartsAndIdsInUse) {
    Peer p(Port());
    ASSERT_EQ(Greet(p, 3, 3), 3);
    Request(p, 1, "Get", "WatchStart", "-Method 2");
    wire::Frame a = NextOf(p, wire::FrameType::Answer);
    EXPECT_EQ(a.status, E_INVALIDARG);
    EXPECT_EQ(a.text.rfind("WatchStart: ", 0), 0u) << a.text;
    Request(p, 2, "Set", "WatchStart", kOutputs);
    a = NextOf(p, wire::FrameType::Answer);
    EXPECT_EQ(a.status, E_INVALIDARG);
    Request(p, 3, "Get", "WatchStop", "-cookie x");
    a = NextOf(p, wire::FrameType::Answer);
    EXPECT_EQ(a.status, E_INVALIDARG);
    EXPECT_EQ(a.text.rfind("WatchStop: ", 0), 0u) << a.text;
    StartOutputs(p, 4);
    // The watch's id is taken while it lasts.
    Request(p, 4, "Get", "BlockStatus", "");
    p.ExpectRefusal("request id 4 is a watch's");
}

TEST_F(ServerWatch, WatchesOfOneConnectionAreCapped) {
    simserver::Limits limits;
    limits.maxWatches = 2;
    Serve(nullptr, limits);
    Peer p(Port());
    ASSERT_EQ(Greet(p, 3, 3), 3);
    StartOutputs(p, 1);
    StartOutputs(p, 2);
    // One more is refused and starts nothing: no push of it, and its id is free again.
    Request(p, 3, "Get", "WatchStart", kOutputs);
    wire::Frame a = NextOf(p, wire::FrameType::Answer);
    EXPECT_EQ(a.id, 3u);
    EXPECT_EQ(a.status, simserver::kTooManyWatches);
    EXPECT_EQ(a.text, "WatchStart: this connection has 2 watches running, the most it may have");
    wire::Frame f;
    EXPECT_EQ(p.Next(&f, milliseconds(100)), Peer::Got::Quiet);
    Request(p, 3, "Get", "BlockStatus", "");
    EXPECT_EQ(NextOf(p, wire::FrameType::Answer).status, S_OK);
    ASSERT_TRUE(p.Send(wire::EncodePushDone(1)));
    ASSERT_TRUE(p.Send(wire::EncodePushDone(2)));
    Change("SimSetValue", "-Name go -Value 5");
    std::set<std::uint32_t> pushed;
    for (int i = 0; i < 2; ++i) pushed.insert(NextOf(p, wire::FrameType::Push).id);
    EXPECT_EQ(pushed, (std::set<std::uint32_t>{1, 2}));
    EXPECT_EQ(p.Next(&f, milliseconds(100)), Peer::Got::Quiet);

    // The cap is the connection's: another one starts its own.
    {
        Peer other(Port());
        ASSERT_EQ(Greet(other, 3, 3), 3);
        StartOutputs(other, 1);
    }
    // A watch stopped makes room for the next.
    Request(p, 4, "Get", "WatchStop", "-cookie 1");
    EXPECT_EQ(NextOf(p, wire::FrameType::Answer).status, S_OK);
    StartOutputs(p, 5);
}

TEST_F(ServerWatch, WatchingNeedsTheReadGrant) {
    auto users = std::make_shared<auth::Users>();
    std::string why;
    ASSERT_TRUE(
        auth::Users::Parse("alice read  text:alice-secret-0123456789\n"
                           "wendy write text:wendy-secret-0123456789\n",
                           "users", ".", true, users.get(), &why))
        << why;
    Serve(users);
    for (const std::string user : {"alice", "wendy"}) {
        SCOPED_TRACE(user);
        Peer p(Port());
        ASSERT_TRUE(p.Send(wire::EncodeHello(1, 3)));
        const wire::Frame c = NextOf(p, wire::FrameType::Challenge);
        ASSERT_TRUE(p.Send(
            wire::EncodeProof(user, auth::Proof(user + "-secret-0123456789", c.bytes, user))));
        ASSERT_EQ(NextOf(p, wire::FrameType::Welcome).versionLow, 3);
        if (user == "alice") {
            StartOutputs(p, 1);
            continue;
        }
        Request(p, 1, "Get", "WatchStart", kOutputs);
        const wire::Frame a = NextOf(p, wire::FrameType::Answer);
        EXPECT_EQ(a.status, E_ACCESSDENIED);
        EXPECT_NE(a.text.find("lacks the grant read"), std::string::npos) << a.text;
        wire::Frame f;
        EXPECT_EQ(p.Next(&f, milliseconds(100)), Peer::Got::Quiet);
    }
}

}  // namespace
}  // namespace zel::servertest
