// The client layer's Read, Write and Watch over the real modules, against the embedded
// controller and against zelio-sim over TCP on the same cell (tests/writewatch/cells/write.json,
// named "ca" by the test's environment; zelio-sim is "ct").
#include "client/ZelClient.h"
#include "tests/e2e/CellSim.h"
#include "tests/support/FakeController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace zc = zel::client;
using Kind = zc::WatchBatch::Kind;

// Runs the same test bodies against two controllers: the name given as the test parameter becomes
// the first part of the URL that SetUp opens, as in "/ca/IOSYSTEM". A test then reads and writes
// through that one IOSystem, and what a watch delivers goes into a Batches, where the test's
// thread waits for it. The controllers outlive the single test, so signal values carry over from
// one test to the next and a test should not rely on a starting value.
constexpr const char* kEmbedded = "ca";
constexpr const char* kTcp = "ct";

// zelio-sim on the embedded controller's cell for the whole program, named beside it.
zel::e2e::CellSim& Tcp() {
    // Built on the first call, which SetUp makes only for the TCP parameter, so a run of the
    // embedded tests alone does not create it.
    static zel::e2e::CellSim sim(kEmbedded, kTcp);
    return sim;
}

// What a watch delivered, for a test to wait on.
class Batches {
  public:
    // The function holds a pointer to this object, so a Batches must outlive the watch that calls
    // it. The tests declare the Batches first, which makes it the last of the two to be destroyed.
    std::function<void(const zc::WatchBatch&)> Sink() {
        return [this](const zc::WatchBatch& b) {
            std::lock_guard guard(m_);
            kinds_.push_back(b.kind);
            if (b.kind == Kind::Interrupted) lastError_ = b.error;
            // Full and Resumed bring the whole filtered set, so they replace the list of names. A
            // Change brings only some signals and must leave that list alone.
            if (b.kind == Kind::Full || b.kind == Kind::Resumed) {
                lastFull_.clear();
                for (const zc::SignalEx& s : b.signals) lastFull_.push_back(s.name);
            }
            // Digital and analog values are both kept as doubles, so a go written as 77u is found
            // again as 77.0.
            for (const zc::SignalEx& s : b.signals) latest_[s.name] = s.logical.number();
            changed_.notify_all();
        };
    }
    // Waits (bounded) until done holds; done runs under the lock.
    bool WaitFor(const std::function<bool(const Batches&)>& done,
                 std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock guard(m_);
        // The condition is tested before the first wait, so a batch that came earlier counts, and
        // a limit of 0 ms is a single look. Since done runs with m_ held, it may use only Size,
        // Count and Latest. The accessors that lock m_ are non-const, so the const reference keeps
        // them out of reach.
        return changed_.wait_for(guard, within, [&] { return done(*this); });
    }
    // This and the next two accessors lock and return copies, for use outside WaitFor.
    std::vector<Kind> kinds() {
        std::lock_guard guard(m_);
        return kinds_;
    }
    std::vector<std::string> lastFull() {
        std::lock_guard guard(m_);
        return lastFull_;
    }
    zc::ErrorInfo lastError() {
        std::lock_guard guard(m_);
        return lastError_;
    }
    // Size, Count and Latest take no lock themselves; they rely on WaitFor holding it.
    std::size_t Size() const { return kinds_.size(); }
    std::size_t Count(Kind k) const {
        std::size_t n = 0;
        for (Kind x : kinds_) n += x == k;
        return n;
    }
    // Empty until the signal has been delivered once. An empty optional never equals a number, so
    // a condition such as Latest("go") == 78.0 simply keeps waiting.
    std::optional<double> Latest(const std::string& name) const {
        const auto it = latest_.find(name);
        return it == latest_.end() ? std::nullopt : std::optional<double>(it->second);
    }

  private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<Kind> kinds_;
    std::vector<std::string> lastFull_;
    zc::ErrorInfo lastError_;
    std::map<std::string, double> latest_;
};

// Selects by type only, so inputs such as di_held stay outside the watch.
zc::SignalFilter Outputs() {
    zc::SignalFilter f;
    f.types = ZelIOSignalType_DO | ZelIOSignalType_GO | ZelIOSignalType_AO;
    return f;
}

// The outputs in the order a full batch must list them, as the vectors are compared element by
// element. do_manual refuses remote writes but is still watched.
const std::vector<std::string> kOutputs = {"do", "do_manual", "go", "ao"};

