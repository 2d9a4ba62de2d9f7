// zelio-sim's server with short limits, against clients that behave and clients that do not: one
// that never reads, idle and slow ones, too many, ones that break the request-id rule or hold
// too much of unfinished frames.
#include "platform/ZelHost.h"
#include "simulator/server/ZelSimServer.h"
#include "tests/server/ServerPeer.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zel;
using servertest::Peer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A controller for the tests: "Echo" answers its options, "Big N" N bytes, "Slow MS" after that
// long, and "Hold" once the test lets it go.
class Controller {
  public:
    sim::Answer operator()(std::string_view, std::string_view command, std::string_view options) {
        ++ran;
        if (command == "Big") {
            sim::Answer a{S_OK, std::string(std::stoul(std::string(options)), 'b'), 0};
            ++bigs;
            return a;
        }
        if (command == "Slow")
            std::this_thread::sleep_for(milliseconds(std::stoul(std::string(options))));
        if (command == "Hold") {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return released_; });
        }
        return {S_OK, std::string(options), 0};
    }
    void Block() {
        std::lock_guard lock(m_);
        released_ = false;
    }
    void Release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

    std::atomic<int> bigs{0};  // "Big" answers made
    std::atomic<int> ran{0};   // requests run

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

class ServerTest : public ::testing::Test {
  protected:
    void Serve(simserver::Limits limits) {
        server_ = std::make_unique<simserver::Server>(
            [c = controller_](std::string_view a, std::string_view cmd, std::string_view o) {
                return (*c)(a, cmd, o);
            },
            limits);
        std::string why;
        ASSERT_TRUE(server_->Start("127.0.0.1", 0, &why)) << why;
    }
    void TearDown() override {
        controller_->Release();
        if (server_) server_->Stop();
    }
    std::uint16_t Port() const { return server_->Port(); }
    void WaitForBigs(int n) {
        for (int i = 0; i < 500 && controller_->bigs < n; ++i)
            std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(controller_->bigs, n);
    }

    std::shared_ptr<Controller> controller_ = std::make_shared<Controller>();
    std::unique_ptr<simserver::Server> server_;
};

simserver::Limits Short() {
    simserver::Limits l;
    l.threads = 2;
    l.idleTimeout = milliseconds(400);
    l.frameTimeout = milliseconds(400);
    l.greetingTimeout = milliseconds(400);
    return l;
}

// Round trips one client makes in the time given.
int RoundTrips(Peer& p, std::uint32_t* id, milliseconds during) {
    int n = 0;
    for (const auto until = Clock::now() + during; Clock::now() < until; ++n)
        if (p.Ask(++*id, "Echo", "x") != "x") return -1;
    return n;
}

TEST_F(ServerTest, ClientThatNeverReadsCostsNoOneElseAndIsDropped) {
    simserver::Limits l;
    l.threads = 2;
    l.maxQueued = 64;
    l.maxQueuedBytes = 256u << 20;  // the count drops it here, not the bytes
    Serve(l);
    Peer worker(Port());
    worker.Greet();
    std::uint32_t id = 0;
    const int alone = RoundTrips(worker, &id, milliseconds(500));
    ASSERT_GT(alone, 0);

    // Far more answer bytes than the socket buffers hold, but fewer answers than the queue
    // takes: the server must keep a send to this client open without holding a thread on it.
    Peer stalled(Port());
    stalled.Greet();
    for (std::uint32_t i = 1; i <= 40; ++i)
        ASSERT_TRUE(stalled.Send(wire::EncodeRequest(i, "Get", "/t/IOSYSTEM", "Big", "1048576")));
    // Its answers made (what is measured is the send left open, not the work of making them).
    WaitForBigs(40);
    std::this_thread::sleep_for(milliseconds(100));
    const int beside = RoundTrips(worker, &id, milliseconds(500));
    // A server whose threads block on the stalled client falls to a few round trips; the margin
    // is wide because other test programs share the machine (ZelTransportBench has the figure).
    EXPECT_GE(beside * 10, alone) << "alone " << alone << ", beside a client that never reads "
                                  << beside;

    // More answers than the queue takes: the client is dropped, the worker goes on.
    for (std::uint32_t i = 41; i <= 200; ++i)
        if (!stalled.Send(wire::EncodeRequest(i, "Get", "/t/IOSYSTEM", "Big", "1048576"))) break;
    EXPECT_TRUE(stalled.DrainUntilClosed(milliseconds(10000)));
    EXPECT_EQ(worker.Ask(++id, "Echo", "still here"), "still here");
}

