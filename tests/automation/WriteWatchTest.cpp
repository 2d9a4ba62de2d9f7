// Writing, reading and watching single signals through the vtable half of the object model,
// over the real connection component and an embedded controller: values as automation clients
// pass them, the controller's refusals as errors with its text, and watches whose callbacks run
// inside Wait, coalesced while nobody waits, and never after StopWatch. Also the queue that
// keeps a watch's deliveries, fed batches directly.
#include "automation/ZelAutoSystem.h"
#include "automation/ZelAutoWatch.h"
#include "com/ZelComObject.h"
#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"
#include "tests/automation/AutomationSupport.h"
#include "tests/connector/ConnTestSupport.h"
#include "tests/support/FakeController.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace {

using zeltest::Bstr;
using zeltest::Utf8;
using namespace zeltest::automation;

// do_manual may be written only in manual mode; the controller starts in automatic mode.
constexpr const char* kCell = R"({
  "buses": [{"name": "B1", "type": "T"}],
  "units": [{"name": "U1", "type": "T", "bus": "B1", "address": "1"}],
  "signals": [
    {"name": "do1", "type": "DO", "unit": "U1"},
    {"name": "do2", "type": "DO", "unit": "U1"},
    {"name": "do_manual", "type": "DO", "unit": "U1", "access": 8},
    {"name": "go1", "type": "GO", "unit": "U1"},
    {"name": "ao1", "type": "AO", "unit": "U1", "value": 1.5},
    {"name": "di1", "type": "DI", "unit": "U1"},
    {"name": "ai1", "type": "AI", "unit": "U1", "value": 2.5}
  ]
})";

// What one call of a watch's callback brought.
struct Delivery {
    // Compared with the test's own thread to show that the callback runs on the thread that called
    // Wait.
    std::thread::id thread;
    // Starts outside the 0 that a good delivery reports, so a code nobody filled in cannot pass
    // for success.
    LONG code = -1;
    std::string text;
    // Set when the result held no object, as there is then no batch to read; the fields below keep
    // their starting values.
    bool nothing = false;
    LONG cookie = 0;
    bool full = false;
    // A count is never negative, so -1 marks a batch that was not read, as against one that folded
    // nothing.
    double coalesced = -1;
    std::map<std::string, double> values;  // by signal name
};

// Brings a signal's value to one type for comparing. A value that is not VT_I4 is read as a
// double, so this suits signals that report VT_I4 or VT_R8: go1 at 300 comes through lVal, at
// 4294967295 through dblVal.
double ValueOf(IZelAutoSignal* s) {
    zel::Variant v;
    s->get_Value(v.get());
    return v.get()->vt == VT_I4 ? v.get()->lVal : v.get()->dblVal;
}

// Records every delivery; onCall runs after each.
class WatchCallback final : public TestCallback {
  public:
    // Copies what the tests look at out of the batch while the call lasts, so the recorded
    // deliveries hold plain values and no references to the batch or its signals.
    HRESULT STDMETHODCALLTYPE OnResult(VARIANT result, LONG code, BSTR text) override {
        Delivery d;
        d.thread = std::this_thread::get_id();
        d.code = code;
        d.text = Utf8(text);
        d.nothing = !result.punkVal;
        if (result.punkVal) {
            auto batch = zeltest::Query<IZelAutoWatchBatch>(result.punkVal, IID_IZelAutoWatchBatch);
            if (batch) {
                VARIANT_BOOL full = VARIANT_FALSE;
                batch->get_Cookie(&d.cookie);
                batch->get_Full(&full);
                d.full = full == VARIANT_TRUE;
                batch->get_Coalesced(&d.coalesced);
                LONG n = 0;
                batch->get_Count(&n);
                // Items are numbered from 1, as in other automation collections, so the last index
                // is n itself.
                for (LONG i = 1; i <= n; ++i) {
                    auto s = Item<IZelAutoSignal>(batch.get(), i, IID_IZelAutoSignal);
                    zel::Bstr name;
                    if (s) s->get_Name(name.put());
                    if (s) d.values[Utf8(name.get())] = ValueOf(s.get());
                }
            }
        }
        // Recorded before the hook runs, so a hook that stops watches or looks at deliveries finds
        // the current one already counted.
        deliveries.push_back(d);
        if (onCall) onCall();
        return S_OK;
    }