class ClientAccess : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // The simulator is shared, so it is started only when it is not already running.
        if (std::string(GetParam()) == kTcp && !Tcp().Running()) {
            std::string why;
            ASSERT_TRUE(Tcp().Start(&why)) << why;
        }
        zc::Result<zc::IOSystem> io =
            zc::IOSystem::Open(std::string("/") + GetParam() + "/IOSYSTEM");
        ASSERT_TRUE(io.ok()) << io.error().Describe();
        io_.emplace(std::move(io).value());
    }

    // Nothing more comes: a change after the watch ended is not delivered.
    void ExpectQuietAfter(Batches& batches, std::size_t delivered) {
        static std::uint32_t value = 5000;  // never a value go had before
        // The counter is static and raised before use: the first call writes 5001, the next 5002,
        // across tests and both controllers. An old value of go can therefore not be mistaken for
        // this one.
        const double written = ++value;
        ASSERT_TRUE(io_->Write("go", value).ok());
        // Passing means waiting out the full 300 ms.
        EXPECT_FALSE(batches.WaitFor([&](const Batches& b) { return b.Latest("go") == written; },
                                     std::chrono::milliseconds(300)));
        // The count also catches a batch that does not carry the new value, such as an
        // interruption.
        EXPECT_EQ(delivered, batches.kinds().size());
    }

    // Declared before io_, so the runtime is there before the connection opens and goes only after
    // io_ is released.
    zc::Runtime runtime_;
    // Optional because it can be opened only in SetUp, once the simulator is known to run.
    std::optional<zc::IOSystem> io_;
};

