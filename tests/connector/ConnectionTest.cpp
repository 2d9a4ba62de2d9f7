// The connection objects through their interfaces, against the embedded controller and against
// the TCP server on loopback: creation from settings, synchronous and asynchronous requests,
// timeouts, release with requests open, callbacks that call back in, many threads, a controller
// that goes away and comes back, and one that breaks the protocol.
#include "ConnTestSupport.h"

#include "wire/ZelWire.h"

#include <cstdio>
#include <fstream>
#include <random>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zel::conntest {
namespace {

using namespace std::chrono_literals;
using conn::kBadFrame;
using conn::kBadSettings;
using conn::kCannotConnect;
using conn::kConnectionLost;
using conn::kTimedOut;
using conn::kUnknownController;

// Texts are matched by part because they also carry details that vary between runs, such as ports
// and paths.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A port on which nothing listens (it did a moment ago).
std::uint16_t ClosedPort() {
    std::string why;
    // Port 0 lets the system choose a free port. The listener closes when s goes out of scope,
    // which leaves a number that refuses connections.
    net::Socket s = net::Listen("127.0.0.1", 0, &why);
    return s.LocalPort();
}

// Walks through the ways a controller name is resolved. The successful named endpoint has no
// controller started behind it, so creation must judge the settings only.
TEST(ConnectionCreation, FromTheSettings) {
    CleanSettings clean;
    struct Case {
        const char* label;
        const char* controllers;  // ZELIO_CONTROLLERS, or null
        const char* url;
        HRESULT hr;
        const char* says;
    } cases[] = {
        {"sim without settings", nullptr, "/sim/IOSYSTEM", S_OK, ""},
        {"a named endpoint", "cell=tcp://127.0.0.1:9", "/cell/IOSYSTEM", S_OK, ""},
        {"unknown name", "cell=tcp://127.0.0.1:9", "/robot7/IOSYSTEM", kUnknownController,
         "No controller named \"robot7\" in the settings: name it in the variable "
         "ZELIO_CONTROLLERS (robot7=tcp://host:port) or in the [controllers] section of "},
        {"no name", nullptr, "IOSYSTEM", E_INVALIDARG, "does not start with /<controller>/"},
        {"broken variable", "cell", "/cell/IOSYSTEM", kBadSettings,
         "Connection settings are wrong: ZELIO_CONTROLLERS item 1: \"cell\" is not name=endpoint"},
        {"missing cell file", "lab=sim:no-such-cell.json", "/lab/IOSYSTEM", kBadSettings,
         "Cannot start controller \"lab\" at sim:no-such-cell.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetEnv("ZELIO_CONTROLLERS", c.controllers);
        Created made = CreateConnection(c.url);
        EXPECT_EQ(c.hr, made.hr);
        EXPECT_EQ(c.hr, made.recordStatus);
        // A connection object may exist only after success; a failed creation must leave the
        // pointer null.
        EXPECT_EQ(SUCCEEDED(c.hr), static_cast<bool>(made.connection));
        if (FAILED(c.hr)) {
            EXPECT_TRUE(Has(made.text, c.says)) << made.text;
            EXPECT_EQ(made.text, made.recordText + "; ")
                << "the record carries the same text; the error text ends ready for a trace entry";
        }
    }
}

// A secret file that others may reach is no secret: the connection is refused as access denied,
// the text naming the file, so that the caller looks at the file and not for the controller.
TEST(ConnectionCreation, SecretFileOthersMayReadIsAccessDenied) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no such mode";
#else
    CleanSettings clean;
    const std::string secret = TempPath("alice.secret"), config = TempPath("users.ini");
    std::ofstream(secret) << "alice-secret-0123456789\n";
    std::ofstream(config) << "[controllers]\ncell = tcp://127.0.0.1:9\n[users]\ncell = alice "
                          << secret << "\n";
    SetEnv("ZELIO_CONFIG", config.c_str());
    ::chmod(secret.c_str(), 0644);
    Created made = CreateConnection("/cell/IOSYSTEM");
    EXPECT_EQ(E_ACCESSDENIED, made.hr);
    EXPECT_TRUE(Has(made.text, "refusing the secret file \"" + secret + "\": others may read it"))
        << made.text;
    ::chmod(secret.c_str(), 0600);
    made = CreateConnection("/cell/IOSYSTEM");
    EXPECT_EQ(S_OK, made.hr) << made.text;
    std::remove(secret.c_str());
    std::remove(config.c_str());
#endif
}

TEST(ConnectionCreation, NeverWaitsOnTheNetwork) {
    CleanSettings clean;
    // Declared before the controller, so it outlives the threads that count in it.
    std::atomic<int> accepted{0};
    RawController controller([&](net::Socket&) { ++accepted; });
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + controller.Endpoint()).c_str());
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr);
    // Gives the listener time to accept: it waits in rounds of 50 ms, so a connection made during
    // creation would be counted by now.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(0, accepted) << "the connection is made by the first request, not by creation";
}

TEST(ConnectionReach, UnreachableControllerFailsWithWhereAndWhat) {
    CleanSettings clean;
    // The endpoint is kept in a variable because the error text must quote it in full.
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ClosedPort());
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + endpoint).c_str());
    Created made = CreateConnection("/cell/IOSYSTEM");
    // Creation still succeeds; the unreachable controller shows only at the first request.
    ASSERT_EQ(S_OK, made.hr);
    const Result r = ExecuteSync(made.connection.get(), "Get", "BlockStatus");
    EXPECT_EQ(kCannotConnect, r.hr);
    EXPECT_TRUE(Has(r.text, "Request \"BlockStatus\" could not reach the controller (")) << r.text;
    EXPECT_TRUE(Has(r.text, "): controller \"cell\" at " + endpoint)) << r.text;
}