// What a client does after it connected, and the refusal it must get for it.
struct Stall {
    const char* name;
    bool greet;
    std::string bytes;  // sent at once
    int dripMs;         // then one byte of a request every so often, 0 for none
    const char* reason;
};

TEST_F(ServerTest, IdleSlowAndHalfSentClientsAreClosedOnTime) {
    const std::string request = wire::EncodeRequest(1, "Get", "/t/IOSYSTEM", "Echo", "abc");
    const Stall cases[] = {
        {"no hello", false, "", 0, "no hello"},
        {"half a hello", false, wire::EncodeHello().substr(0, 6), 0, "no hello"},
        {"idle after the greeting", true, "", 0, "idle"},
        {"idle after an answer", true, request, 0, "idle"},
        {"half a request", true, request.substr(0, request.size() / 2), 0, "not complete"},
        // Bytes keep coming, but the frame never completes in time.
        {"a byte every 100 ms", true, "", 100, "not complete"},
    };
    const simserver::Limits l = Short();
    Serve(l);
    for (const Stall& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        Peer p(Port());
        if (c.greet) p.Greet();
        ASSERT_TRUE(p.Send(c.bytes));
        wire::Frame f;
        if (c.bytes == request) {
            ASSERT_EQ(p.Next(&f), Peer::Got::Frame);  // its answer
        }
        const std::string drip =
            wire::EncodeRequest(2, "Get", "/t/IOSYSTEM", "Echo", std::string(100, 'd'));
        for (std::size_t i = 0; c.dripMs > 0 && i < drip.size(); ++i) {
            ASSERT_TRUE(p.Send(drip.substr(i, 1)));
            if (p.Next(&f, milliseconds(c.dripMs)) != Peer::Got::Quiet) break;
        }
        if (c.dripMs > 0) {
            ASSERT_EQ(f.type, wire::FrameType::Refuse);
            EXPECT_NE(f.text.find(c.reason), std::string::npos) << f.text;
        } else {
            p.ExpectRefusal(c.reason);
        }
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.greet ? l.frameTimeout : l.greetingTimeout);
        EXPECT_LT(took, l.frameTimeout + std::chrono::seconds(3));
    }
}

TEST_F(ServerTest, ClientWhoseAnswersDoNotMoveIsDroppedAfterTheIdleTimeout) {
    simserver::Limits l = Short();
    l.maxQueuedBytes = 256u << 20;  // the idle time drops it here, not the bytes
    Serve(l);
    Peer stalled(Port());
    stalled.Greet();
    // More than the socket buffers hold, far fewer answers than the queue takes.
    std::string requests;
    for (std::uint32_t i = 1; i <= 40; ++i)
        requests += wire::EncodeRequest(i, "Get", "/t/IOSYSTEM", "Big", "1048576");
    const auto start = Clock::now();
    ASSERT_TRUE(stalled.Send(requests));
    WaitForBigs(40);
    // Reading nothing meanwhile: reading would move the answers.
    for (int i = 0; i < 250 && server_->Connections() > 0; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(server_->Connections(), 0u);
    EXPECT_GE(Clock::now() - start, l.idleTimeout);
    EXPECT_TRUE(stalled.DrainUntilClosed(std::chrono::seconds(5)));
}

TEST_F(ServerTest, ClientsThatWorkOrWaitForALongAnswerAreNotIdle) {
    simserver::Limits l = Short();
    l.threads = 4;  // two run the long requests, the others serve the clients meanwhile
    Serve(l);
    Peer busy(Port()), waiting(Port());
    busy.Greet();
    waiting.Greet();
    // The answers take three idle timeouts (two, so that they run on workers, not on the thread
    // that reads the client); the other client asks every quarter of one.
    ASSERT_TRUE(waiting.Send(wire::EncodeRequest(1, "Get", "/t/IOSYSTEM", "Slow", "1200") +
                             wire::EncodeRequest(2, "Get", "/t/IOSYSTEM", "Slow", "1200")));
    for (std::uint32_t id = 1; id <= 12; ++id) {
        EXPECT_EQ(busy.Ask(id, "Echo", "hi"), "hi");
        std::this_thread::sleep_for(milliseconds(100));
    }
    for (int i = 0; i < 2; ++i) {
        wire::Frame f;
        ASSERT_EQ(waiting.Next(&f), Peer::Got::Frame);
        EXPECT_EQ(f.type, wire::FrameType::Answer) << f.text;
        EXPECT_EQ(f.text, "1200");
    }
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreRefusedUntilOneLeaves) {
    simserver::Limits l;
    l.maxConnections = 3;
    Serve(l);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<Peer>(Port()));
        peers.back()->Greet();
    }
    Peer extra(Port());
    extra.ExpectRefusal("full");
    peers.pop_back();
    for (int i = 0; i < 100 && server_->Connections() > 2; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    Peer next(Port());
    next.Greet();
    EXPECT_EQ(next.Ask(1, "Echo", "in"), "in");
    // The refused ones never counted.
    EXPECT_EQ(server_->Connections(), 3u);
}