    std::vector<Delivery> deliveries;
    // Runs inside the callback and so inside Wait; it may call back into the root, as the test
    // that stops its watches from here does. Empty unless a test sets it.
    std::function<void()> onCall;
};

// Registers one embedded controller under the name ww for the whole suite. Each test binds a root
// of its own, but signal values outlive a test, so a test has to write what it later compares.
class WriteWatch : public ConnectorSuite {
  protected:
    static void SetUpTestSuite() {
        // The test thread joins the multithreaded apartment and so needs no message loop;
        // TearDownTestSuite balances this call.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The unnamed stream closes at the end of this statement, so the file is complete on disk
        // before the connector is told its path.
        std::ofstream(CellFile(), std::ios::binary) << kCell;
        RegisterConnector("ww=sim:" + CellFile());
    }
    static void TearDownTestSuite() {
        // Undoes the setup in reverse: the connector goes first, then the file it names, and COM
        // last.
        RevokeConnector();
        std::remove(CellFile().c_str());
        CoUninitialize();
    }
    static std::string CellFile() { return zel::conntest::TempPath("automation-write-cell.json"); }
    static zel::ComPtr<IZelAutoSystem> Bound() { return ConnectorSuite::Bound("/ww/IOSYSTEM"); }
    // Waits (in short Waits, at most 10 s) until cb has had n deliveries.
    static bool WaitFor(IZelAutoSystem* io, const WatchCallback& cb, std::size_t n) {
        // Wait's own result is ignored: while a watch is outstanding it reports VARIANT_FALSE even
        // when it has run callbacks, so the number of deliveries decides. If they are already
        // there, no Wait is made.
        for (int i = 0; i < 200 && cb.deliveries.size() < n; ++i) Wait(io, 50);
        return cb.deliveries.size() >= n;
    }
    // The embedded controller is shared by the process's connections: each test sets what it
    // relies on.
    static void Reset(IZelAutoSystem* io) {
        // Covers the two signals that the do? watches see. The analog and group signals keep what
        // an earlier test wrote.
        for (const char* name : {"do1", "do2"})
            EXPECT_EQ(S_OK, io->WriteSignal(Bstr(name).get(), Number(0))) << name;
    }
    // A failed read is recorded but does not end the test, since a fatal assertion cannot be used
    // in a function that returns a value. The caller then gets whatever the failed call left in s
    // and should check it before use.
    static zel::ComPtr<IZelAutoSignalEx> Read(IZelAutoSystem* io, const char* name) {
        zel::ComPtr<IZelAutoSignalEx> s;
        EXPECT_EQ(S_OK, io->ReadSignal(Bstr(name).get(), s.put())) << name;
        return s;
    }
};

// Builds the variant as a script passes a Boolean: VARIANT_TRUE is -1, so code that took the
// number as it stands would write -1 and not 1.
Arg Boolean(bool b) {
    Arg a;
    a.v.get()->vt = VT_BOOL;
    a.v.get()->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return a;
}
// Makes a VT_I2, which is a different variant type from the one a LONG travels in and has to be
// accepted as well.
Arg Short(SHORT n) {
    Arg a;
    a.v.get()->vt = VT_I2;
    a.v.get()->iVal = n;
    return a;
}