// The limit under test is the connect timeout, as the request itself names no timeout. The script
// stays silent for 2 s, well beyond the 200 ms, so the caller cannot be ended by the socket
// closing first.
TEST(ConnectionReach, SilentPeerIsATimeoutAfterTheConnectTimeout) {
    CleanSettings clean;
    RawController silent([](net::Socket& s) {
        std::string body;
        ReadFrame(s, &body, 3000);  // takes the hello, never answers it
        std::this_thread::sleep_for(2s);
    });
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + silent.Endpoint()).c_str());
    SetEnv("ZELIO_CONNECT_TIMEOUT_MS", "200");
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr);
    const auto start = Clock::now();
    const Result r = ExecuteSync(made.connection.get(), "Get", "BlockStatus");
    // The bound lies between the 200 ms limit and the 2 s at which the script would drop the
    // socket, so it tells the timeout from the hang-up.
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(kTimedOut, r.hr) << "a controller that accepts and never speaks is no refusal";
    EXPECT_TRUE(Has(r.text,
                    "Request \"BlockStatus\" got no greeting from the controller within "
                    "200 ms: controller \"cell\""))
        << r.text;
}

// The script tells its sessions apart by a counter: the first one answers with garbage, later ones
// answer properly. The second request can therefore succeed only over a new socket, which also
// proves that a bad frame does not spoil the connection object.
TEST(ConnectionReach, MalformedAnswerIsRefusedAndTheNextRequestReconnects) {
    CleanSettings clean;
    std::atomic<int> sessions{0};
    // Atomic because the script's thread sets it while the test's thread reads it.
    std::atomic<bool> refusalSeen{false};
    RawController rogue([&](net::Socket& s) {
        // The old value is compared, so only the session that finds 0 is the first.
        const bool first = sessions++ == 0;
        std::string body, why;
        if (!ReadFrame(s, &body)) return;
        const std::string welcome = wire::EncodeWelcome(wire::kVersion, "rogue");
        s.SendAll(welcome.data(), welcome.size(), &why);
        if (!ReadFrame(s, &body)) return;
        wire::Frame request;
        wire::DecodeBody(body, &request, &why);
        // First session: an answer whose length is beyond any frame's bound.
        const std::string reply = first ? std::string("\x7f\xff\xff\xff", 4)
                                        : wire::EncodeAnswer(request.id, S_OK, "fine");
        // In the first session this sends just the length 7f ff ff ff, which is 2147483647. No
        // body follows, so the connector has to refuse on the length alone instead of waiting for
        // the rest.
        s.SendAll(reply.data(), reply.size(), &why);
        wire::Frame refusal;
        // Only the first session expects another frame: the connector's refusal, sent before it
        // closes.
        if (first && ReadFrame(s, &body) && wire::DecodeBody(body, &refusal, &why))
            refusalSeen = refusal.type == wire::FrameType::Refuse;
        // Keeps the socket open a little longer, so that the reply is not followed at once by a
        // close.
        std::this_thread::sleep_for(100ms);
    });
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + rogue.Endpoint()).c_str());
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr);
    const Result bad = ExecuteSync(made.connection.get(), "Get", "BlockStatus");
    EXPECT_EQ(kBadFrame, bad.hr);
    EXPECT_TRUE(Has(bad.text,
                    "failed: the controller sent a malformed frame (frame of 2147483647 "
                    "bytes exceeds the limit"))
        << bad.text;
    const Result good = ExecuteSync(made.connection.get(), "Get", "BlockStatus");
    EXPECT_EQ(S_OK, good.hr) << good.text;
    EXPECT_EQ("fine", good.text);
    EXPECT_TRUE(refusalSeen) << "the connector says why before it hangs up";
}

// ---- the same behaviour over both endpoints ----

enum class Over { Embedded, Tcp };

// Runs each TEST_P twice, once inside the process and once over a loopback socket, so both ways
// must show the same codes and texts. In the embedded case server_ stays null and the settings are
// left alone.
class ConnectionOver : public ::testing::TestWithParam<Over> {
  protected:
    // The server has to listen and the variable has to be set before Connect, because creation
    // reads the settings.
    void SetUp() override {
        if (GetParam() == Over::Tcp) {
            server_ = std::make_unique<TestServer>(SampleHandler());
            SetEnv("ZELIO_CONTROLLERS", ("cell=" + server_->Endpoint()).c_str());
        }
        connection_ = Connect();
        ASSERT_TRUE(connection_);
    }
    ComPtr<IZelConnection> Connect() {
        Created made =
            CreateConnection(GetParam() == Over::Tcp ? "/cell/IOSYSTEM" : "/sim/IOSYSTEM");
        EXPECT_EQ(S_OK, made.hr) << made.text;
        return made.connection;
    }
    // Later answers of the controller wait delayMs (count of them: count).
    void Delay(int delayMs, int count) {
        // The delay is itself a command to the controller, so both the transport result and the
        // controller's status must be good. A delay that was silently refused would leave the
        // timing tests without meaning.
        const Result r =
            ExecuteSync(connection_.get(), "Set", "SimDelay",
                        "-Delay " + std::to_string(delayMs) + " -Count " + std::to_string(count));
        ASSERT_EQ(S_OK, r.hr) << r.text;
        ASSERT_EQ(S_OK, r.status) << r.text;
    }

    // Members are destroyed in reverse order: the connection is released first, then the server
    // stops, and the environment helper goes last.
    CleanSettings clean_;
    std::unique_ptr<TestServer> server_;
    ComPtr<IZelConnection> connection_;
};