TEST_F(ServerTest, RequestIdZeroAndIdsInFlightAreRefused) {
    struct Request {
        std::uint32_t id;
        const char* access;
        const char* command;
    };
    struct Case {
        const char* name;
        std::vector<Request> requests;
        const char* reason;
    };
    const Case cases[] = {
        {"id 0", {{0, "Get", "Echo"}}, "id 0"},
        {"the id of a running request",
         {{7, "Get", "Hold"}, {7, "Get", "Echo"}},
         "already in flight"},
        // A change waits behind the running read, so its id is in flight though not running.
        {"the id of a waiting request",
         {{7, "Get", "Hold"}, {8, "Set", "Echo"}, {8, "Get", "Echo"}},
         "already in flight"},
    };
    Serve({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller_->Block();
        Peer p(Port());
        p.Greet();
        // In one write, so that they arrive together: a lone request may run before the server
        // reads on.
        std::string bytes;
        for (const Request& r : c.requests)
            bytes += wire::EncodeRequest(r.id, r.access, "/t/IOSYSTEM", r.command, "");
        ASSERT_TRUE(p.Send(bytes));
        wire::Frame f;
        ASSERT_EQ(p.Next(&f), Peer::Got::Frame);
        ASSERT_EQ(f.type, wire::FrameType::Refuse) << f.text;
        EXPECT_NE(f.text.find(c.reason), std::string::npos) << f.text;
        controller_->Release();  // the held request ends after the refusal: its answer must not go
        EXPECT_EQ(p.Next(&f), Peer::Got::Closed) << "after the refusal: " << f.text;
    }
    // An id may come again once its answer is out.
    Peer p(Port());
    p.Greet();
    EXPECT_EQ(p.Ask(5, "Echo", "a"), "a");
    EXPECT_EQ(p.Ask(5, "Echo", "b"), "b");
}

TEST_F(ServerTest, ReadsRunSideBySideAndAChangeKeepsItsPlace) {
    Serve({});
    controller_->Block();
    Peer p(Port());
    p.Greet();
    ASSERT_TRUE(p.Send(wire::EncodeRequest(1, "Get", "/t/IOSYSTEM", "Hold", "read held") +
                       wire::EncodeRequest(2, "Get", "/t/IOSYSTEM", "Echo", "read beside") +
                       wire::EncodeRequest(3, "Set", "/t/IOSYSTEM", "Echo", "change") +
                       wire::EncodeRequest(4, "Get", "/t/IOSYSTEM", "Echo", "read after")));
    wire::Frame f;
    ASSERT_EQ(p.Next(&f), Peer::Got::Frame);
    EXPECT_EQ(f.text, "read beside");
    // The change waits for the held read, and the read after it waits for the change.
    EXPECT_EQ(p.Next(&f, milliseconds(200)), Peer::Got::Quiet) << f.text;
    controller_->Release();
    for (const char* expected : {"read held", "change", "read after"}) {
        ASSERT_EQ(p.Next(&f), Peer::Got::Frame);
        EXPECT_EQ(f.text, expected);
    }
}

TEST_F(ServerTest, NoRequestStartsPastItsDeadline) {
    Serve({});
    controller_->Block();
    Peer p(Port());
    ASSERT_EQ(p.GreetUpTo(wire::kMutualVersion).versionLow, wire::kMutualVersion);
    // Each waits behind a held change; its deadline (relative to the controller's clock now, or
    // none) either passes meanwhile or does not.
    struct Case {
        const char* name;
        bool deadline;
        std::int64_t inMs;
        bool runs;
    } cases[] = {
        {"no deadline", false, 0, true},
        {"passed before it arrived", true, -1000, false},
        {"passes while it waits", true, 100, false},
        {"far off", true, 60000, true},
    };
    std::string sent =
        wire::EncodeRequest2(1, 0, "Set", "/t/IOSYSTEM", "Hold", "held");  // holds the rest
    std::uint32_t id = 1;
    const std::uint64_t now = p.ControllerNow();
    for (const Case& c : cases)
        sent += wire::EncodeRequest2(++id, c.deadline ? now + c.inMs : 0, "Set", "/t/IOSYSTEM",
                                     "Echo", c.name);
    ASSERT_TRUE(p.Send(sent));
    std::this_thread::sleep_for(milliseconds(300));
    controller_->Release();
    wire::Frame f;
    ASSERT_EQ(p.Next(&f), Peer::Got::Frame);
    EXPECT_EQ(f.text, "held");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(p.Next(&f), Peer::Got::Frame);
        ASSERT_EQ(f.type, wire::FrameType::Answer);
        if (c.runs) {
            EXPECT_EQ(f.status, S_OK);
            EXPECT_EQ(f.text, c.name);
        } else {
            EXPECT_EQ(f.status, simserver::kTimedOut);
            EXPECT_EQ(f.text,
                      "Echo: its deadline passed before the controller ran it; nothing was done");
        }
    }
    EXPECT_EQ(controller_->ran, 3);  // the held change and the two that were in time
}