TEST_P(ClientAccess, WrittenValuesOfEveryKindReadBack) {
    struct Case {
        const char* name;
        // A function and not a value, so that the type of each literal picks the Write overload:
        // bool, unsigned 32-bit or double.
        std::function<zc::Result<void>(zc::IOSystem&)> write;
        bool digital;
        double logical, physical;
        ZelIOSignalLogicalState state;
    };
    // 4294967295 is the largest unsigned 32-bit value and would show a signed or narrowed
    // conversion on the way. It and -12.125 are exact as doubles, so the checks below can compare
    // for equality.
    const Case cases[] = {
        {"do", [](zc::IOSystem& io) { return io.Write("do", true); }, true, 1, 1,
         IOSignalLogicalState_Unblocked},
        {"go", [](zc::IOSystem& io) { return io.Write("go", std::uint32_t{4294967295u}); }, true,
         4294967295.0, 4294967295.0, IOSignalLogicalState_Unblocked},
        {"go", [](zc::IOSystem& io) { return io.Write("go", 7); }, true, 7, 7,
         IOSignalLogicalState_Unblocked},  // an int literal goes as a double
        {"ao", [](zc::IOSystem& io) { return io.Write("ao", -12.125); }, false, -12.125, -12.125,
         IOSignalLogicalState_Unblocked},
        // A blocked input: the logical side only.
        {"di_held", [](zc::IOSystem& io) { return io.Write("di_held", true); }, true, 1, 0,
         IOSignalLogicalState_Blocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zc::Result<void> written = c.write(*io_);
        ASSERT_TRUE(written.ok()) << written.error().Describe();
        const zc::SignalEx s = io_->Read(c.name).value();
        EXPECT_EQ(c.name, s.name);
        EXPECT_EQ("U1", s.unit);
        EXPECT_EQ(c.state, s.state);
        EXPECT_EQ(c.digital, s.logical.digital);
        EXPECT_EQ(c.logical, s.logical.number());
        EXPECT_EQ(c.physical, s.physical.number());
        EXPECT_NE(0u, s.logical.time);
    }
}

TEST_P(ClientAccess, RefusalsCarryTheCodeAndTheControllersReason) {
    struct Case {
        const char* label;
        // Brings Write and Read, whose results have different types, down to one code and one
        // text.
        std::function<HRESULT(zc::IOSystem&, std::string*)> call;
        HRESULT hr;
        const char* says;
    };
    auto write = [](const char* name, double value) {
        // Captures by copy, because the returned function runs after this call's parameters are
        // gone.
        return [=](zc::IOSystem& io, std::string* text) {
            zc::Result<void> r = io.Write(name, value);
            // The text is set only on failure. A call that wrongly succeeds leaves it empty, and
            // the search for the expected words fails too.
            if (!r) *text = r.error().text;
            return r.hr();
        };
    };
    auto read = [](const char* name) {
        return [=](zc::IOSystem& io, std::string* text) {
            zc::Result<zc::SignalEx> r = io.Read(name);
            if (!r) *text = r.error().text;
            return r.hr();
        };
    };
    const Case cases[] = {
        {"unknown", write("nosuch", 1), ZEL_E_SIGNAL_UNKNOWN, "SignalWrite: no signal \"nosuch\""},
        {"input not blocked", write("gi", 3), ZEL_E_SIGNAL_NOT_BLOCKED,
         "is an input and not blocked"},
        {"no remote access", write("do_manual", 1), ZEL_E_SIGNAL_ACCESS, "refuses remote writes"},
        {"out of range", write("do", 2), ZEL_E_SIGNAL_RANGE, "cannot hold 2"},
        {"read unknown", read("nosuch"), ZEL_E_SIGNAL_UNKNOWN, "SignalRead: no signal \"nosuch\""},
        {"read empty name", read(""), E_INVALIDARG, "Invalid signal name"},
        {"write control character", write("do\t1", 1), E_INVALIDARG, "Invalid signal name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text;
        EXPECT_EQ(c.hr, c.call(*io_, &text));
        EXPECT_NE(std::string::npos, text.find(c.says)) << text;
    }
    try {
        // value() on a failed result throws, and the exception must carry the same code, with its
        // name in what().
        io_->Read("nosuch").value();
        ADD_FAILURE() << "no exception";
    } catch (const zc::Error& e) {
        EXPECT_EQ(ZEL_E_SIGNAL_UNKNOWN, e.hr());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("ZEL_E_SIGNAL_UNKNOWN"));
    }
}

TEST_P(ClientAccess, WatchGivesTheFullSetThenChangesUntilStopped) {
    Batches batches;
    zc::Watch watch = io_->Watch(Outputs(), {}, batches.Sink()).value();
    // The writes wait for the full set; otherwise a new value could already be part of it and
    // never come as a change.
    ASSERT_TRUE(batches.WaitFor([](const Batches& b) { return b.Count(Kind::Full) == 1; }));
    EXPECT_EQ(kOutputs, batches.lastFull());
    // Changes inside the filter and one outside it (a blocked input's logical side).
    const bool held = io_->Read("di_held").value().logical.digitalValue != 0;
    ASSERT_TRUE(io_->Write("go", 77u).ok());
    // Writes the opposite of what was read, so this is a real change whatever an earlier test left
    // behind.
    ASSERT_TRUE(io_->Write("di_held", !held).ok());
    ASSERT_TRUE(io_->Write("ao", 2.5).ok());
    // ao is written last, so its arrival is the mark after which go must be there and di_held, had
    // it passed the filter, would show as well.
    ASSERT_TRUE(batches.WaitFor([](const Batches& b) { return b.Latest("ao") == 2.5; }));
    EXPECT_EQ(77.0, batches.Latest("go"));
    EXPECT_FALSE(batches.WaitFor([](const Batches& b) { return b.Latest("di_held").has_value(); },
                                 std::chrono::milliseconds(0)));
    for (Kind k : batches.kinds()) EXPECT_TRUE(k == Kind::Full || k == Kind::Change);
    EXPECT_EQ(Kind::Full, batches.kinds().front());

    // A moved handle keeps the watch; the moved-from one stops nothing.
    zc::Watch moved = std::move(watch);
    EXPECT_FALSE(watch.running());
    ASSERT_TRUE(io_->Write("go", 78u).ok());
    ASSERT_TRUE(batches.WaitFor([](const Batches& b) { return b.Latest("go") == 78.0; }));

    ASSERT_TRUE(moved.Stop().ok());
    EXPECT_FALSE(moved.running());
    EXPECT_TRUE(moved.Stop().ok());  // a second Stop does nothing
    // The count is taken after Stop, so batches delivered up to then are not held against the
    // watch.
    ExpectQuietAfter(batches, batches.kinds().size());
}

TEST_P(ClientAccess, AWatchDestroyedFromItsOwnFunctionEnds) {
    Batches batches;
    // Kept in the test's frame and captured by reference, so it does not go away with the watch.
    std::function<void(const zc::WatchBatch&)> record = batches.Sink();
    std::mutex handleLock;  // the first batch may come before the handle is stored
    std::optional<zc::Watch> watch;
    {
        // Held until the handle is stored. Without it an early batch would reset a still empty
        // optional, and the watch stored afterwards would go on running.
        std::lock_guard guard(handleLock);
        watch.emplace(
            io_->Watch(Outputs(), {},
                       [&](const zc::WatchBatch& b) {
                           std::lock_guard hold(handleLock);
                           // The reset comes before the recording, so once the test sees one batch
                           // the handle is already gone.
                           watch.reset();  // the handle: the last reference to this function
                           record(b);
                       })
                .value());
    }
    ASSERT_TRUE(batches.WaitFor([](const Batches& b) { return b.Size() == 1; }));
    {
        std::lock_guard guard(handleLock);
        EXPECT_FALSE(watch.has_value());
    }
    ExpectQuietAfter(batches, 1);
}

TEST_P(ClientAccess, ARefusedWatchNeverCallsTheFunction) {
    zc::SignalFilter bad;
    bad.name = "a\tb";
    bool called = false;
    zc::Result<zc::Watch> watch =
        io_->Watch(bad, {}, [&](const zc::WatchBatch&) { called = true; });
    // A bad filter comes back as the result of the Watch call itself, not as an Interrupted batch.
    ASSERT_FALSE(watch.ok());
    EXPECT_EQ(E_INVALIDARG, watch.hr());
    EXPECT_NE(std::string::npos, watch.error().text.find("Invalid")) << watch.error().text;
    EXPECT_FALSE(called);
}

// A fixture of its own, so that tests which stop the simulator or name another endpoint are
// instantiated for TCP only.
class ClientTcpWatch : public ClientAccess {};

TEST_P(ClientTcpWatch, ALostControllerInterruptsAndItsReturnResumesTheWatch) {
    Batches batches;
    zc::Watch watch = io_->Watch(Outputs(), {}, batches.Sink()).value();
    ASSERT_TRUE(batches.WaitFor([](const Batches& b) { return b.Count(Kind::Full) == 1; }));

    Tcp().Stop();
    // At least one, so repeated interruptions during the outage do not fail the test.
    ASSERT_TRUE(batches.WaitFor([](const Batches& b) { return b.Count(Kind::Interrupted) >= 1; }));
    const zc::ErrorInfo lost = batches.lastError();
    EXPECT_EQ(static_cast<HRESULT>(0x800704D4), lost.hr);  // ERROR_CONNECTION_ABORTED
    EXPECT_NE(std::string::npos, lost.text.find("Watch lost its connection")) << lost.text;

    std::string why;
    ASSERT_TRUE(Tcp().Start(&why)) << why;
    // The test does nothing to the watch here: the handle from before the loss resumes by itself,
    // and the write below goes through the same io_.
    ASSERT_TRUE(batches.WaitFor([](const Batches& b) { return b.Count(Kind::Resumed) == 1; }));
    EXPECT_EQ(kOutputs, batches.lastFull());
    ASSERT_TRUE(io_->Write("go", 12u).ok());
    EXPECT_TRUE(batches.WaitFor([](const Batches& b) { return b.Latest("go") == 12.0; }));
    const std::vector<Kind> kinds = batches.kinds();
    // The return is reported as Resumed and not as a second Full, so the count of Full stays at
    // one.
    EXPECT_EQ(1, std::count(kinds.begin(), kinds.end(), Kind::Full));
    EXPECT_EQ(Kind::Change, kinds.back());
}

TEST_P(ClientTcpWatch, AStartTheControllerLeavesUnansweredFailsWithinTheCallsTimeout) {
    using zeltest::FakeController;
    // Answers every command except WatchStart, for which it returns nothing. Opening the IOSystem
    // therefore works and only the start of the watch is left hanging.
    FakeController held(zel::wire::EncodeWelcome2(4, "held", 0, 1, ""),
                        [](const zel::wire::Frame& f) {
                            return f.command == "WatchStart" ? "" : FakeController::Ran(f);
                        });
    // Gives the fake controller's endpoint a name, which the URL below then uses. The endpoint is
    // known only once the fake exists.
    Tcp().Name("held=" + held.Endpoint());
    zc::Result<zc::IOSystem> io = zc::IOSystem::Open("/held/IOSYSTEM");
    ASSERT_TRUE(io.ok()) << io.error().Describe();
    bool called = false;
    const auto began = std::chrono::steady_clock::now();
    const zc::Result<zc::Watch> watch = io->Watch(
        Outputs(), {}, [&](const zc::WatchBatch&) { called = true; },
        zc::CallOptions{std::chrono::milliseconds(200)});
    // Well above the 200 ms asked for, to allow for a slow machine, yet far below the connection's
    // own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500))
        << "not the connection's 10 s";
    ASSERT_FALSE(watch.ok());
    // The HRESULT form of the Win32 error ERROR_TIMEOUT: 0x5B4 is 1460.
    EXPECT_EQ(static_cast<HRESULT>(0x800705B4), watch.hr());
    EXPECT_NE(std::string::npos, watch.error().text.find("got no answer within 200 ms"))
        << watch.error().text;
    EXPECT_FALSE(called);
    Tcp().Name("");
}

INSTANTIATE_TEST_SUITE_P(Embedded, ClientAccess, ::testing::Values(kEmbedded));
INSTANTIATE_TEST_SUITE_P(Tcp, ClientAccess, ::testing::Values(kTcp));
INSTANTIATE_TEST_SUITE_P(Tcp, ClientTcpWatch, ::testing::Values(kTcp));

}  // namespace