// The generator gives the two variants readable names, so a failure shows which endpoint it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Endpoints, ConnectionOver, ::testing::Values(Over::Embedded, Over::Tcp),
                         [](const auto& info) {
                             return info.param == Over::Tcp ? std::string("Tcp")
                                                            : std::string("Embedded");
                         });

// Compares the connection with a controller called directly. The answers must match word for word,
// including those that report an error.
TEST_P(ConnectionOver, AnswersAreTheControllersOwn) {
    struct Case {
        const char* access;
        const char* command;
        const char* options;
    } cases[] = {
        {"Get", "BlockStatus", ""},
        {"Get", "SignalSearch",
         "-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 -Ex 0 -Name di1 -Method2 0 -Invert2 0 "
         "-Ex2 0 "},
        {"Get", "SignalSearch", "-mark 0 -noelts"},  // malformed options: the controller says so
        {"Get", "NoSuchCommand", ""},
        {"Set", "Unsubscribe", "-cookie 7"},
    };
    // A separate controller with the same cell. Each case runs once here but twice through the
    // connection, so a case added to the list must answer the same when repeated.
    auto reference = sim::Controller::Sample();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.options);
        const sim::Answer expected = reference->Execute(c.access, c.command, c.options);
        const Result r = ExecuteSync(connection_.get(), c.access, c.command, c.options);
        // Even a refused command gives S_OK here, since the request and its answer were carried;
        // the refusal is in the status compared next.
        ASSERT_EQ(S_OK, r.hr) << r.text;
        EXPECT_EQ(expected.status, r.status);
        EXPECT_EQ(expected.text, r.text);

        // A new callback per case, so that WaitFor(1) cannot be satisfied by an earlier answer.
        auto cb = RecordingCallback::Make();
        ASSERT_EQ(S_OK,
                  ExecuteAsync(connection_.get(), cb.get(), 4711, c.access, c.command, c.options));
        ASSERT_TRUE(cb->WaitFor(1));
        // Calls() returns a copy of the list, so the element is copied out before that temporary
        // vanishes.
        const auto call = cb->Calls().at(0);
        EXPECT_EQ(expected.status, call.status);
        EXPECT_EQ(expected.text, call.text);
        EXPECT_EQ(VT_BSTR, call.vt);
        // The caller's number must come back unchanged, as it is how answers are matched to
        // requests.
        EXPECT_EQ(4711u, call.userDef);
    }
}

TEST_P(ConnectionOver, UnsubscribeGoesToTheControllerAndSubscribeIsRefused) {
    ZelOutParams out{};
    VariantInit(&out.data);
    // The call succeeds while the record's status fails: the controller was reached and knows no
    // such cookie. The text must equal its direct answer to the same command.
    ASSERT_EQ(S_OK, connection_->Unsubscribe(nullptr, &out, 42));
    EXPECT_TRUE(FAILED(out.status));
    ASSERT_EQ(VT_BSTR, out.data.vt);
    EXPECT_EQ(sim::Controller::Sample()->Execute("Set", "Unsubscribe", "-cookie 42").text,
              U(out.data.bstrVal));
    // The record is used again for Subscribe, so the answer's BSTR is freed first.
    VariantClear(&out.data);
    ULONG cookie = 0;
    EXPECT_EQ(E_NOTIMPL, connection_->Subscribe(nullptr, &out, nullptr, &cookie));
    // Read straight after the failing call, because the error text belongs to the object and not
    // to one request.
    EXPECT_TRUE(Has(ErrorTextOf(connection_.get()), "Event subscriptions are not offered"));
}

TEST_P(ConnectionOver, CallerMistakesAreRefusedBeforeAnythingIsSent) {
    ZelOutParams out{};
    VariantInit(&out.data);
    Bstr cmd = B("BlockStatus"), get = B("Get");
    // No access text.
    EXPECT_EQ(E_INVALIDARG,
              connection_->Execute(nullptr, &out, nullptr, nullptr, cmd.get(), nullptr));
    // No command text.
    EXPECT_EQ(E_INVALIDARG,
              connection_->Execute(nullptr, &out, get.get(), nullptr, nullptr, nullptr));
    // Without a record there is nowhere to put an answer, hence the different code. The reason is
    // then available only from the connection object.
    EXPECT_EQ(E_POINTER,
              connection_->Execute(nullptr, nullptr, get.get(), nullptr, cmd.get(), nullptr));
    EXPECT_TRUE(Has(ErrorTextOf(connection_.get()), "has no result record"));

    // An object that is no callback: refused at once, and nothing is delivered to it later.
    ComPtr<IZelConnectionFactory> notACallback;
    // Any COM object without IZelCallback would do here; the factory is simply at hand.
    CreateComObject<conn::CZelConnectionFactory>(IID_IZelConnectionFactory,
                                                 notACallback.put_void());
    EXPECT_EQ(E_NOINTERFACE,
              ExecuteAsync(connection_.get(), notACallback.get(), 1, "Get", "BlockStatus"));
    // Asynchronous without a callback: carried out, the answer goes nowhere.
    EXPECT_EQ(S_OK, ExecuteAsync(connection_.get(), nullptr, 1, "Get", "BlockStatus"));
}