// Writes each value in the type a client might use and reads it back, checking both the number and
// the variant type it returns in.
TEST_F(WriteWatch, WrittenValuesReadBackAsTheyWereGiven) {
    auto io = Bound();
    struct Case {
        const char* name;
        Arg value;
        VARTYPE vt;
        double expected;
    } cases[] = {
        {"do1", Boolean(true), VT_I4, 1},  // True is -1 to scripts, 1 to a digital signal
        {"do1", Boolean(false), VT_I4, 0},
        {"do2", Short(1), VT_I4, 1},  // VBScript's small integers
        {"go1", Number(300), VT_I4, 300},
        {"go1", Double(4294967295.0), VT_R8, 4294967295.0},
        {"ao1", Double(-12.125), VT_R8, -12.125},
    };
    // The order matters for do1: it is set to 1 first, so the 0 read afterwards was really written
    // and is not a value left from the start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(S_OK, io->WriteSignal(Bstr(c.name).get(), c.value));
        auto s = Read(io.get(), c.name);
        ASSERT_TRUE(s);
        zel::Variant v;
        ASSERT_EQ(S_OK, s->get_Value(v.get()));
        // The type depends on the value as well as the signal: 300 fits a LONG and comes back as
        // VT_I4, while 4294967295 is above 2147483647 and needs VT_R8.
        EXPECT_EQ(v.get()->vt, c.vt);
        // Exact comparison works because the analog value survives a float unchanged: -12.125 is
        // -97/8.
        EXPECT_EQ(ValueOf(s.get()), c.expected);
        zel::Bstr name, unit;
        s->get_Name(name.put());
        s->get_Unit(unit.put());
        EXPECT_EQ(Utf8(name.get()), c.name);
        EXPECT_EQ(Utf8(unit.get()), "U1");
    }
    // The record is a copy: a later write does not change it.
    auto before = Read(io.get(), "ao1");
    // The record read just before holds -12.125 from the last case, so 3 is sure to differ from
    // it.
    ASSERT_EQ(S_OK, io->WriteSignal(Bstr("ao1").get(), Double(3)));
    EXPECT_EQ(ValueOf(before.get()), -12.125);
}

// Each refused call must return its own error code, raise a text that names the cause, and leave
// the same text in LastError.
TEST_F(WriteWatch, RefusalsRaiseTheControllersTextAsLastError) {
    auto io = Bound();
    // Sets do1 to 0, which the check after the loop relies on to show that the refused 2 and "1"
    // left no trace.
    Reset(io.get());
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
        const char* inText;
    } cases[] = {
        {"unknown signal", [&] { return io->WriteSignal(Bstr("nosuch").get(), Number(1)); },
         ZEL_E_SIGNAL_UNKNOWN, "nosuch"},
        {"no remote access in automatic mode",
         [&] { return io->WriteSignal(Bstr("do_manual").get(), Number(1)); }, ZEL_E_SIGNAL_ACCESS,
         "do_manual"},
        {"input not blocked", [&] { return io->WriteSignal(Bstr("di1").get(), Number(1)); },
         ZEL_E_SIGNAL_NOT_BLOCKED, "di1"},
        {"out of range", [&] { return io->WriteSignal(Bstr("do1").get(), Number(2)); },
         ZEL_E_SIGNAL_RANGE, "do1"},
        {"read of an unknown signal",
         [&] {
             zel::ComPtr<IZelAutoSignalEx> s;
             return io->ReadSignal(Bstr("nosuch").get(), s.put());
         },
         ZEL_E_SIGNAL_UNKNOWN, "nosuch"},
        {"a value that is no number", [&] { return io->WriteSignal(Bstr("do1").get(), Text("1")); },
         DISP_E_TYPEMISMATCH, "Value must be a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The refused call comes first and its raised text is taken at once, before get_LastError
        // makes another call on the object.
        EXPECT_EQ(c.call(), c.expected);
        const std::string raised = RaisedText(IID_IZelAutoSystem);
        // Asks for a fragment only, so the wording may change as long as the signal or the cause
        // is still named.
        EXPECT_NE(raised.find(c.inText), std::string::npos) << raised;
        zel::Bstr last;
        io->get_LastError(last.put());
        EXPECT_EQ(Utf8(last.get()), raised);
    }
    EXPECT_EQ(ValueOf(Read(io.get(), "do1").get()), 0) << "a refused write changes nothing";

    // This root is created directly and never given a connection, so the four calls below must end
    // with E_ABORT and not reach for one.
    zel::ComPtr<IZelAutoSystem> unbound;
    ASSERT_EQ(S_OK, zel::CreateComObject<CZelAutoSystem>(IID_IZelAutoSystem, unbound.put_void()));
    WatchCallback cb;
    LONG cookie = 0;
    zel::ComPtr<IZelAutoSignalEx> none;
    EXPECT_EQ(E_ABORT, unbound->WriteSignal(Bstr("do1").get(), Number(1)));
    EXPECT_EQ(E_ABORT, unbound->ReadSignal(Bstr("do1").get(), none.put()));
    EXPECT_EQ(E_ABORT, unbound->Watch(Object(&cb), Missing(), &cookie));
    EXPECT_EQ(E_ABORT, unbound->StopWatch(1));
    // Looks at the text of the last of the four calls, the StopWatch.
    EXPECT_NE(RaisedText(IID_IZelAutoSystem).find("call Init"), std::string::npos);
}

