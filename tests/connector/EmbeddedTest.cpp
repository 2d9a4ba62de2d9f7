// The embedded controller as the settings shape it: the grants a name gives its connections,
// refused exactly as zelio-sim refuses a user, and nothing of a refused request done.
#include "ConnTestSupport.h"

#include "platform/ZelHost.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace zel::conntest {
namespace {

const std::string kAllExtended =
    "-mark 0 -noelts -1 -cc 0\t-Method 0 -Invert 0 -Ex 1  -Method2 0 -Invert2 0 -Ex2 1 ";

// A settings file of this test's own, named by ZELIO_CONFIG for its scope.
class EmbeddedSettings : public ::testing::Test {
  protected:
    void Write(const std::string& text) { file_.Write(text); }

    ComPtr<IZelConnection> Connect(const std::string& name) {
        Created made = CreateConnection("/" + name + "/IOSYSTEM");
        EXPECT_EQ(S_OK, made.hr) << made.text;
        return made.connection;
    }
    // Everything a change could touch: every signal's extended record and the block status.
    static std::string Cell(IZelConnection* c) {
        return ExecuteSync(c, "Get", "SignalSearch", kAllExtended).text +
               ExecuteSync(c, "Get", "BlockStatus").text;
    }

    CleanSettings clean_;
    zel::conntest::SettingsFile file_{"embedded.ini"};
};

TEST_F(EmbeddedSettings, EveryCommandNeedsItsGrantAndARefusedOneChangesNothing) {
    // Both names are the sample cell, so they share one controller: what "full" sees is what a
    // refused request on the other would have changed.
    Write("[controllers]\nfull = sim\nro = sim\nop = sim\n[grants]\nro = read\nop = state\n");
    auto full = Connect("full");
    auto ro = Connect("ro");
    auto op = Connect("op");
    ASSERT_TRUE(full && ro && op);
    const std::string user = host::UserName();
    struct Case {
        const char* access;
        const char* command;
        std::string options;
        const char* lacks;  // the grant read-only lacks, or null: allowed
    } cases[] = {
        {"Get", "SignalSearch", kAllExtended, nullptr},
        {"Get", "BlockStatus", "", nullptr},
        {"Get", "SignalRead", "-Name do_vacuum_on", nullptr},
        {"Set", "UnBlockAll", "", "state"},
        {"Set", "ReCfg", "", "state"},
        {"Set", "SimSetBlocked", "-Name do_lamp_ready -Blocked 1", "state"},
        {"Set", "SignalWrite", "-Name do_lamp_ready -Value 1", "write"},
        {"Set", "SimSetValue", "-Name do_lamp_ready -Value 1", "sim"},
        {"Set", "SimSetMode", "-Mode manual", "sim"},
        {"Set", "SimDelay", "-Delay 1000 -Count 1", "sim"},
    };
    const std::string before = Cell(full.get());
    auto reference = sim::Controller::Sample();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = ExecuteSync(ro.get(), c.access, c.command, c.options);
        ASSERT_EQ(S_OK, r.hr) << r.text;
        if (c.lacks) {
            EXPECT_EQ(E_ACCESSDENIED, r.status);
            EXPECT_EQ("\"" + std::string(c.command) + "\": access denied: user \"" + user +
                          "\" lacks the grant " + c.lacks + ". ",
                      r.text);
        } else {
            const sim::Answer expected = reference->Execute(c.access, c.command, c.options);
            EXPECT_EQ(expected.status, r.status);
            EXPECT_EQ(expected.text, r.text);
        }
        EXPECT_EQ(before, Cell(full.get())) << "the refused request changed the cell";
    }