TEST_P(ConnectionOver, TimeoutFromTheRequestEndsWaitingAndDelivery) {
    Delay(3000, 2);
    const auto start = Clock::now();
    const Result r = ExecuteSync(connection_.get(), "Get", "BlockStatus", "", 150);
    EXPECT_EQ(kTimedOut, r.hr);
    // The controller drops a request past its deadline; an embedded one has nothing to drop.
    EXPECT_TRUE(
        Has(r.text, GetParam() == Over::Tcp
                        ? "Request \"BlockStatus\" got no answer within 150 ms; the "
                          "controller runs no request past its deadline, so it will not "
                          "be carried out later, though it may have been before: "
                          "controller \""
                        : "Request \"BlockStatus\" got no answer within 150 ms: controller \""))
        << r.text;

    auto cb = RecordingCallback::Make();
    ASSERT_EQ(S_OK, ExecuteAsync(connection_.get(), cb.get(), 9, "Get", "BlockStatus", "", 150));
    ASSERT_TRUE(cb->WaitFor(1));
    EXPECT_LT(Clock::now() - start, 2500ms);
    const auto call = cb->Calls().at(0);
    EXPECT_EQ(kTimedOut, call.status);
    EXPECT_EQ(9u, call.userDef);
    EXPECT_TRUE(Has(call.text, "got no answer within 150 ms")) << call.text;

    const Result after = ExecuteSync(connection_.get(), "Get", "BlockStatus");
    EXPECT_EQ(S_OK, after.hr) << "a late answer to a timed-out request is not taken for this one";
    EXPECT_EQ(sim::Controller::Sample()->Execute("Get", "BlockStatus", "").text, after.text);
}

TEST_P(ConnectionOver, ReleaseCompletesOpenRequestsBeforeItReturns) {
    // One held-back answer for each of the five requests, so all are still open when the
    // connection is released.
    Delay(5000, 5);
    auto cb = RecordingCallback::Make();
    for (ULONG i = 0; i < 5; ++i)
        ASSERT_EQ(S_OK, ExecuteAsync(connection_.get(), cb.get(), i, "Get", "BlockStatus"));
    const auto start = Clock::now();
    // Drops the last reference, which has to complete the open requests itself.
    connection_.reset();
    EXPECT_LT(Clock::now() - start, 2s) << "release does not sit out the controller's delay";
    // Count is used and not WaitFor, because the results must already be there when the release
    // returns.
    ASSERT_EQ(5u, cb->Count()) << "every open request was completed inside the last Release";
    std::vector<ULONG> userDefs;
    for (const auto& call : cb->Calls()) {
        EXPECT_EQ(E_ABORT, call.status);
        EXPECT_TRUE(Has(call.text, "was cancelled: the connection was released")) << call.text;
        userDefs.push_back(call.userDef);
    }
    // The order in which cancelled requests complete is not part of the promise, so the numbers
    // are sorted before comparing.
    std::sort(userDefs.begin(), userDefs.end());
    EXPECT_EQ((std::vector<ULONG>{0, 1, 2, 3, 4}), userDefs);
    // Leaves time for a stray late delivery to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(5u, cb->Count()) << "no callback after the last Release returned";
}

// The hook releases the connection from within a delivery. That release must complete the three
// waiting reads without waiting for the delivery it runs in, or the test would hang.
TEST_P(ConnectionOver, CallbackMayReleaseTheConnection) {
    Delay(5000, 3);  // the three reads wait, the change after them is answered at once
    auto cb = RecordingCallback::Make();
    // Takes the reference out of the fixture, so the Release in the hook is the last one and the
    // teardown does not release again.
    IZelConnection* last = connection_.detach();
    for (ULONG i = 0; i < 3; ++i)
        ASSERT_EQ(S_OK, ExecuteAsync(last, cb.get(), i, "Get", "BlockStatus"));
    std::atomic<bool> released{false};
    // Acts only on number 99. The callback runs the hook before it takes its lock, so results
    // delivered during the Release can still be recorded.
    cb->onResult = [&](const RecordingCallback::Call& call) {
        if (call.userDef == 99) {
            last->Release();  // the last reference, from inside the delivery
            released = true;
        }
    };
    // A change: it runs after the three reads, whose answers the controller holds back.
    ASSERT_EQ(S_OK, ExecuteAsync(last, cb.get(), 99, "Set", "ReCfg"));
    // Four results: the change and the three reads cancelled by the release. Number 99 is counted
    // only after its hook has returned, so released is already set then.
    ASSERT_TRUE(cb->WaitFor(4));
    EXPECT_TRUE(released);
    int aborted = 0;
    for (const auto& call : cb->Calls()) aborted += call.status == E_ABORT;
    // The comparison adds 1 for each aborted call; the change itself was answered and does not
    // count.
    EXPECT_EQ(3, aborted);
}

// A blocking request made during a delivery must not depend on the thread that is busy delivering,
// or it would never get its answer.
TEST_P(ConnectionOver, SynchronousRequestFromInsideTheCallback) {
    auto cb = RecordingCallback::Make();
    // Written on the delivering thread. The call is recorded under the callback's lock only after
    // the hook ends, so the test may read it once WaitFor has succeeded.
    Result inner;
    IZelConnection* c = connection_.get();
    cb->onResult = [&](const RecordingCallback::Call&) {
        inner = ExecuteSync(c, "Get", "BlockStatus");
    };
    ASSERT_EQ(S_OK, ExecuteAsync(c, cb.get(), 1, "Set", "ReCfg"));
    ASSERT_TRUE(cb->WaitFor(1));
    EXPECT_EQ(S_OK, inner.hr) << inner.text;
    EXPECT_EQ(sim::Controller::Sample()->Execute("Get", "BlockStatus", "").text, inner.text);
}

// ---- TCP only ----

class ConnectionTcp : public ::testing::Test {
  protected:
    CleanSettings clean_;
};