TEST_F(WriteWatch, AWatchStartWaitsForTheControllerWithinTimeout) {
    // A controller that greets and never answers a WatchStart: the start gives up after the
    // object's Timeout, not the connection's 10 s.
    using zeltest::FakeController;
    FakeController held(zel::wire::EncodeWelcome2(4, "held", 0, 1, ""),
                        [](const zel::wire::Frame& f) {
                            // An empty reply means that nothing is sent. Other commands get an
                            // ordinary answer, so that binding succeeds and the start of the watch
                            // is the step that hangs.
                            return f.command == "WatchStart" ? "" : FakeController::Ran(f);
                        });
    // Adds held beside ww. The end of the test puts the list back to ww alone, which the other
    // tests bind to.
    zel::conntest::SetEnv("ZELIO_CONTROLLERS",
                          ("ww=sim:" + CellFile() + ";held=" + held.Endpoint()).c_str());
    auto io = ConnectorSuite::Bound("/held/IOSYSTEM");
    ASSERT_TRUE(io);
    // Far below the connection's own limit, so the time check below can tell which of the two
    // ended the call.
    ASSERT_EQ(S_OK, io->put_Timeout(200));
    WatchCallback cb;
    // Starts at a value other than 0, so that finding 0 later shows that the failed Watch cleared
    // it.
    LONG cookie = 7;
    const auto began = std::chrono::steady_clock::now();
    // This is ERROR_TIMEOUT (1460, hex 5B4) in HRESULT form.
    EXPECT_EQ(HRESULT(0x800705B4), io->Watch(Object(&cb), Missing(), &cookie));
    // Leaves a slow machine 1300 ms beyond the timeout and still fails if the connection's 10 s
    // applied.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
    EXPECT_EQ(cookie, 0);
    const std::string raised = RaisedText(IID_IZelAutoSystem);
    EXPECT_NE(raised.find("Request \"WatchStart\" got no answer within 200 ms"), std::string::npos)
        << raised;
    EXPECT_EQ(Wait(io.get(), 100), VARIANT_TRUE) << "no watch is outstanding";
    EXPECT_TRUE(cb.deliveries.empty());
    // A count of 1 means that no one but the test holds cb. It lives on the stack, so a reference
    // kept by the failed watch would outlast it.
    EXPECT_EQ(cb.refs, 1u);
    io.reset();
    zel::conntest::SetEnv("ZELIO_CONTROLLERS", ("ww=sim:" + CellFile()).c_str());
}

// Follows one watch through its life: the first batch is full, the next holds just what changed,
// and after StopWatch the callback is released and no longer called.
TEST_F(WriteWatch, AWatchDeliversTheFullSetThenChangesInsideWaitUntilStopped) {
    auto io = Bound();
    Reset(io.get());
    WatchCallback cb;
    LONG cookie = 0;
    ASSERT_EQ(S_OK, io->Watch(Object(&cb), Text("do?"), &cookie));
    EXPECT_GT(cookie, 0);
    // Gives the full set time to arrive, so that an empty list means it was held back and not
    // merely late.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(cb.deliveries.empty()) << "nothing outside Wait";
    // This Wait may already run the callback for the full set; WaitFor below then returns at once.
    EXPECT_EQ(Wait(io.get(), 100), VARIANT_FALSE) << "a watch is outstanding until stopped";
    ASSERT_TRUE(WaitFor(io.get(), cb, 1));
    // A reference into the vector, which a later delivery may move as it grows. It is not used
    // after the next WaitFor, and change is fetched anew.
    const Delivery& first = cb.deliveries[0];
    EXPECT_EQ(first.thread, std::this_thread::get_id());
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.text, "");
    EXPECT_EQ(first.cookie, cookie);
    EXPECT_TRUE(first.full);
    EXPECT_EQ(first.values, (std::map<std::string, double>{{"do1", 0}, {"do2", 0}}));

    // Written before do2, so a watch that ignored its pattern would show ao1 in the next delivery
    // or in one of its own.
    ASSERT_EQ(S_OK, io->WriteSignal(Bstr("ao1").get(), Double(7)));  // not watched
    ASSERT_EQ(S_OK, io->WriteSignal(Bstr("do2").get(), Number(1)));
    ASSERT_TRUE(WaitFor(io.get(), cb, 2));
    const Delivery& change = cb.deliveries[1];
    EXPECT_FALSE(change.full);
    // One write made one change, so there was nothing to fold.
    EXPECT_EQ(change.coalesced, 0);
    EXPECT_EQ(change.values, (std::map<std::string, double>{{"do2", 1}}));

    ASSERT_EQ(S_OK, io->StopWatch(cookie));
    // Takes do2 from 1 back to 0, a real change that a watch still running would deliver within
    // the 200 ms below.
    ASSERT_EQ(S_OK, io->WriteSignal(Bstr("do2").get(), Number(0)));
    EXPECT_EQ(Wait(io.get(), 200), VARIANT_TRUE) << "nothing outstanding once stopped";
    EXPECT_EQ(cb.deliveries.size(), 2u) << "no call after StopWatch";
    EXPECT_EQ(cb.refs, 1u) << "the watch let go of the callback";
    // A cookie is good for one stop; using it again is an error that also raises a text.
    EXPECT_EQ(E_INVALIDARG, io->StopWatch(cookie));
    EXPECT_FALSE(RaisedText(IID_IZelAutoSystem).empty());
}