TEST_F(ServerTest, HeartbeatsOnQuietVersionFourLinksAreNoActivity) {
    simserver::Limits l;
    l.heartbeat = milliseconds(100);
    l.idleTimeout = milliseconds(600);
    Serve(l);
    Peer quiet(Port()), old(Port());
    const wire::Frame welcome = quiet.GreetUpTo(wire::kMutualVersion);
    EXPECT_EQ(welcome.heartbeatMs, 100u);
    old.GreetUpTo(wire::kWatchVersion);
    // Version 4 hears a heartbeat each interval it is sent nothing; version 3 never does.
    const auto start = Clock::now();
    wire::Frame f;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(quiet.Next(&f, milliseconds(300)), Peer::Got::Frame);
        EXPECT_EQ(f.type, wire::FrameType::Heartbeat);
        ASSERT_TRUE(quiet.Send(wire::EncodeHeartbeat()));  // and says it is there
    }
    EXPECT_GE(Clock::now() - start, milliseconds(250));
    EXPECT_EQ(old.Next(&f, milliseconds(200)), Peer::Got::Quiet) << int(f.type);
    // Heartbeats both ways keep no idle client open.
    for (;;) {
        ASSERT_EQ(quiet.Next(&f, milliseconds(1000)), Peer::Got::Frame);
        if (f.type != wire::FrameType::Heartbeat) break;
        quiet.Send(wire::EncodeHeartbeat());
    }
    EXPECT_EQ(f.type, wire::FrameType::Refuse);
    EXPECT_EQ(f.text, "idle for 600 ms");
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
}