// Checks that answers are matched to requests by identity and not by order, with synchronous and
// asynchronous requests mixed on one connection.
TEST_F(ConnectionTcp, ManyThreadsOnOneConnectionGetTheirOwnAnswers) {
    // An echo whose answers come back out of order: each is delayed by a few milliseconds.
    std::atomic<unsigned> n{0};
    TestServer server([&](std::string_view, std::string_view, std::string_view options) {
        // 7919 leaves 3 when divided by 4, so successive requests get delays of 0, 3, 2, 1 and
        // then 0 again. A later request thus often overtakes an earlier one.
        return sim::Answer{S_OK, std::string(options), (n++ * 7919u) % 4u};
    });
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + server.Endpoint()).c_str());
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr);
    IZelConnection* c = made.connection.get();
    constexpr int kThreads = 8, kEach = 60;
    std::atomic<int> wrong{0};
    std::vector<ComPtr<RecordingCallback>> callbacks;
    // All callbacks are made before the first thread starts, so the threads only read the vector
    // and need no lock for it.
    for (int t = 0; t < kThreads; ++t) callbacks.push_back(RecordingCallback::Make());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Unique to thread and round, such as t3-17, so an answer given to the wrong
                // caller cannot go unnoticed.
                const std::string mine = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (ExecuteSync(c, "Get", "Echo", mine).text != mine) ++wrong;
                // The round number travels as userDef and the trailing letter marks the
                // asynchronous twin: t3-17a must come back with 17, and only to the callback of
                // thread 3.
                ExecuteAsync(c, callbacks[t].get(), static_cast<ULONG>(i), "Get", "Echo",
                             mine + "a");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread sent 60 asynchronous requests to its own callback.
        ASSERT_TRUE(callbacks[t]->WaitFor(kEach));
        for (const auto& call : callbacks[t]->Calls())
            EXPECT_EQ("t" + std::to_string(t) + "-" + std::to_string(call.userDef) + "a",
                      call.text);
    }
}

TEST_F(ConnectionTcp, ControllerGoesAwayMidRequestsAndComesBack) {
    TestServer server(SampleHandler());
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + server.Endpoint()).c_str());
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr);
    IZelConnection* c = made.connection.get();
    // Holds back six answers, one for each request sent below.
    ASSERT_EQ(S_OK, ExecuteSync(c, "Set", "SimDelay", "-Delay 5000 -Count 6").hr);
    auto cb = RecordingCallback::Make();
    for (ULONG i = 0; i < 6; ++i)
        ASSERT_EQ(S_OK, ExecuteAsync(c, cb.get(), i, "Get", "BlockStatus"));
    // Lets the requests reach the controller, so that they are lost while waiting for an answer
    // and not refused at connecting.
    std::this_thread::sleep_for(100ms);
    server.Stop();
    // 3 s is less than the 5 s delay, so the results can come only from the broken connection.
    ASSERT_TRUE(cb->WaitFor(6, 3s)) << "every open request fails when the connection drops";
    for (const auto& call : cb->Calls()) {
        EXPECT_EQ(kConnectionLost, call.status);
        EXPECT_TRUE(Has(call.text, "Request \"BlockStatus\" lost its connection")) << call.text;
        EXPECT_TRUE(Has(call.text, "controller \"cell\" at " + server.Endpoint())) << call.text;
    }
    // The failure is new: the connection object tries to reach the controller again and finds
    // nothing listening.
    const Result down = ExecuteSync(c, "Get", "BlockStatus");
    EXPECT_EQ(kCannotConnect, down.hr) << down.text;

    // Uses the same port, so the endpoint in the settings is still right and the same connection
    // object can recover.
    server.Restart();
    const Result back = ExecuteSync(c, "Get", "BlockStatus");
    EXPECT_EQ(S_OK, back.hr) << back.text;
    std::this_thread::sleep_for(100ms);
    // The total stays at six: neither the reconnect nor a late answer may complete a request
    // twice.
    EXPECT_EQ(6u, cb->Count()) << "each request was answered once";
}

// A controller that greets and then answers each request with its options, one request at a time
// per socket, counting the sockets it was given.
struct EchoController {
    // Both atomics stand before raw, whose thread may use them as soon as it is constructed and
    // until it is joined.
    std::atomic<int> sessions{0};
    std::atomic<bool> done{false};
    RawController raw{[this](net::Socket& s) {
        // Counted at the start of the script, before any greeting, so every socket that was
        // accepted counts.
        ++sessions;
        std::string body, pending, why;
        if (!ReadFrame(s, &body, 3000, &pending)) return;
        const std::string welcome = wire::EncodeWelcome(wire::kVersion, "echo");
        s.SendAll(welcome.data(), welcome.size(), &why);
        while (!done) {
            // The short timeout lets the loop look at done. A frame cut off by it stays in pending
            // and is completed in the next round.
            if (!ReadFrame(s, &body, 50, &pending)) {
                // ReadFrame returns false for a timeout and for a close alike. With nothing
                // buffered, a socket that reports anything but a timeout at once has been closed
                // or has failed.
                if (s.WaitReadable(0, &why) != 0 && pending.empty()) return;  // closed
                continue;
            }
            wire::Frame request;
            if (!wire::DecodeBody(body, &request, &why)) return;
            std::this_thread::sleep_for(2ms);  // so that requests overlap
            const std::string answer = wire::EncodeAnswer(request.id, S_OK, request.options);
            if (!s.SendAll(answer.data(), answer.size(), &why)) return;
        }
    }};
    // Runs before the members are destroyed, so the scripts leave their loops before raw waits for
    // them.
    ~EchoController() { done = true; }
};