// A script that does not wait while signals change: its watch holds each signal once, the
// latest value winning, and counts what it folded.
TEST_F(WriteWatch, ChangesNobodyWaitsForAreCoalescedAndCounted) {
    auto io = Bound();
    Reset(io.get());
    WatchCallback cb;
    LONG cookie = 0;
    ASSERT_EQ(S_OK, io->Watch(Object(&cb), Text("do?"), &cookie));
    // Takes the full set out of the way first, so that the deliveries from index 1 on hold changes
    // alone.
    ASSERT_TRUE(WaitFor(io.get(), cb, 1));
    constexpr int kWrites = 300;
    // Writes 1, 0, 1 and so on. As do1 starts at 0, each write is a real change, and the last one
    // (i = 299) writes 0.
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(S_OK, io->WriteSignal(Bstr("do1").get(), Number((i + 1) % 2)));
    // Serves as an end mark: the loop below waits until a delivery brings do2, which was written
    // after the do1 changes.
    ASSERT_EQ(S_OK, io->WriteSignal(Bstr("do2").get(), Number(1)));  // the last change
    for (int i = 0; i < 200; ++i) {
        Wait(io.get(), 50);
        if (!cb.deliveries.empty() && cb.deliveries.back().values.count("do2")) break;
    }
    ASSERT_TRUE(cb.deliveries.back().values.count("do2"));
    // A delivery stands for its records plus what was folded into them. If one brought do1 and do2
    // with 299 coalesced, that makes 2 + 299 = 301, the 300 writes of do1 and the one of do2.
    double changes = 0;
    for (std::size_t i = 1; i < cb.deliveries.size(); ++i)
        changes += cb.deliveries[i].values.size() + cb.deliveries[i].coalesced;
    EXPECT_EQ(changes, kWrites + 1) << "every change arrived or was counted as coalesced";
    // The full set, what folded while nobody waited, and what was still on its way when the
    // writes returned: the batch the service was handing over and the changes marked behind it.
    EXPECT_LE(cb.deliveries.size(), 4u) << "folded while nobody waited";
    EXPECT_EQ(cb.deliveries.back().values["do1"], kWrites % 2) << "the latest value wins";
    ASSERT_EQ(S_OK, io->StopWatch(cookie));
}

// Two watches whose full sets both wait when Wait starts; the first callback stops both.
TEST_F(WriteWatch, AWatchStoppedInsideACallbackHearsNothingMore) {
    auto io = Bound();
    WatchCallback cb;
    LONG first = 0, second = 0;
    // Captures the cookies by reference, as they are filled in later by the Watch calls. That is
    // in time, because callbacks run no earlier than Wait.
    cb.onCall = [&] {
        EXPECT_EQ(S_OK, io->StopWatch(first));
        EXPECT_EQ(S_OK, io->StopWatch(second));
    };
    ASSERT_EQ(S_OK, io->Watch(Object(&cb), Missing(), &first));
    ASSERT_EQ(S_OK, io->Watch(Object(&cb), Text("do*"), &second));
    // Lets both full sets arrive, so that the second is already waiting when the first callback
    // stops its watch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    VARIANT_BOOL done = VARIANT_FALSE;
    // Without a timeout this returns only when nothing is outstanding, so a watch that survived
    // its StopWatch would hang the test here.
    ASSERT_EQ(S_OK, io->Wait(Missing(), &done)) << "no timeout: returns once the watches are gone";
    EXPECT_EQ(done, VARIANT_TRUE);
    EXPECT_EQ(cb.deliveries.size(), 1u);
    EXPECT_EQ(cb.refs, 1u);
}