    // State alone: unblocking reaches the shared cell; reading is refused.
    const Result unblock = ExecuteSync(op.get(), "Set", "UnBlockAll");
    EXPECT_EQ(S_OK, unblock.status) << unblock.text;
    EXPECT_EQ("-IsBlocked 0", ExecuteSync(full.get(), "Get", "BlockStatus").text);
    const Result search = ExecuteSync(op.get(), "Get", "SignalSearch", kAllExtended);
    EXPECT_EQ(E_ACCESSDENIED, search.status);
    EXPECT_NE(std::string::npos, search.text.find("lacks the grant read")) << search.text;
    EXPECT_EQ(S_OK, ExecuteSync(op.get(), "Set", "ReCfg").status);
    EXPECT_EQ(before, Cell(full.get()));
}

// A sink that counts its deliveries.
class Sink : public IZelConnectionWatchSink {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IZelConnectionWatchSink) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnWatch(ULONG, HRESULT, LONG, BSTR, ULONGLONG) override {
        ++calls;
        return S_OK;
    }
    std::atomic<int> calls{0};
};

TEST_F(EmbeddedSettings, AWatchNeedsTheReadGrant) {
    Write("[controllers]\nblind = sim\nro = sim\n[grants]\nblind = write,state,sim\nro = read\n");
    Sink refused;
    auto blind = Connect("blind");
    ComPtr<IZelConnectionWatch> watch;
    ASSERT_EQ(S_OK, blind->QueryInterface(IID_IZelConnectionWatch, watch.put_void()));
    ULONG cookie = 7;
    EXPECT_EQ(E_ACCESSDENIED, watch->StartWatch(nullptr, B(kAllExtended).get(), &refused, &cookie));
    EXPECT_EQ(0u, cookie);
    EXPECT_NE(std::string::npos, ErrorTextOf(blind.get())
                                     .find("\"WatchStart\": access denied: user \"" +
                                           host::UserName() + "\" lacks the grant read"))
        << ErrorTextOf(blind.get());

    auto ro = Connect("ro");
    ComPtr<IZelConnectionWatch> allowed;
    ASSERT_EQ(S_OK, ro->QueryInterface(IID_IZelConnectionWatch, allowed.put_void()));
    Sink sink;
    ASSERT_EQ(S_OK, allowed->StartWatch(nullptr, B(kAllExtended).get(), &sink, &cookie));
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (sink.calls == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(S_OK, allowed->StopWatch(cookie));
    EXPECT_EQ(1, sink.calls) << "the full batch";
    EXPECT_EQ(0, refused.calls);
}

// [state-files] keeps a name's cell in a file: a later controller on it (here: after the last
// connection went, as in another process) starts from what the last one left; the same cell without
// the file is a controller of its own; a file that is no state of the cell fails the creation.
TEST_F(EmbeddedSettings, AStateFileKeepsTheCellBetweenControllers) {
    const std::string state = TempPath("embedded.state");
    Write("[controllers]\nkept = sim\n[state-files]\nkept = " + state + "\n");
    {
        auto kept = Connect("kept");
        ASSERT_TRUE(kept);
        EXPECT_EQ(S_OK, ExecuteSync(kept.get(), "Set", "UnBlockAll").status);
        auto plain = Connect("sim");
        EXPECT_EQ("-IsBlocked 1", ExecuteSync(plain.get(), "Get", "BlockStatus").text);
    }
    {
        auto again = Connect("kept");
        ASSERT_TRUE(again);
        EXPECT_EQ("-IsBlocked 0", ExecuteSync(again.get(), "Get", "BlockStatus").text);
    }
    std::ofstream(state, std::ios::binary) << "{}";
    Created refused = CreateConnection("/kept/IOSYSTEM");
    EXPECT_EQ(conn::kBadSettings, refused.hr);
    EXPECT_NE(std::string::npos,
              refused.text.find("Cannot start controller \"kept\" at sim: the state file \"" +
                                state + "\" is refused: it is no state file"))
        << refused.text;
    for (const std::string& p : {state, state + ".lock"}) std::remove(p.c_str());
}

}  // namespace
}  // namespace zel::conntest