// A lone request runs on the thread that read it; the other thread of its pair serves the
// sockets meanwhile, the held client's next request included.
TEST_F(ServerTest, ARequestRunWhereItWasReadLeavesTheSocketsServed) {
    simserver::Limits l;
    l.threads = 1;
    Serve(l);
    controller_->Block();
    Peer held(Port()), other(Port());
    held.Greet();
    other.Greet();
    ASSERT_TRUE(held.Send(wire::EncodeRequest(1, "Get", "/t/IOSYSTEM", "Hold", "held")));
    std::this_thread::sleep_for(milliseconds(50));  // alone on its connection when read
    EXPECT_EQ(other.Ask(1, "Echo", "served"), "served");
    EXPECT_EQ(held.Ask(2, "Echo", "beside"), "beside");
    controller_->Release();
    wire::Frame f;
    ASSERT_EQ(held.Next(&f), Peer::Got::Frame);
    EXPECT_EQ(f.text, "held");
}

TEST_F(ServerTest, UnfinishedFramesHoldNoMoreThanTheCap) {
    simserver::Limits l;
    l.maxPartialBytes = 1 << 20;
    Serve(l);
    const std::string big =
        wire::EncodeRequest(1, "Get", "/t/IOSYSTEM", "Echo", std::string(700 << 10, 'p'));
    const std::string half = big.substr(0, big.size() * 3 / 4);
    Peer first(Port()), second(Port());
    first.Greet();
    second.Greet();
    ASSERT_TRUE(first.Send(half));
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(second.Send(half));
    second.ExpectRefusal("unfinished frames");
    // The first finishes its frame and is answered; what it held is free again for others.
    ASSERT_TRUE(first.Send(big.substr(half.size())));
    wire::Frame f;
    ASSERT_EQ(first.Next(&f), Peer::Got::Frame);
    EXPECT_EQ(f.type, wire::FrameType::Answer);
    EXPECT_EQ(f.text.size(), 700u << 10);
    Peer third(Port());
    third.Greet();
    EXPECT_EQ(third.Ask(1, "Echo", std::string(900 << 10, 't')).size(), 900u << 10);
}