// Refuses a callback that is no object and a pattern that is no text, and leaves neither a cookie,
// a watch nor a reference to the callback behind.
TEST_F(WriteWatch, WatchArgumentsAreCheckedBeforeAWatchStarts) {
    auto io = Bound();
    WatchCallback cb;
    LONG cookie = 7;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, io->Watch(Number(3), Missing(), &cookie));
    EXPECT_NE(RaisedText(IID_IZelAutoSystem).find("Callback must be"), std::string::npos);
    // The callback is required, whereas the pattern may be left out, as other tests here do.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, io->Watch(Missing(), Missing(), &cookie));
    EXPECT_EQ(DISP_E_TYPEMISMATCH, io->Watch(Object(&cb), Number(3), &cookie));
    EXPECT_EQ(cookie, 0);
    // A timeout of 0 asks without waiting; true means that nothing is outstanding.
    EXPECT_EQ(Wait(io.get(), 0), VARIANT_TRUE) << "no watch was left behind";
    EXPECT_EQ(cb.refs, 1u);
}

TEST_F(WriteWatch, ReleasingTheRootEndsItsWatches) {
    WatchCallback cb;
    {
        auto io = Bound();
        LONG cookie = 0;
        ASSERT_EQ(S_OK, io->Watch(Object(&cb), Missing(), &cookie));
        // Leaves a change on its way or waiting when the block ends and io releases the root,
        // without StopWatch or Wait having been called.
        ASSERT_EQ(S_OK, io->WriteSignal(Bstr("do1").get(), Number(1)));
    }
    EXPECT_TRUE(cb.deliveries.empty()) << "no one waited";
    EXPECT_EQ(cb.refs, 1u);
}

// ---- the queue of one watch, fed batches directly ----

struct Rec {
    // One analog record in short form; Feed turns it into the structure the service hands over.
    const char* name;
    float value;
};
// One batch as it reaches the queue. Its coalesced is what was folded before it got there, and a
// null text means no error text.
struct In {
    HRESULT status;
    bool full;
    std::vector<Rec> records;
    ULONGLONG coalesced;
    const char* text;
};
// What Take should return. Values are compared by name, so the order of the records does not
// matter.
struct Out {
    HRESULT status;
    bool full;
    std::map<std::string, float> values;
    ULONGLONG coalesced;
    const char* text;
};

// Builds the batch on the stack, with pointers into the local names, records and text. They end
// with this call, so the queue has to copy what it keeps, and the later reads from Take depend on
// that.
void Feed(zel::automation::WatchQueue& q, const In& in) {
    std::vector<zel::Bstr> names;
    std::vector<ZelIOSignalObjectEx> records;
    for (const Rec& r : in.records) {
        names.push_back(Bstr(r.name));
        ZelIOSignalObjectEx s{};
        s.name = names.back().get();
        s.type = ZelIOSignalType_AO;
        s.logicalValue.value.analog = r.value;
        records.push_back(s);
    }
    zel::Bstr text = in.text ? Bstr(in.text) : zel::Bstr();
    ZelIOWatchBatch batch{1,
                          in.status,
                          in.full ? 1 : 0,
                          static_cast<ULONG>(records.size()),
                          records.data(),
                          in.coalesced,
                          text.get()};
    q.Add(batch);
}