// The link belongs to the endpoint, not to the connection object or the controller's name.
// Sequential requests must stay on one socket, while parallel ones may open a second but not a
// third.
TEST_F(ConnectionTcp, ConnectionsToOneControllerShareALinkThatGrowsUnderLoad) {
    EchoController echo;
    const std::string config = TempPath("sockets.ini");
    std::ofstream(config) << "[connection]\nsockets-per-link = 2\n";
    SetEnv("ZELIO_CONFIG", config.c_str());
    // Two names for the same endpoint, to show that the name does not split the link.
    SetEnv("ZELIO_CONTROLLERS",
           ("cell=" + echo.raw.Endpoint() + ";alias=" + echo.raw.Endpoint()).c_str());
    std::vector<ComPtr<IZelConnection>> connections;
    for (const char* url : {"/cell/IOSYSTEM", "/cell/IOSYSTEM", "/alias/IOSYSTEM"}) {
        Created made = CreateConnection(url);
        ASSERT_EQ(S_OK, made.hr) << made.text;
        // Keeps the connections alive, so the link is shared by living ones and not just reused
        // after a release.
        connections.push_back(made.connection);
        const Result r = ExecuteSync(made.connection.get(), "Get", "Echo", url);
        EXPECT_EQ(url, r.text);
    }
    EXPECT_EQ(1, echo.sessions) << "one socket while one request at a time is carried";

    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string mine = std::to_string(t) + "/" + std::to_string(i);
                // Eight threads over three connections: threads 0, 3 and 6 use the first, 1, 4 and
                // 7 the second, 2 and 5 the third.
                if (ExecuteSync(connections[t % 3].get(), "Get", "Echo", mine).text != mine)
                    ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong);
    // Exactly two: the load must open the second socket, and the setting must prevent a third.
    EXPECT_EQ(2, echo.sessions) << "busy sockets get company, up to sockets-per-link";
    std::remove(config.c_str());
}

// A socket with nothing on it is closed by the connector before the controller's idle timeout
// could close it under a request on its way; a request in flight keeps it open however long it
// runs, and the next request after the close opens another.
TEST_F(ConnectionTcp, IdleSocketsAreClosedByTheConnectorFirst) {
    simserver::Limits limits;
    limits.idleTimeout = 30s;  // the controller would keep it long
    simserver::Server server(
        [](std::string_view, std::string_view command, std::string_view options) {
            // Runs for 300 ms, six times the idle limit set below, so a close that ignored the
            // open request would cut it off.
            if (command == "Slow") std::this_thread::sleep_for(300ms);
            return sim::Answer{S_OK, std::string(options), 0};
        },
        limits);
    std::string why;
    ASSERT_TRUE(server.Start("127.0.0.1", 0, &why)) << why;
    SettingsFile settings{"idle.ini"};
    // The connector closes after 50 ms and the controller only after 30 s. The wide gap makes it
    // clear which side closed.
    settings.Write("[controllers]\ncell = tcp://127.0.0.1:" + std::to_string(server.Port()) +
                   "\n[connection]\nidle-close-ms = 50\n");
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr) << made.text;
    // Right after an answer (the socket's idle time has begun), a request that outlasts it.
    EXPECT_EQ("first", ExecuteSync(made.connection.get(), "Get", "Echo", "first").text);
    // Sent while the idle time of the previous answer is already running; the new request has to
    // stop that clock.
    const Result slow = ExecuteSync(made.connection.get(), "Get", "Slow", "slow");
    EXPECT_EQ(S_OK, slow.hr) << slow.text;
    EXPECT_EQ("slow", slow.text);

    // The wait ends after 10 s at the latest, still far from the controller's 30 s, so a count of
    // 0 in time can only be the connector's doing.
    const auto until = Clock::now() + 10s;
    while (server.Connections() != 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0u, server.Connections()) << "closed by the connector, long before the controller";
    // The closed socket must not surface as an error: the request opens another without the caller
    // noticing.
    const Result again = ExecuteSync(made.connection.get(), "Get", "Echo", "again");
    EXPECT_EQ(S_OK, again.hr) << again.text;
    EXPECT_EQ("again", again.text);
}

// A synchronous request alone on its socket is read by its caller. What joins the socket
// meanwhile is answered as it comes, not after the caller's own answer, and the socket goes back
// to the pool afterwards.
TEST_F(ConnectionTcp, RequestsJoiningAWaitingCallersSocketAreAnsweredAsTheyCome) {
    TestServer server([](std::string_view, std::string_view command, std::string_view options) {
        // Sleeps in the handler, so this request alone is slow while the server can go on with
        // others.
        if (command == "Slow") std::this_thread::sleep_for(1500ms);
        return sim::Answer{S_OK, std::string(options), 0};
    });
    SettingsFile settings{"joined.ini"};
    // One socket per link forces the later requests onto the socket that the slow caller is
    // reading.
    settings.Write("[controllers]\ncell = " + server.Endpoint() +
                   "\n[connection]\nsockets-per-link = 1\n");
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr) << made.text;
    IZelConnection* c = made.connection.get();
    // Gets connecting and greeting out of the way, so the slow request is the only thing on the
    // socket.
    ASSERT_EQ("ready", ExecuteSync(c, "Get", "Echo", "ready").text);  // the socket is greeted

    // Set only after the slow call has returned, so it shows on the test's thread whether that
    // answer has come.
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        EXPECT_EQ("slow", ExecuteSync(c, "Get", "Slow", "slow").text);
        slowDone = true;
    });
    std::this_thread::sleep_for(200ms);  // the slow caller waits on the socket by now
    // Sent about 200 ms into the 1500 ms wait, so an answer now must have been read while the slow
    // caller was still waiting.
    EXPECT_EQ("joined", ExecuteSync(c, "Get", "Echo", "joined").text);
    auto cb = RecordingCallback::Make();
    ASSERT_EQ(S_OK, ExecuteAsync(c, cb.get(), 1, "Get", "Echo", "async"));
    ASSERT_TRUE(cb->WaitFor(1));
    // Both kinds of joined request are done by now. If they had been held back until the slow
    // answer, the flag would be set.
    EXPECT_FALSE(slowDone) << "the joined requests did not wait for the slow answer";
    // The slow caller has to leave the socket before the next part, which checks who reads it
    // afterwards.
    slow.join();

    // The pool reads the socket again, and a caller alone on it again reads for itself.
    ASSERT_EQ(S_OK, ExecuteAsync(c, cb.get(), 2, "Get", "Echo", "after"));
    // The same callback already holds one result, so the total to wait for is 2 and the new one is
    // at index 1.
    ASSERT_TRUE(cb->WaitFor(2));
    EXPECT_EQ("after", cb->Calls().at(1).text);
    EXPECT_EQ("alone", ExecuteSync(c, "Get", "Echo", "alone").text);
}

