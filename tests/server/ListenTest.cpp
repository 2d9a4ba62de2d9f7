// Many controllers in one server: what --listen stands for, and a listener per address, each
// with a cell of its own.
#include "simulator/server/ZelSimLaunch.h"
#include "simulator/server/ZelSimServer.h"
#include "tests/server/ServerPeer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zel;

TEST(Listen, SpecsStandForTheirEndpoints) {
    struct Case {
        const char* text;
        std::vector<std::string> endpoints;  // first, last; empty: refused
        std::size_t count;
    };
    const Case cases[] = {
        {"127.0.0.1:5516", {"127.0.0.1:5516", "127.0.0.1:5516"}, 1},
        {"localhost:0", {"localhost:0", "localhost:0"}, 1},
        {"my-host:7", {"my-host:7", "my-host:7"}, 1},
        {"[::1]:5600", {"[::1]:5600", "[::1]:5600"}, 1},
        {"127.0.0.1:5600-6599", {"127.0.0.1:5600", "127.0.0.1:6599"}, 1000},
        {"127.0.0.250-127.0.1.5:0", {"127.0.0.250:0", "127.0.1.5:0"}, 12},
        {"127.0.0.1-127.0.0.2:80-81", {"127.0.0.1:80", "127.0.0.2:81"}, 4},
        {"127.0.0.1:65535", {"127.0.0.1:65535", "127.0.0.1:65535"}, 1},
        {"127.0.0.1", {}, 0},
        {":5600", {}, 0},
        {"127.0.0.1:", {}, 0},
        {"127.0.0.1:65536", {}, 0},
        {"127.0.0.1:56x", {}, 0},
        {"127.0.0.1:6000-5999", {}, 0},
        {"127.0.0.1:5600-", {}, 0},
        {"127.0.0.9-127.0.0.1:5600", {}, 0},
        {"127.0.0.0-127.255.255.255:0", {}, 0},  // more listeners than allowed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<simserver::Endpoint> got{{"earlier", 1}};
        std::string why;
        const bool ok = simserver::ParseListen(c.text, &got, &why);
        // Must stay an ASSERT: a refused spec that parsed would otherwise reach front() and back()
        // on an empty vector below.
        ASSERT_EQ(ok, !c.endpoints.empty()) << why;
        if (!ok) {
            // A refusal has to quote the spec as it was given.
            EXPECT_NE(why.find(c.text), std::string::npos) << why;
            continue;
        }
        // The extra one is the entry put in before the call; the new endpoints start at got[1].
        ASSERT_EQ(got.size(), 1 + c.count);
        EXPECT_EQ(simserver::ToString(got.front()), "earlier:1");  // appended, not replaced
        EXPECT_EQ(simserver::ToString(got[1]), c.endpoints.front());
        EXPECT_EQ(simserver::ToString(got.back()), c.endpoints.back());
    }
}

// A hundred loopback addresses, each its own generated cell: every listener answers from the
// cell generated with its own seed, and a change on one is seen on no other.
TEST(Listen, EachListenerIsAControllerOfItsOwn) {
    std::vector<simserver::Endpoint> endpoints;
    std::string why;
    ASSERT_TRUE(simserver::ParseListen("127.0.0.1-127.0.0.100:0", &endpoints, &why)) << why;
    // The 20 and the 7 must match the Generate call below, where listener i is expected to have
    // seed 7 + i, so the last of the hundred has 106.
    const simserver::CellSource cells{"", 20, 7};
    simserver::Limits limits;
    limits.threads = 2;
    simserver::Server server(limits);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        std::shared_ptr<sim::Controller> c = cells.Make(i, &why);
        ASSERT_TRUE(c) << why;
        // The returned number must equal i, because Port(i) is used later to find this listener.
        // Port 0 lets the system choose, so the real port is known only from the server. The
        // handler holds the controller by shared_ptr, which keeps it alive after this loop pass
        // ends.
        ASSERT_EQ(server.Listen(
                      endpoints[i].host, endpoints[i].port,
                      [c](std::string_view a, std::string_view cmd, std::string_view o) {
                          return c->Execute(a, cmd, o);
                      },
                      &why),
                  static_cast<int>(i))
            << why;
    }
    server.Run();
    const std::string units = "-mark 0 -noelts -1 -cc 0\t-Method 0 -Invert 0 ";
    // Peers stay connected after the loop, so all hundred are open together and some are asked
    // again below.
    std::vector<std::unique_ptr<servertest::Peer>> peers;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        SCOPED_TRACE(simserver::ToString({endpoints[i].host, server.Port(i)}));
        peers.push_back(std::make_unique<servertest::Peer>(server.Port(i), endpoints[i].host));
        servertest::Peer& p = *peers.back();
        p.Greet();
        // A second controller built in the test from the same seed gives the expected text,
        // without going through the server.
        const auto reference = sim::Controller::Generate(20, 7 + static_cast<std::uint32_t>(i));
        EXPECT_EQ(p.Ask(1, "UnitSearch", units),
                  reference->Execute("Get", "UnitSearch", units).text);
    }
    // Signal sig_00000 blocked on the first controller only.
    ASSERT_TRUE(peers[0]->Send(wire::EncodeRequest(2, "Set", "/t/IOSYSTEM", "SimSetBlocked",
                                                   "-Name sig_00000 -Blocked 1")));
    // The reply to request 2 is read here, for its status, before the next Ask on this connection.
    wire::Frame f;
    ASSERT_EQ(peers[0]->Next(&f), servertest::Peer::Got::Frame);
    ASSERT_EQ(f.status, S_OK) << f.text;
    EXPECT_EQ(peers[0]->Ask(3, "BlockStatus"), "-IsBlocked 1");
    // The nearest neighbour and the last listener stand in for the other 99.
    EXPECT_EQ(peers[1]->Ask(3, "BlockStatus"), "-IsBlocked 0");
    EXPECT_EQ(peers.back()->Ask(3, "BlockStatus"), "-IsBlocked 0");
    server.Stop();
}

}  // namespace