// In the first case, a=2 replaces the waiting a=1, giving 1 folded plus the 3 the batch reported,
// so 4. In the third, the full set drops two waiting records that had 2 counted with them, again
// 4. The last case shows the three that can wait: changes, an interruption, and changes behind it.
TEST(WatchQueue, DeliveriesAreFoldedSoThatAtMostThreeWait) {
    // The HRESULT form of the socket error WSAECONNRESET.
    const HRESULT lost = static_cast<HRESULT>(0x80072746);
    struct Case {
        const char* what;
        std::vector<In> in;
        std::vector<Out> out;
    } cases[] = {
        {"changes fold into one delivery, the latest value winning",
         {{S_OK, false, {{"a", 1}, {"b", 1}}, 0, nullptr}, {S_OK, false, {{"a", 2}}, 3, nullptr}},
         {{S_OK, false, {{"a", 2}, {"b", 1}}, 4, nullptr}}},
        {"changes fold into a waiting full set, which stays full",
         {{S_OK, true, {{"a", 0}, {"b", 0}}, 0, nullptr}, {S_OK, false, {{"b", 5}}, 0, nullptr}},
         {{S_OK, true, {{"a", 0}, {"b", 5}}, 1, nullptr}}},
        {"a full set supersedes what waits and counts it",
         {{S_OK, false, {{"a", 1}, {"b", 1}}, 2, nullptr},
          {lost, false, {}, 0, "link lost"},
          {S_OK, true, {{"a", 3}, {"b", 3}}, 0, nullptr}},
         {{lost, false, {}, 0, "link lost"}, {S_OK, true, {{"a", 3}, {"b", 3}}, 4, nullptr}}},
        {"interruptions in a row keep the latest",
         {{lost, false, {}, 0, "first"}, {E_FAIL, false, {}, 0, "second"}},
         {{E_FAIL, false, {}, 0, "second"}}},
        {"changes after an interruption wait behind it",
         {{S_OK, false, {{"a", 1}}, 0, nullptr},
          {lost, false, {}, 0, "link lost"},
          {S_OK, false, {{"a", 2}}, 0, nullptr}},
         {{S_OK, false, {{"a", 1}}, 0, nullptr},
          {lost, false, {}, 0, "link lost"},
          {S_OK, false, {{"a", 2}}, 0, nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto wake = std::make_shared<zel::automation::CompletionQueue>();
        zel::automation::WatchQueue q(wake);
        for (const In& in : c.in) Feed(q, in);
        // Checked before the loop, since each Take removes a delivery.
        ASSERT_EQ(q.Waiting(), c.out.size());
        for (const Out& expected : c.out) {
            auto d = q.Take();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->status, expected.status);
            EXPECT_EQ(d->full, expected.full);
            EXPECT_EQ(d->coalesced, expected.coalesced);
            EXPECT_EQ(Utf8(d->errorText.get()), expected.text ? expected.text : "");
            std::map<std::string, float> values;
            for (std::size_t i = 0; i < d->records.size(); ++i)
                values[Utf8(d->records.data()[i].name)] =
                    d->records.data()[i].logicalValue.value.analog;
            EXPECT_EQ(values, expected.values);
        }
        EXPECT_FALSE(q.Take());
        std::optional<zel::automation::Completion> none;
        // The deadline is already reached, so Pop does not block. Woken, and not a timeout, shows
        // that adding a batch signalled the shared queue; no completion comes with it.
        EXPECT_EQ(wake->Pop(std::chrono::steady_clock::now(), &none),
                  zel::automation::CompletionQueue::Arrival::Woken)
            << "the caller's thread was woken";
    }
}

// However many changes arrive unread, a watch keeps one record per signal.
TEST(WatchQueue, WaitingChangesTakeNoMoreRoomThanTheSignals) {
    zel::automation::WatchQueue q(std::make_shared<zel::automation::CompletionQueue>());
    // The full set stays untaken, so the batches that follow all fold into it.
    Feed(q, {S_OK, true, {{"a", 0}, {"b", 0}, {"c", 0}}, 0, nullptr});
    constexpr int kBatches = 20000;
    for (int i = 0; i < kBatches; ++i)
        Feed(q, {S_OK, false, {{"a", float(i)}, {"b", float(i)}, {"c", float(i)}}, 1, nullptr});
    ASSERT_EQ(q.Waiting(), 1u);
    auto d = q.Take();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->records.size(), 3u);
    // Each batch replaces three waiting records and brings a count of 1, so 4 per batch and 80000
    // in all.
    EXPECT_EQ(d->coalesced, 4u * kBatches) << "three records and one counted per batch";
}

}  // namespace