// A controller that greets, answers the first request with "first", and then takes nothing more
// off the wire until it goes.
class AnswersOnceThenStalls {
  public:
    // The loop at the end of the script keeps the socket open without reading, so sent data fills
    // the buffers and then stops moving. A closed socket would be noticed at once and would test
    // something else.
    AnswersOnceThenStalls()
        : controller_([this](net::Socket& s) {
              std::string body, pending, why;
              if (!ReadFrame(s, &body, 5000, &pending)) return;
              const std::string welcome = wire::EncodeWelcome(wire::kVersion, "stuck");
              s.SendAll(welcome.data(), welcome.size(), &why);
              wire::Frame request;
              // The request is decoded only for its id, which the answer has to repeat.
              if (!ReadFrame(s, &body, 5000, &pending) || !wire::DecodeBody(body, &request, &why))
                  return;
              const std::string answer = wire::EncodeAnswer(request.id, S_OK, "first");
              s.SendAll(answer.data(), answer.size(), &why);
              while (!done_) std::this_thread::sleep_for(10ms);
          }) {}
    ~AnswersOnceThenStalls() { done_ = true; }  // before the controller waits for its session
    std::string Endpoint() const { return controller_.Endpoint(); }

  private:
    // Has to precede controller_: the script reads it from the moment the controller is
    // constructed until it is joined.
    std::atomic<bool> done_{false};
    RawController controller_;
};

// A socket given up under its waiting caller (the controller took nothing for the send
// timeout) ends the caller's wait at once, not at its request's deadline.
TEST_F(ConnectionTcp, SocketGivenUpUnderItsWaitingCallerEndsTheWait) {
    AnswersOnceThenStalls stuck;
    SettingsFile settings{"given-up.ini"};
    // The connect timeout also limits how long a send may make no progress, as the expected text
    // shows. The two values are far apart, so the elapsed time tells which one ended the wait.
    settings.Write("[controllers]\ncell = " + stuck.Endpoint() +
                   "\n[connection]\nconnect-timeout-ms = 300\ntimeout-ms = 20000\n");
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr) << made.text;
    // Proves that the socket is greeted and working, so the failure below belongs to sending and
    // not to connecting.
    ASSERT_EQ("first", ExecuteSync(made.connection.get(), "Get", "Echo", "x").text);

    // Far more than the socket buffers take: the rest waits for a controller that never reads.
    const std::string big(12 * 1024 * 1024, 'x');
    const auto start = Clock::now();
    const Result r = ExecuteSync(made.connection.get(), "Get", "Echo", big);
    // Reported as a lost connection and not as a timeout, because the socket was given up before
    // the request's deadline.
    EXPECT_EQ(kConnectionLost, r.hr) << r.text;
    EXPECT_TRUE(Has(r.text, "the controller took no data for 300 ms")) << r.text;
    EXPECT_LT(Clock::now() - start, 10s) << "the caller did not sit out its 20 s timeout";
}