// Sockets that never greet take room from their own address first, then from all not yet
// greeted, and never from greeted clients; a greeting frame may not grow large.
TEST_F(ServerTest, ConnectionsNotYetGreetedAreCappedPerAddressAndInAll) {
    simserver::Limits l;
    l.maxConnections = 16;
    l.maxUngreeted = 6;
    l.maxUngreetedPerAddress = 3;
    Serve(l);
    std::vector<std::unique_ptr<Peer>> silent;
    auto open = [&](const char* from, int n) {
        for (int i = 0; i < n; ++i)
            silent.push_back(std::make_unique<Peer>(Port(), "127.0.0.1", from));
    };
    auto connected = [&](std::size_t n) {
        for (int i = 0; i < 100 && server_->Connections() != n; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(server_->Connections(), n);
    };
    open("127.0.0.1", 3);
    connected(3);
    Peer(Port(), "127.0.0.1", "127.0.0.1")
        .ExpectRefusal("3 connections from 127.0.0.1 are not yet greeted");
    // Another address still greets; once greeted it no longer counts.
    Peer greeted(Port(), "127.0.0.1", "127.0.0.2");
    greeted.Greet();
    open("127.0.0.2", 3);
    connected(7);
    Peer(Port(), "127.0.0.1", "127.0.0.3").ExpectRefusal("6 connections are not yet greeted");
    EXPECT_EQ(greeted.Ask(1, "Echo", "served"), "served");
    // One leaves: its place is free for the next from its address.
    silent.erase(silent.begin());
    connected(6);
    Peer next(Port(), "127.0.0.1", "127.0.0.1");
    next.Greet();

    // A frame of the greeting as large as a request may be is refused after a few KiB.
    silent.clear();
    connected(2);
    Peer large(Port(), "127.0.0.1", "127.0.0.4");
    std::string hello = wire::EncodeHello();
    const std::uint32_t length = 1u << 20;
    for (int i = 0; i < 4; ++i) hello[i] = static_cast<char>(length >> (24 - 8 * i));
    ASSERT_TRUE(large.Send(hello.substr(0, 4) + std::string(8192, 'h')));
    large.ExpectRefusal("a frame of the greeting is larger than 4096 bytes");
}

// One host keeps 300 silent sockets open and opens a new one as each is closed; a client
// from another address connects, greets and is answered every time meanwhile.
TEST_F(ServerTest, OneHostsFloodOfSilentSocketsLocksNoOneOut) {
    simserver::Limits l;
    l.threads = 2;
    l.maxConnections = 256;
    l.maxUngreeted = 64;
    l.maxUngreetedPerAddress = 16;
    l.greetingTimeout = milliseconds(300);
    Serve(l);
    std::atomic<bool> stop{false};
    std::atomic<int> flooded{0};
    std::thread flood([&] {
        asio::io_context io;
        const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), Port());
        std::vector<asio::ip::tcp::socket> open;
        auto connect = [&](asio::ip::tcp::socket& s) {
            asio::error_code ec;
            s.close(ec);
            s.connect(to, ec);
            if (!ec) s.non_blocking(true, ec);
            if (!ec) ++flooded;
        };
        for (int i = 0; i < 300; ++i) connect(open.emplace_back(io));
        while (!stop) {
            for (auto& s : open) {
                char drop[512];
                asio::error_code ec;
                s.read_some(asio::buffer(drop), ec);
                if (ec && ec != asio::error::would_block) connect(s);  // closed: open another
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    for (int i = 0; i < 200 && flooded < 400; ++i) std::this_thread::sleep_for(milliseconds(10));
    // Each time it gets in: a slower system (Wine's sockets) only makes each round take longer.
    for (std::uint32_t id = 1; id <= 5; ++id) {
        Peer p(Port(), "127.0.0.1", "127.0.0.2");
        p.Greet();
        if (::testing::Test::HasFatalFailure() || p.Ask(id, "Echo", "in") != "in") break;
    }
    stop = true;
    flood.join();
    EXPECT_GT(flooded, 400);
    EXPECT_LE(server_->Connections(), l.maxConnections);
}

// The highest resident size while it runs.
class ResidentPeak {
  public:
    ResidentPeak()
        : sampler_([this] {
              while (!stop_) {
                  high_ = std::max(high_.load(), host::ResidentBytes());
                  std::this_thread::sleep_for(milliseconds(2));
              }
          }) {}
    ~ResidentPeak() { Stop(); }
    std::size_t Stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        return high_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> high_{0};
    std::thread sampler_;
};

// Clients that send many requests for large answers and never read: each is dropped once its
// answers pass the bytes it may have waiting, long before the count of them; the memory they
// took is given back when they go, so the resident size returns near where it began.
TEST_F(ServerTest, ClientsThatNeverReadAreBoundedInBytesAndTheirMemoryIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    if (host::ResidentBytes() == 0) GTEST_SKIP() << "no resident size on this system";
    simserver::Limits l;
    l.threads = 2;
    l.maxQueued = 256;
    l.maxQueuedBytes = 8u << 20;
    l.maxTotalQueuedBytes = 12u << 20;
    Serve(l);
    Peer worker(Port());
    worker.Greet();
    std::uint32_t id = 0;
    ASSERT_EQ(worker.Ask(++id, "Echo", "warm"), "warm");
    const std::size_t baseline = host::ResidentBytes();
    ResidentPeak peak;
    // 200 answers of 1 MiB each: 200 MiB a client without the byte caps.
    std::string requests;
    for (std::uint32_t i = 1; i <= 200; ++i)
        requests += wire::EncodeRequest(i, "Get", "/t/IOSYSTEM", "Big", "1048576");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Peer a(Port()), b(Port());
        a.Greet();
        b.Greet();
        ASSERT_TRUE(a.Send(requests));
        ASSERT_TRUE(b.Send(requests));
        for (int i = 0; i < 500 && server_->Connections() > 1; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(server_->Connections(), 1u) << "the clients that do not read are still served";
        EXPECT_EQ(worker.Ask(++id, "Echo", "beside"), "beside");
    }
    std::this_thread::sleep_for(milliseconds(600));  // the answers still running end
    const std::size_t high = peak.Stop();
    const std::size_t after = host::ResidentBytes();
    constexpr std::size_t kMiB = 1u << 20;
    EXPECT_LT(high - baseline, 96 * kMiB)
        << "peak " << high / kMiB << " MiB from " << baseline / kMiB;
    EXPECT_LT(after, baseline + 24 * kMiB)
        << "after " << after / kMiB << " MiB from " << baseline / kMiB;
}

}  // namespace