// Checks three things at once against a peer that stops reading: asynchronous sends return
// promptly, synchronous calls keep their own timeout, and a connection to another controller is
// not slowed down.
TEST_F(ConnectionTcp, PeerThatStopsReadingCostsOnlyItsOwnRequests) {
    // Greets, then takes nothing more off the wire: frames pile up in the socket buffers.
    std::atomic<bool> done{false};
    RawController stuck([&](net::Socket& s) {
        std::string body, why;
        if (!ReadFrame(s, &body)) return;
        const std::string welcome = wire::EncodeWelcome(wire::kVersion, "stuck");
        s.SendAll(welcome.data(), welcome.size(), &why);
        while (!done) std::this_thread::sleep_for(10ms);
    });
    // A guard and not a plain assignment at the end, because a failing ASSERT returns early. It is
    // declared after stuck and so destroyed before it; otherwise the script would loop on and the
    // controller's destructor would never finish.
    struct Release {
        std::atomic<bool>& done;
        ~Release() { done = true; }  // before the controller waits for its sessions
    } release{done};
    TestServer healthy(SampleHandler());
    SetEnv("ZELIO_CONTROLLERS",
           ("stuck=" + stuck.Endpoint() + ";cell=" + healthy.Endpoint()).c_str());
    Created toStuck = CreateConnection("/stuck/IOSYSTEM"),
            toHealthy = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, toStuck.hr);
    ASSERT_EQ(S_OK, toHealthy.hr);

    constexpr ULONG kTimeoutMs = 300;
    const auto slack = 700ms;
    const std::string big(256 * 1024, 'x');  // a few of these fill any socket buffer
    auto cb = RecordingCallback::Make();
    constexpr ULONG kAsync = 40;
    const auto start = Clock::now();
    // 40 requests of 256 KiB are 10 MiB in all, with nobody reading.
    for (ULONG i = 0; i < kAsync; ++i)
        ASSERT_EQ(S_OK, ExecuteAsync(toStuck.connection.get(), cb.get(), i, "Get", "Echo", big,
                                     kTimeoutMs));
    // Generous for sanitizers, which spend a while on the texts; a send that waited for the
    // peer would never return at all.
    EXPECT_LT(Clock::now() - start, 5s) << "sending never waits for the peer";

    std::atomic<int> late{0}, notTimedOut{0};
    std::vector<std::thread> callers;
    // Four callers with three requests each, in sequence, so the stuck link stays under load for
    // about 900 ms while the healthy one is measured.
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                const auto t0 = Clock::now();
                const Result r =
                    ExecuteSync(toStuck.connection.get(), "Get", "Echo", big, kTimeoutMs);
                // A request counts as late after 1000 ms: its timeout of 300 plus the slack of
                // 700.
                if (Clock::now() - t0 > std::chrono::milliseconds(kTimeoutMs) + slack) ++late;
                // The sole correct outcome is the timeout; a lost connection or a refusal counts
                // as wrong.
                if (r.hr != kTimedOut) ++notTimedOut;
            }
        });
    // Meanwhile another controller's connection works as if nothing happened.
    const std::string blockStatus =
        sim::Controller::Sample()->Execute("Get", "BlockStatus", "").text;
    // Asked while the stuck callers are still blocked. The limit of 500 ms is well below the
    // request's own 2000 ms, so a slowdown shows before it becomes a failure.
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        const Result r = ExecuteSync(toHealthy.connection.get(), "Get", "BlockStatus", "", 2000);
        EXPECT_EQ(S_OK, r.hr) << r.text;
        EXPECT_EQ(blockStatus, r.text);
        EXPECT_LT(Clock::now() - t0, 500ms);
    }
    // The counters are final only after the join.
    for (auto& t : callers) t.join();
    EXPECT_EQ(0, late) << "every synchronous request ends within its timeout";
    EXPECT_EQ(0, notTimedOut);

    // The callers took several timeouts, so the asynchronous deadlines have passed already and
    // little waiting remains.
    ASSERT_TRUE(cb->WaitFor(kAsync, std::chrono::milliseconds(kTimeoutMs) + slack));
    for (const auto& call : cb->Calls()) {
        EXPECT_EQ(kTimedOut, call.status) << call.text;
        EXPECT_TRUE(Has(call.text, "controller \"stuck\" at " + stuck.Endpoint())) << call.text;
    }
    std::this_thread::sleep_for(100ms);
    // No request may be reported twice, for instance once by its deadline and again by the link.
    EXPECT_EQ(kAsync, cb->Count()) << "each request had one result";
}

// The bound on what waits to be sent counts what waits, not what went out: a frame that went
// out alone (handed to the socket as it is) no longer counts, while frames piled up behind a
// stuck send still do.
TEST_F(ConnectionTcp, TheBoundOnWaitingFramesCountsOnlyTheWaitingOnes) {
    AnswersOnceThenStalls stuck;
    SettingsFile settings{"bound.ini"};
    // With a single socket all frames share one queue, so the order of sending decides what waits
    // behind what.
    settings.Write("[controllers]\nstuck = " + stuck.Endpoint() +
                   "\n[connection]\nsockets-per-link = 1\n");
    Created made = CreateConnection("/stuck/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr) << made.text;
    IZelConnection* c = made.connection.get();
    // Uses up the one answer the controller gives, after which it reads nothing more.
    ASSERT_EQ("first", ExecuteSync(c, "Get", "Echo", "x").text);

    constexpr ULONG kTimeoutMs = 300;
    const std::string big(5 * 1024 * 1024, 'x');  // more than the bound, and than any buffer
    auto cb = RecordingCallback::Make();
    // The big one goes out alone and sticks; the small ones wait behind it; the last big one
    // would pass the bound.
    ASSERT_EQ(S_OK, ExecuteAsync(c, cb.get(), 1, "Get", "Echo", big, kTimeoutMs));
    // These three are small enough to wait under the bound, provided the big frame already being
    // sent is not counted.
    for (ULONG id = 2; id <= 4; ++id)
        ASSERT_EQ(S_OK, ExecuteAsync(c, cb.get(), id, "Get", "Echo", "small", kTimeoutMs));
    // Accepted like the others although it cannot be queued; the reason appears later, in the text
    // of its timeout.
    ASSERT_EQ(S_OK, ExecuteAsync(c, cb.get(), 5, "Get", "Echo", big, kTimeoutMs));
    ASSERT_TRUE(cb->WaitFor(5, std::chrono::milliseconds(kTimeoutMs) + 2s));
    for (const auto& call : cb->Calls()) {
        SCOPED_TRACE(call.userDef);
        EXPECT_EQ(kTimedOut, call.status) << call.text;
        // Compared as two booleans, so it works both ways: number 5 must name the bound, and
        // numbers 1 to 4 must not, which would happen if the frame already going out still
        // counted.
        EXPECT_EQ(call.userDef == 5, Has(call.text, "the controller takes no more requests"))
            << call.text;
    }
}

}  // namespace
}  // namespace zel::conntest
