// IZelIOSignalAccess: every reporting site and the request texts against the fake connection;
// writes of every kind and the controller's refusals, synchronous and asynchronous, read-one and
// watches through the connection module, against an embedded controller and against zelio-sim
// over TCP; over TCP also the controller going away and coming back, and one that speaks a
// version without watches.
#include "client/ZelClient.h"
#include "connection/ZelConnectionWatch.h"
#include "service/types/ZelIOWriteWatch.h"
#include "tests/connector/TestEnv.h"
#include "tests/e2e/CellSim.h"
#include "tests/module/ComChecks.h"
#include "tests/module/ModuleExports.h"
#include "tests/support/FakeController.h"
#include "tests/support/ServiceFixture.h"
#include "tests/sockets/ZelSocket.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using zeltest::Bstr;
using zeltest::ErrorText;
using zeltest::FakeCallback;
using zeltest::FakeConnection;
using zeltest::Reply;

// EXPECT_TRUE records the failure but carries on, so the pointer returned may be null. Callers
// assert on it before the first use.
zel::ComPtr<IZelIOSignalAccess> Access(IUnknown* io) {
    auto access = zeltest::Query<IZelIOSignalAccess>(io, IID_IZelIOSignalAccess);
    EXPECT_TRUE(access) << "no IZelIOSignalAccess";
    return access;
}

// Runs on the base fixture's fake connection: a case scripts what the connection answers, makes
// the call through the interface and then looks at the request the fake recorded.
class SignalAccessSites : public zeltest::ServiceTest {};

// Querying back to IZelIOSystem has to give the very pointer the test started from. An
// implementation that handed out a separate object for the new interface would pass the first
// query and fail the comparison.
TEST_F(SignalAccessSites, BothClassesAnswerTheInterfaceOnTheSameObject) {
    for (int cls : {1, 2}) {
        auto io = zeltest::NewObject(cls);
        auto access = Access(io.get());
        ASSERT_TRUE(access);
        auto back = zeltest::Query<IZelIOSystem>(access.get(), IID_IZelIOSystem);
        EXPECT_EQ(back.get(), io.get());
    }
}

using Operation = std::function<HRESULT(IZelIOSignalAccess*, ZelInParams*)>;

// Global because an Operation receives just the interface and the in-parameters. The table test
// fills it with a byte pattern before each case. No read or unpack in that table succeeds, so
// there are no strings in it to free.
ZelIOSignalObjectEx g_record;  // what the last read case wrote

// The lambda captures the pointer and not the text, so the characters must outlive it: the cases
// pass literals or kLong. The temporary Bstr lives until the call in the same expression has
// returned.
Operation Write(const char* name, double value = 1) {
    return [=](IZelIOSignalAccess* a, ZelInParams* rip) {
        return a->WriteSignal(rip, Bstr(name).get(), value);
    };
}
// With nullOut the record pointer is null while the name stays good, so the pointer check is the
// one thing that can refuse the call.
Operation Read(const char* name, bool nullOut = false) {
    return [=](IZelIOSignalAccess* a, ZelInParams* rip) {
        return a->ReadSignal(rip, Bstr(name).get(), nullOut ? nullptr : &g_record);
    };
}
// Takes the in-parameters to fit Operation but cannot pass them on, as UnpackReadSignal has none;
// hence no unpack case expects a notification. The VARIANT borrows the string of owned and must
// not be cleared, or the string would be freed twice. For a type other than VT_BSTR just vt is
// set, since those cases are about the type.
Operation Unpack(VARTYPE vt, const char* text, bool nullVariant = false, bool nullOut = false) {
    return [=](IZelIOSignalAccess* a, ZelInParams*) {
        zel::Bstr owned = Bstr(text);
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        if (vt == VT_BSTR) v.bstrVal = owned.get();
        return a->UnpackReadSignal(nullVariant ? nullptr : &v, nullOut ? nullptr : &g_record);
    };
}

// One character over the limit: 100 is refused here, while
// RequestTextsAndTheValueAsTheShortestDecimal sends a name of 99.
const std::string kLong(100, 'n');
// Ends in the open bracket, so that each unbound case completes it with its own site: for a write
// kNotInit + "3010]; ".
const std::string kNotInit = "ZelIOSystem used before Initialized:ZelIOSystemImpl[";

// Table of the failures WriteSignal, ReadSignal and UnpackReadSignal report. Each row gives the
// result, the exact error text with its site number, whether the connection was called, whether
// the callback heard of it and whether the record was cleared.
TEST_F(SignalAccessSites, EveryReportingSiteLeavesItsTextResultAndNotification) {
    // The last fields are given by position in the rows, so a new field belongs at the end. A
    // false clears means that the record is not looked at, not that it must be unchanged.
    struct Case {
        const char* label;
        bool bound;
        std::function<void(FakeConnection&)> script;
        bool wrongRiid;
        Operation op;
        HRESULT hr;
        std::string text;  // "previous": left alone
        bool reachesConnection;
        bool notifies = false;  // the callback learns the failure
        bool clears = false;    // the record is zeroed
    };
    auto nothing = [](FakeConnection&) {};
    // An answer from the controller: the call on the connection works and the status comes with
    // the reply. It is reported at another site than a failed call, for a write at 3020 and not
    // 3015, for a read at 3130 and not 3120.
    auto answers = [](HRESULT status, const OLECHAR* text) {
        return [=](FakeConnection& f) { f.Answer(status, text); };
    };
    // The connection's own call fails, so there is no reply at all. In the table this is the one
    // failure beyond the connection that also notifies the callback of a synchronous call.
    auto linkDown = [](FakeConnection& f) { f.Fail(E_ACCESSDENIED, OLESTR("Link down. ")); };
    // Site numbers are appended from the inside out as a failure travels up. The malformed answer
    // has four fields where a full record has twelve: the parser reports 1157, the unpacking step
    // adds 3225 and the read adds 3125, which gives the three numbers in that order.
    const Case cases[] = {
        {"write wrong riid", true, nothing, true, Write("do"), E_INVALIDARG,
         "WriteSignal: Invalid ZelInParams:ZelIOSystemImpl[3000]; ", false, false, false},
        {"write null name", true, nothing, false, Write(nullptr), E_INVALIDARG,
         "WriteSignal: Invalid signal name:ZelIOSystemImpl[3005]; ", false, true, false},
        {"write empty name", true, nothing, false, Write(""), E_INVALIDARG,
         "WriteSignal: Invalid signal name:ZelIOSystemImpl[3005]; ", false, true, false},
        {"write name with a tab", true, nothing, false, Write("do\t1"), E_INVALIDARG,
         "WriteSignal: Invalid signal name:ZelIOSystemImpl[3005]; ", false, true, false},
        {"write name of 100", true, nothing, false, Write(kLong.c_str()), E_INVALIDARG,
         "WriteSignal: Invalid signal name:ZelIOSystemImpl[3005]; ", false, true, false},
        {"write unbound", false, nothing, false, Write("do"), E_ABORT, kNotInit + "3010]; ", false,
         true, false},
        {"write connection fails", true, linkDown, false, Write("do"), E_ACCESSDENIED,
         "Link down. ZelIOSystemImpl[3015]; ", true, true, false},
        {"write refused", true, answers(ZEL_E_SIGNAL_ACCESS, OLESTR("SignalWrite: no. ")), false,
         Write("do"), ZEL_E_SIGNAL_ACCESS, "SignalWrite: no. ZelIOSystemImpl[3020]; ", true, false,
         false},
        {"write succeeds", true, answers(S_OK, nullptr), false, Write("do"), S_OK, "previous", true,
         false, false},
        {"read wrong riid", true, nothing, true, Read("do"), E_INVALIDARG,
         "ReadSignal: Invalid ZelInParams:ZelIOSystemImpl[3100]; ", false, false, false},
        {"read null record", true, nothing, false, Read("do", true), E_POINTER,
         "ReadSignal: Invalid pointer:ZelIOSystemImpl[3105]; ", false, true, false},
        {"read bad name", true, nothing, false, Read(""), E_INVALIDARG,
         "ReadSignal: Invalid signal name:ZelIOSystemImpl[3110]; ", false, true, true},
        {"read unbound", false, nothing, false, Read("do"), E_ABORT, kNotInit + "3115]; ", false,
         true, true},
        {"read connection fails", true, linkDown, false, Read("do"), E_ACCESSDENIED,
         "Link down. ZelIOSystemImpl[3120]; ", true, true, true},
        {"read answer malformed", true, answers(S_OK, OLESTR("do;IOSigDO;u;1\t")), false,
         Read("do"), E_FAIL,
         "createSignalArrayEx. Invalid format:ZelIOSystemImpl[1157]; ZelIOSystemImpl[3225]; "
         "ZelIOSystemImpl[3125]; ",
         true, false, true},
        {"read refused", true, answers(ZEL_E_SIGNAL_UNKNOWN, OLESTR("SignalRead: none. ")), false,
         Read("x"), ZEL_E_SIGNAL_UNKNOWN, "SignalRead: none. ZelIOSystemImpl[3130]; ", true, false,
         true},
        {"unpack null record", true, nothing, false, Unpack(VT_BSTR, "x", false, true), E_POINTER,
         "UnpackReadSignal. Invalid pointer:ZelIOSystemImpl[3200]; ", false, false, false},
        {"unpack unbound", false, nothing, false, Unpack(VT_BSTR, "x"), E_ABORT,
         kNotInit + "3205]; ", false, false, true},
        {"unpack null variant", true, nothing, false, Unpack(VT_BSTR, "x", true), E_INVALIDARG,
         "UnpackReadSignal. VARIANT NULL:ZelIOSystemImpl[3210]; ", false, false, true},
        {"unpack number", true, nothing, false, Unpack(VT_I4, nullptr), E_FAIL,
         "UnpackReadSignal. Non-BSTR VARIANT.:ZelIOSystemImpl[3215]; ", false, false, true},
        {"unpack empty", true, nothing, false, Unpack(VT_BSTR, ""), E_FAIL,
         "UnpackReadSignal. Invalid format of controller response:ZelIOSystemImpl[3220]; ", false,
         false, true},
    };
    // Every case gets an object of its own, so error text left by one cannot pass for the text of
    // the next. The fake connection, however, is shared by all the cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto io = c.bound ? Bound() : zeltest::NewObject();
        auto access = Access(io.get());
        ASSERT_TRUE(access);
        // A known text is put in place first. The successful write expects to find it again, which
        // shows that success leaves the error text alone.
        zeltest::SetErrorText(io.get(), "previous");
        c.script(fake);
        FakeCallback callback;
        // The 9 is the caller's own value; a notification has to bring it back unchanged.
        ZelInParams rip = callback.Params(Sync, 9);
        if (c.wrongRiid) rip.riid = &IID_IZelIOSystem;
        // Since the fake is shared, its count includes the calls of earlier cases. Only the growth
        // across this one operation tells whether the request went out.
        const std::size_t calls = fake.CallCount();
        // Fills the record with a pattern that is neither null nor a valid type. If a failing read
        // returned without touching the record, name would still hold the pattern and the null
        // checks at the end would fail.
        std::memset(&g_record, 0x5A, sizeof g_record);
        EXPECT_EQ(c.op(access.get(), &rip), c.hr);
        EXPECT_EQ(ErrorText(io.get()).value_or("<null>"), c.text);
        EXPECT_EQ(fake.CallCount() > calls, c.reachesConnection);
        // The request's own checks and the connection's failure notify; the in-parameter check,
        // the controller's answer on a synchronous call and Unpack do not.
        EXPECT_EQ(callback.Count(), c.notifies ? 1u : 0u);
        // A notification carries the same status and the same complete text, site number included,
        // as the call returned and left on the object.
        if (c.notifies) {
            EXPECT_EQ(callback.Last().status, c.hr);
            EXPECT_EQ(callback.Last().text.value_or("<null>"), c.text);
            EXPECT_EQ(callback.Last().userDef, 9u);
        }
        // A failed read never leaves a record half made.
        if (c.clears) {
            EXPECT_EQ(g_record.name, nullptr);
            EXPECT_EQ(g_record.unit, nullptr);
            EXPECT_EQ(g_record.type, ZelIOSignalType_NotDefined);
        }
    }
}

// Checks the exact option text of a request and then how one full record is taken apart. The
// values are chosen around the formatting limits: 4294967295 must not turn into an exponent with
// lost digits, 0.1 must not show its binary tail, and 1e39 lies beyond the range of a float, so
// the value has to stay a double all the way. Infinity is sent as text, which leaves the refusal
// to the controller.
TEST_F(SignalAccessSites, RequestTextsAndTheValueAsTheShortestDecimal) {
    auto io = Bound();
    auto access = Access(io.get());
    ASSERT_TRUE(access);
    const struct {
        double value;
        const char* text;
    } values[] = {
        {0, "0"},
        {1, "1"},
        {4294967295.0, "4294967295"},
        {4294967296.0, "4294967296"},
        {-12.125, "-12.125"},
        {0.1, "0.1"},
        {1e39, "1e+39"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.text);
        // Null in-parameters are accepted and mean a synchronous call. The name with a space goes
        // out unquoted, directly before -Value.
        ASSERT_EQ(access->WriteSignal(nullptr, Bstr("ao weld").get(), v.value), S_OK);
        const auto call = fake.LastCall();
        EXPECT_EQ(call.access, "Set");
        EXPECT_EQ(call.command, "SignalWrite");
        EXPECT_EQ(call.options, std::string("-Name ao weld -Value ") + v.text);
    }
    // The name may be as long as a record carries.
    const std::string longest(99, 'x');
    ASSERT_EQ(access->WriteSignal(nullptr, Bstr(longest.c_str()).get(), 1), S_OK);
    EXPECT_EQ(fake.LastCall().options, "-Name " + longest + " -Value 1");

    // Each time in a record is a pair of hexadecimal numbers, seconds and milliseconds. Here 10
    // and 1F4 are 16 s and 500 ms, so the logical time is 16500; 20 and 0 are 32 s and 0 ms, so
    // the physical time is 32000. The analog values 1.5 and 1.25 are exact in a float, which
    // allows comparing with ==.
    fake.Answer(S_OK, OLESTR("ao;IOSigAO;b;2;10;1F4;1.5;20;0;1.25;U1;24\t"));
    ZelIOSignalObjectEx r{};
    ASSERT_EQ(access->ReadSignal(nullptr, Bstr("ao").get(), &r), S_OK);
    EXPECT_EQ(fake.LastCall().access, "Get");
    EXPECT_EQ(fake.LastCall().command, "SignalRead");
    EXPECT_EQ(fake.LastCall().options, "-Name ao");
    EXPECT_EQ(zeltest::Utf8(r.name), "ao");
    EXPECT_EQ(r.type, ZelIOSignalType_AO);
    EXPECT_EQ(r.logicalState, IOSignalLogicalState_Blocked);
    EXPECT_EQ(r.logicalValue.time, 16500u);
    EXPECT_EQ(r.logicalValue.value.analog, 1.5f);
    EXPECT_EQ(r.physicalValue.time, 32000u);
    EXPECT_EQ(r.physicalValue.value.analog, 1.25f);
    EXPECT_EQ(zeltest::Utf8(r.unit), "U1");
    EXPECT_EQ(r.accessLevel, 24);
    // The strings of a record that was read belong to the caller, who frees both.
    SysFreeString(r.name);
    SysFreeString(r.unit);
}

// ---- against an embedded controller, through the connection module ----

// The cell is cells/write.json, named "ww" by the test's environment.
// The controllers the tests run against: ww, the embedded controller on the cell (the test's
// environment names it), wt, zelio-sim on the same cell over TCP, and w4, zelio-sim as a
// controller of protocol version 4 (one push of a watch at a time).
constexpr const char* kEmbedded = "ww";
// Each of these names is at once the test parameter, the controller part of the URL, as in
// /wt/IOSYSTEM, and the name given to CellSim. The three uses have to agree, and SetUp compares
// the parameter with them.
constexpr const char* kTcp = "wt";
constexpr const char* kTcp4 = "w4";

// An empty value removes the variable.
void SetEnv(const char* name, const std::string& value) {
    zel::conntest::SetEnv(name, value.empty() ? nullptr : value.c_str());
}

// zelio-sim on the cell of ww for the whole program, named wt in the environment beside ww.
zel::e2e::CellSim& Tcp() {
    // Built on first use and kept until the program ends, so the tests share one simulator.
    // Building it is not enough: SetUp calls Start whenever it is not running, which also covers a
    // test that stopped it and ended early.
    static zel::e2e::CellSim sim(kEmbedded, kTcp);
    return sim;
}
zel::e2e::CellSim& Tcp4() {
    // Held at version 4, where the client acknowledges each push instead of allowing several
    // ahead. The same tests on wt and w4 thus go through both ways of flow control.
    static zel::e2e::CellSim sim(kEmbedded, kTcp4, {"--highest-version", "4"});
    return sim;
}

// Runs every test once per controller name. The connection module's factory is registered with COM
// for the suite, each test gets a fresh IO system object bound to the named controller, and
// Command reaches the same controller over a second connection, so that changes can come from
// somewhere other than the object under test.
class ControllerAccess : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() {
        // The multithreaded apartment also serves the writer threads further down: they call
        // CoCreateInstance without initializing COM themselves, which works as long as this thread
        // keeps the apartment alive.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // The class factory is taken straight from the module's export and registered for this
        // process, so the tests use the module named by ZEL_CONNECTION_MODULE and need no entry in
        // the registry.
        auto exports = zeltest::LoadModuleExports(ZEL_CONNECTION_MODULE);
        ASSERT_TRUE(exports.DllGetClassObject);
        zel::ComPtr<IClassFactory> factory;
        ASSERT_EQ(exports.DllGetClassObject(CLSID_ZelConnectionFactory, IID_IClassFactory,
                                            factory.put_void()),
                  S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_ZelConnectionFactory, factory.get(),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    static void TearDownTestSuite() {
        // The registration has to be revoked while COM is still initialized on this thread, so
        // CoUninitialize comes last.
        CoRevokeClassObject(cookie_);
        CoUninitialize();
    }

    // The order matters: the simulator must be up and its names in place before Init, and the
    // object must hold its connection before the cell is reset.
    void SetUp() override {
        if (std::string(GetParam()) != kEmbedded) {
            zel::e2e::CellSim& sim = std::string(GetParam()) == kTcp ? Tcp() : Tcp4();
            std::string why;
            // A simulator already running may still carry an extra name from a test that pointed
            // the environment at a fake controller and returned early on a failed assertion. The
            // empty name takes that back.
            if (sim.Running())
                sim.Name("");  // the names of the controller this test runs on
            else
                ASSERT_TRUE(sim.Start(&why)) << why;
        }
        io_ = zeltest::NewObject(2);
        ASSERT_EQ(io_->Init(Bstr(Url().c_str()).get()), S_OK) << ErrorText(io_.get()).value_or("");
        access_ = Access(io_.get());
        ASSERT_TRUE(access_);
        // The controller lives while a connection to it does: this object's, so the cell starts
        // afresh for every test.
        ASSERT_EQ(Command("Set", "ReCfg", ""), S_OK);
        // Automatic mode is set explicitly for every test. A test that switched to manual may have
        // stopped before switching back, and over TCP the simulator outlives the test.
        ASSERT_EQ(Command("Set", "SimSetMode", "-Mode auto"), S_OK);
    }

    static std::string Url() { return std::string("/") + GetParam() + "/IOSYSTEM"; }

    // A command on a connection of its own to the same controller.
    HRESULT Command(const char* access, const char* command, const char* options) {
        // A command can fail in three places: making the factory, making the connection, or the
        // call itself. Those come back as the HRESULT; if the call worked, the result is the
        // controller's own status, so S_OK means that the command was carried out.
        zel::ComPtr<IZelConnectionFactory> factory;
        HRESULT hr = CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                      IID_IZelConnectionFactory, factory.put_void());
        if (FAILED(hr)) return hr;
        ZelOutParams out{};
        zel::ComPtr<IZelConnection> c;
        hr = factory->CreateConnection(nullptr, &out, Bstr(Url().c_str()).get(), IID_IZelConnection,
                                       c.put_void());
        VariantClear(&out.data);
        if (FAILED(hr)) return hr;
        // The same structure served CreateConnection. It is cleared and started afresh so that a
        // status left by creating the connection cannot be taken for the command's.
        out = ZelOutParams{};
        hr = c->Execute(nullptr, &out, Bstr(access).get(), Bstr(Url().c_str()).get(),
                        Bstr(command).get(), Bstr(options).get());
        VariantClear(&out.data);
        return FAILED(hr) ? hr : out.status;
    }

    // Waits (bounded) for the callback's first notification.
    static zeltest::Notification Await(FakeCallback& callback) {
        // Polls every millisecond for at most ten seconds. The count must then be exactly one, so
        // a second notification that has already arrived fails the test as well.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (callback.Count() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(callback.Count(), 1u);
        return callback.Last();
    }

    // Inside this class the name means this struct and hides the function Read above, which makes
    // operations for the fake connection. Values are held as double, so digital and analog signals
    // compare the same way.
    struct Read {
        HRESULT hr;
        std::string name;
        double logical, physical;
        ZelIOSignalLogicalState state;
    };
    // bIsDigital tells which member of the union is valid. Both kinds convert to double without
    // loss, so -12.125 written to an analog signal compares equal. The name is copied; the strings
    // in the record stay the caller's to free.
    static Read Values(const ZelIOSignalObjectEx& r) {
        auto value = [&](const ZelIOSignalValue& v) {
            return v.bIsDigital ? static_cast<double>(v.value.digital)
                                : static_cast<double>(v.value.analog);
        };
        return {S_OK, zeltest::Utf8(r.name), value(r.logicalValue), value(r.physicalValue),
                r.logicalState};
    }
    // The record starts zeroed and a failed read leaves its strings null, which SysFreeString
    // accepts, so one path frees in both cases. Values has copied the name before that.
    Read ReadSync(const char* name) {
        ZelIOSignalObjectEx r{};
        const HRESULT hr = access_->ReadSignal(nullptr, Bstr(name).get(), &r);
        Read out = SUCCEEDED(hr) ? Values(r) : Read{hr, "", 0, 0, IOSignalLogicalState_Unknown};
        SysFreeString(r.name);
        SysFreeString(r.unit);
        return out;
    }

    // Static because the suite's set-up and tear-down are static. The derived suite and each
    // instantiation run them again, one after the other, so the one field always holds the current
    // registration.
    static inline DWORD cookie_ = 0;
    zel::ComPtr<IZelIOSystem> io_;
    zel::ComPtr<IZelIOSignalAccess> access_;
};

// Sends each write once synchronously and once asynchronously, then reads the signal back, so that
// a refusal is seen to change nothing as well as to report the right status and text.
TEST_P(ControllerAccess, WritesOfEveryKindAndTheRefusalsSynchronousAndAsynchronous) {
    struct Case {
        const char* name;
        double value;
        HRESULT status;
        const char* says;  // the controller's text on a refusal
        double logical, physical;
    };
    // The last two numbers are the logical and physical values expected afterwards; for a refused
    // write they are what the cell starts with, 7 for gi and 1.5 for ao. 4294967296 is one more
    // than go can hold. do_manual has access level 8, which lacks the bit 16 that automatic mode
    // asks for.
    const Case cases[] = {
        {"do", 1, S_OK, "", 1, 1},
        {"go", 4294967295.0, S_OK, "", 4294967295.0, 4294967295.0},
        {"ao", -12.125, S_OK, "", -12.125, -12.125},
        {"di_held", 1, S_OK, "", 1, 0},  // a blocked input: the logical side only
        {"gi", 3, ZEL_E_SIGNAL_NOT_BLOCKED,
         "SignalWrite: \"gi\" is an input and not blocked: an input is written only while it is "
         "blocked",
         7, 7},
        {"do_manual", 1, ZEL_E_SIGNAL_ACCESS,
         "SignalWrite: \"do_manual\" refuses remote writes in automatic mode: its access level 8 "
         "lacks RemoteAuto (16)",
         0, 0},
        {"do", 2, ZEL_E_SIGNAL_RANGE, "SignalWrite: \"do\" cannot hold 2: a DO signal holds 0 or 1",
         0, 0},
        {"go", 4294967296.0, ZEL_E_SIGNAL_RANGE, "cannot hold 4294967296", 0, 0},
        {"ao", std::nan(""), ZEL_E_SIGNAL_RANGE, "cannot hold nan", 1.5, 1.5},
        {"nosuch", 1, ZEL_E_SIGNAL_UNKNOWN, "SignalWrite: no signal \"nosuch\"", 0, 0},
    };
    for (bool async : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(async ? "async " : "sync ") + c.name + " " +
                         std::to_string(c.value));
            // Resets the cell before every case. Without it, do would still be 1 from the first
            // row when the row that writes 2 expects to find 0.
            ASSERT_EQ(Command("Set", "ReCfg", ""), S_OK);
            FakeCallback callback;
            ZelInParams rip = callback.Params(async ? Async : Sync, 5);
            const HRESULT hr = access_->WriteSignal(&rip, Bstr(c.name).get(), c.value);
            if (async) {
                // The asynchronous call returns S_OK even for a write the controller will refuse;
                // the status arrives with the notification.
                EXPECT_EQ(hr, S_OK);
                const auto n = Await(callback);
                EXPECT_EQ(n.status, c.status);
                EXPECT_EQ(n.userDef, 5u);
                if (FAILED(c.status)) {
                    EXPECT_NE(n.text.value_or("").find(c.says), std::string::npos) << *n.text;
                }
            } else {
                EXPECT_EQ(hr, c.status);
                // A synchronous call never uses the callback for the controller's answer. The
                // refusal is in the return value and in the object's error text, which ends with
                // site 3020.
                EXPECT_EQ(callback.Count(), 0u);
                if (FAILED(c.status)) {
                    const std::string text = ErrorText(io_.get()).value_or("");
                    EXPECT_NE(text.find(c.says), std::string::npos) << text;
                    EXPECT_NE(text.find("ZelIOSystemImpl[3020]; "), std::string::npos) << text;
                }
            }
            // A signal that does not exist has no values to compare, so reading it must fail with
            // the same status and the case ends there.
            if (c.status == ZEL_E_SIGNAL_UNKNOWN) {
                EXPECT_EQ(ReadSync(c.name).hr, ZEL_E_SIGNAL_UNKNOWN);
                continue;
            }
            const Read after = ReadSync(c.name);
            ASSERT_EQ(after.hr, S_OK);
            EXPECT_EQ(after.logical, c.logical);
            EXPECT_EQ(after.physical, c.physical);
        }
    }
}

// The mode is changed over another connection and still decides on this object's next write, so it
// is the controller that checks access and not the client.
TEST_P(ControllerAccess, TheOperatingModeDecidesWhichRemoteBitCounts) {
    ASSERT_EQ(Command("Set", "SimSetMode", "-Mode manual"), S_OK);
    EXPECT_EQ(access_->WriteSignal(nullptr, Bstr("do_manual").get(), 1), S_OK);
    // do_manual has RemoteManual only, so automatic mode refuses it again.
    ASSERT_EQ(Command("Set", "SimSetMode", "-Mode auto"), S_OK);
    EXPECT_EQ(access_->WriteSignal(nullptr, Bstr("do_manual").get(), 0), ZEL_E_SIGNAL_ACCESS);
    // Still the 1 written in manual mode: the refused write of 0 had no effect.
    EXPECT_EQ(ReadSync("do_manual").logical, 1);
}

// Follows an asynchronous read through all its steps: the call returns with the record empty, the
// notification brings the raw answer as text, and UnpackReadSignal turns that text into the
// record.
TEST_P(ControllerAccess, ReadOneAsynchronouslyThroughUnpack) {
    // Writes 0.25 first, because the cell starts ao at 1.5; reading 0.25 shows that the answer is
    // current. The number is exact in a float.
    ASSERT_EQ(access_->WriteSignal(nullptr, Bstr("ao").get(), 0.25), S_OK);
    FakeCallback callback;
    ZelInParams rip = callback.Params(Async, 3);
    ZelIOSignalObjectEx r{};
    ASSERT_EQ(access_->ReadSignal(&rip, Bstr("ao").get(), &r), S_OK);
    EXPECT_EQ(r.name, nullptr);  // filled by Unpack, not by the asynchronous call
    const auto n = Await(callback);
    ASSERT_EQ(n.status, S_OK);
    ASSERT_TRUE(n.text);
    zel::Bstr answer = Bstr(n.text->c_str());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The VARIANT borrows the string of answer, which frees it at the end of the test, so v is not
    // cleared.
    v.bstrVal = answer.get();
    ASSERT_EQ(access_->UnpackReadSignal(&v, &r), S_OK);
    const Read got = Values(r);
    EXPECT_EQ(got.name, "ao");
    EXPECT_EQ(got.logical, 0.25);
    EXPECT_EQ(got.physical, 0.25);
    EXPECT_EQ(got.state, IOSignalLogicalState_Unblocked);
    EXPECT_EQ(zeltest::Utf8(r.unit), "U1");
    SysFreeString(r.name);
    SysFreeString(r.unit);

    // A refusal reaches the callback with the controller's text.
    FakeCallback refused;
    rip = refused.Params(Async, 4);
    // An unknown signal does not fail the asynchronous call. The notification then carries the
    // controller's text without a site number, unlike the error text of a synchronous read.
    ASSERT_EQ(access_->ReadSignal(&rip, Bstr("none").get(), &r), S_OK);
    const auto f = Await(refused);
    EXPECT_EQ(f.status, ZEL_E_SIGNAL_UNKNOWN);
    EXPECT_EQ(f.text.value_or(""), "SignalRead: no signal \"none\". ");
}

}  // namespace

// ---- watching the embedded controller ----

namespace watchtest {

// Keeps what a watch delivers; calls must never overlap, and none may come once closed. Marker:
// IZelIOWatchSinkInline or nothing.
template <class... Marker>
class SinkOf final : public zel::client::Object<IZelIOWatchSink, Marker...> {
  public:
    // Checks the rules of delivery on entry, before anything slow: a second call inside at the
    // same time sets overlapped, and a call that begins after the test has set closed sets late. A
    // call already inside when closed is set does not count as late.
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* b) override {
        if (++inside > 1) overlapped = true;
        if (closed) late = true;
        // The delay comes before the lock is taken, so a slow sink does not hold up a test waiting
        // in WaitFor.
        std::this_thread::sleep_for(slow);
        // Runs before this batch is counted below and without the lock, so the hook may call
        // StopWatch or set closed.
        if (then) then(*b);
        {
            std::lock_guard guard(m);
            // A batch is one of three kinds: an error, a full list, or changes. Only changes go
            // into latest and the record counts; a full batch leaves just its names in lastFull. A
            // test that waits on latest therefore needs a change made after the full batch.
            if (FAILED(b->status)) {
                ++errors;
                lastStatus = b->status;
                lastError = b->errorText ? zeltest::Utf8(b->errorText) : "";
            } else if (b->full) {
                ++fulls;
                lastFull.clear();
                for (ULONG i = 0; i < b->count; ++i)
                    lastFull.push_back(zeltest::Utf8(b->signals[i].name));
            } else {
                ++batches;
                records += b->count;
                coalesced += b->coalesced;
                for (ULONG i = 0; i < b->count; ++i)
                    latest[zeltest::Utf8(b->signals[i].name)] =
                        b->signals[i].logicalValue.bIsDigital
                            ? b->signals[i].logicalValue.value.digital
                            : b->signals[i].logicalValue.value.analog;
            }
            grew.notify_all();
        }
        --inside;
        return S_OK;
    }
    // The condition is evaluated with m held, so it may read the plain counters and the map. The
    // result is false if it does not come true within ten seconds.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock guard(m);
        return grew.wait_for(guard, std::chrono::seconds(10), done);
    }

    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, closed{false}, late{false};
    std::chrono::milliseconds slow{0};
    std::function<void(const ZelIOWatchBatch&)> then;  // after the batch is taken in
    std::mutex m;
    std::condition_variable grew;
    // Everything from here down is written under m. The flags above are atomic, because tests set
    // and read them without the lock.
    int fulls = 0, batches = 0, errors = 0;
    HRESULT lastStatus = S_OK;
    std::string lastError;
    uint64_t records = 0, coalesced = 0;
    std::vector<std::string> lastFull;
    std::map<std::string, double> latest;
};

using Sink = SinkOf<>;
using InlineSink = SinkOf<IZelIOWatchSinkInline>;

zel::ComPtr<IZelIOWatch> WatchOf(IUnknown* io) {
    return zeltest::Query<IZelIOWatch>(io, IID_IZelIOWatch);
}

// Selects by signal type. In this cell that gives do, do_manual, go and ao; a change of the input
// gi reaches no watch started with it.
ZelIOSignalSearchProperties Outputs() {
    ZelIOSignalSearchProperties f{};
    f.method = 0x02;
    f.type = ZelIOSignalType_DO | ZelIOSignalType_GO | ZelIOSignalType_AO;
    return f;
}

}  // namespace watchtest

TEST_P(ControllerAccess, WatchFirstBatchThenChangesFromAnotherConnection) {
    using namespace watchtest;
    const auto sink = zel::client::Make<Sink>();  // outlives every watch on it
    auto watch = WatchOf(io_.get());
    ASSERT_TRUE(watch);
    ULONG cookie = 0;
    ASSERT_EQ(watch->StartWatch(Outputs(), {}, sink.get(), &cookie), S_OK)
        << ErrorText(io_.get()).value_or("");
    // The full batch has to arrive before anything is changed. A change made earlier could be part
    // of that batch and would then never appear in latest.
    ASSERT_TRUE(sink->WaitFor([&] { return sink->fulls == 1; }));
    EXPECT_EQ(sink->lastFull, (std::vector<std::string>{"do", "do_manual", "go", "ao"}));
    // A change made through another connection, and one outside the filter.
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name go -Value 77"), S_OK);
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name gi -Value 5"), S_OK);
    ASSERT_EQ(access_->WriteSignal(nullptr, Bstr("ao").get(), 2.5), S_OK);
    // Waits on the number of entries because latest["go"] would itself add an entry of 0. A batch
    // for gi, which is outside the filter, would make it three.
    ASSERT_TRUE(sink->WaitFor([&] { return sink->latest.size() == 2; }));
    EXPECT_EQ(sink->latest["go"], 77);
    EXPECT_EQ(sink->latest["ao"], 2.5);
    EXPECT_EQ(watch->StopWatch(cookie), S_OK);
    // Set only once StopWatch has returned, because the promise under test starts there: no call
    // after that. The change and the short wait that follow give a stray call the chance to show.
    sink->closed = true;
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name go -Value 78"), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sink->late);
    EXPECT_FALSE(sink->overlapped);
    // Back to the test's own reference: the stopped watch must have let go of the sink.
    EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);
}

TEST_P(ControllerAccess, WatchCoalescesUnderASlowSinkAndStopsWhileChangesFlow) {
    using namespace watchtest;
    const auto sink = zel::client::Make<Sink>();
    auto watch = WatchOf(io_.get());
    // Every call takes at least 5 ms, so changes can arrive faster than the sink takes them and
    // have to be folded together.
    sink->slow = std::chrono::milliseconds(5);
    ULONG cookie = 0;
    ASSERT_EQ(watch->StartWatch(Outputs(), {}, sink.get(), &cookie), S_OK);
    ASSERT_TRUE(sink->WaitFor([&] { return sink->fulls == 1; }));
    constexpr int kChanges = 2000;
    for (int i = 1; i <= kChanges; ++i)
        ASSERT_EQ(Command("Set", "SimSetValue", ("-Name go -Value " + std::to_string(i)).c_str()),
                  S_OK);
    // Nothing lost that is not counted; the latest value wins.
    EXPECT_TRUE(sink->WaitFor([&] { return sink->records + sink->coalesced == kChanges; }))
        << sink->records << " + " << sink->coalesced;
    // Fewer than 1000 batches for 2000 changes shows that folding really took place. The last
    // value must arrive however many were folded.
    EXPECT_LT(sink->batches, kChanges / 2);
    EXPECT_EQ(sink->latest["go"], kChanges);

    // Stopped while a writer keeps changing: nothing after StopWatch returns.
    std::atomic<bool> running{true};
    std::thread writer([&] {
        // Alternates 0 and 1, the two values do can hold, so the signal keeps changing while the
        // watch is stopped.
        for (int i = 0; running; ++i)
            Command("Set", "SimSetValue", ("-Name do -Value " + std::to_string(i % 2)).c_str());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(watch->StopWatch(cookie), S_OK);
    sink->closed = true;
    // The writer is still running during this wait, so a watch that was not really stopped would
    // have batches to deliver.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    running = false;
    writer.join();
    EXPECT_FALSE(sink->late);
    EXPECT_FALSE(sink->overlapped);
}

// A sink that says it returns at once is called on the thread that read its batches, with many
// of them on their way: it gets every change it keeps up with, well beyond one window of pushes;
// one that is slow all the same gets the rest counted; and it may stop its own watch from within.
TEST_P(ControllerAccess, AnInlineSinkGetsEveryChangeItKeepsUpWithAndCountsTheRest) {
    using namespace watchtest;
    const auto sink = zel::client::Make<InlineSink>();
    auto watch = WatchOf(io_.get());
    ULONG cookie = 0;
    ASSERT_EQ(watch->StartWatch(Outputs(), {}, sink.get(), &cookie), S_OK);
    ASSERT_TRUE(sink->WaitFor([&] { return sink->fulls == 1; }));
    // 192 changes against a window of 64 pushes per watch. If the client did not allow new pushes
    // as it takes old ones, changes would stop arriving before the end.
    constexpr int kOneByOne = 3 * 64;  // three windows: a window not given back stalls here
    for (int i = 1; i <= kOneByOne; ++i)
        ASSERT_EQ(Command("Set", "SimSetValue", ("-Name go -Value " + std::to_string(i)).c_str()),
                  S_OK);
    ASSERT_TRUE(sink->WaitFor([&] { return sink->latest["go"] == kOneByOne; }))
        << sink->records << " + " << sink->coalesced;
    // The sum is checked and not the records alone: on w4, with one push at a time, a change may
    // be folded into a later batch and still count.
    EXPECT_EQ(sink->records + sink->coalesced, std::uint64_t{kOneByOne});

    // Slow although it said otherwise: what it cannot take is coalesced and counted.
    sink->slow = std::chrono::milliseconds(2);
    constexpr int kBurst = 400;
    std::thread writer([&] {
        for (int i = 1; i <= kBurst; ++i)
            Command("Set", "SimSetValue", ("-Name ao -Value " + std::to_string(i)).c_str());
    });
    writer.join();
    // Both conditions are needed: the last value shows that the end of the burst arrived, and the
    // sum, 192 + 400 = 592, that every change was delivered or counted.
    EXPECT_TRUE(sink->WaitFor([&] {
        return sink->latest["ao"] == kBurst &&
               sink->records + sink->coalesced == kOneByOne + kBurst;
    })) << sink->records
        << " + " << sink->coalesced;
    EXPECT_FALSE(sink->overlapped);

    // Stopped from within its own call: that call is the last.
    sink->slow = std::chrono::milliseconds(0);
    HRESULT stopped = E_FAIL;
    // Acts on the first batch of changes and, once StopWatch has succeeded, not again. StopWatch
    // is called here from inside the sink's own call, so it must not wait for that call to end, or
    // it would wait for itself.
    sink->then = [&](const ZelIOWatchBatch& b) {
        if (b.full || b.count == 0 || stopped == S_OK) return;
        stopped = watch->StopWatch(cookie);
        sink->closed = true;
    };
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name go -Value 1"), S_OK);
    ASSERT_TRUE(sink->WaitFor([&] { return sink->closed.load(); }));
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name go -Value 2"), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(stopped, S_OK);
    EXPECT_FALSE(sink->late);
    EXPECT_FALSE(sink->overlapped);
}

// A connection's own sink that loses the records of the first batch of changes, as the server's
// relay does when it has no memory for them: the next batch must be a full one.
class LosingSink final : public IZelConnectionWatchSink {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IZelConnectionWatchSink)
                   ? static_cast<IZelConnectionWatchSink*>(this)
                   : nullptr;
        if (*ppv) AddRef();
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // The object lives on the stack, so Release only counts and never deletes. The count starts at
    // 1 for the test itself, and the test ends by checking that it is 1 again.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnWatch(ULONG, HRESULT status, LONG full, BSTR records,
                                      ULONGLONG) override {
        std::lock_guard guard(m);
        // Keeps the order of batches as letters: e for an error, F for a full one, c for changes.
        kinds.push_back(FAILED(status) ? 'e' : full ? 'F' : 'c');
        if (!full && SUCCEEDED(status)) latest = zeltest::Utf8(records);
        grew.notify_all();
        // Fails only when the history is exactly F then c, which happens once. Every later batch
        // is accepted, so the recovery can be watched to its end.
        return kinds == std::vector<char>{'F', 'c'} ? E_OUTOFMEMORY : S_OK;
    }
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock guard(m);
        return grew.wait_for(guard, std::chrono::seconds(10), done);
    }
    std::atomic<ULONG> refs{1};
    std::mutex m;
    std::condition_variable grew;
    std::vector<char> kinds;
    std::string latest;
};

TEST_P(ControllerAccess, ABatchTheSinkCouldNotTakeIsFollowedByAFullOne) {
    // Talks to the connection module directly, without an IO system object, because the sink's
    // return value matters at this level.
    zel::ComPtr<IZelConnectionFactory> factory;
    ASSERT_EQ(CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                               IID_IZelConnectionFactory, factory.put_void()),
              S_OK);
    ZelOutParams out{};
    zel::ComPtr<IZelConnectionWatch> connection;
    ASSERT_EQ(factory->CreateConnection(nullptr, &out, Bstr(Url().c_str()).get(),
                                        IID_IZelConnectionWatch, connection.put_void()),
              S_OK);
    VariantClear(&out.data);
    LosingSink sink;
    ULONG cookie = 0;
    // Selects the one signal go by name and in the extended form, so each batch is about a single
    // record.
    const char* kGo =
        "-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 -Ex 1 -Name go -Method2 0 -Invert2 0 -Ex2 "
        "1 ";
    ASSERT_EQ(connection->StartWatch(Bstr(Url().c_str()).get(), Bstr(kGo).get(), &sink, &cookie),
              S_OK);
    // Waits for the full batch first; otherwise 41 could already be in it and no batch of changes
    // would follow to be lost.
    ASSERT_TRUE(sink.WaitFor([&] { return sink.kinds.size() == 1; }));
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name go -Value 41"), S_OK);
    ASSERT_TRUE(sink.WaitFor([&] { return sink.kinds.size() == 2; }));
    // The lost change is in the full batch that follows; changes after it come as before.
    ASSERT_TRUE(sink.WaitFor([&] { return sink.kinds.size() == 3; }));
    // Sent only after the third batch is in. Sooner, 42 could become part of the repeated full
    // batch, and the fourth one, which shows normal delivery again, would not come.
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name go -Value 42"), S_OK);
    ASSERT_TRUE(sink.WaitFor([&] { return sink.kinds.size() == 4; }));
    EXPECT_EQ(sink.kinds, (std::vector<char>{'F', 'c', 'F', 'c'}));
    EXPECT_NE(sink.latest.find(";42;"), std::string::npos) << sink.latest;
    EXPECT_EQ(connection->StopWatch(cookie), S_OK);
    // The sink is declared after the connection and so is destroyed first. Releasing the
    // connection here ends its use of the sink in time and lets the count be checked.
    connection.reset();
    EXPECT_EQ(sink.refs, 1u);
}

// Watches are independent of one another: three on the fixture's object and one on a second object
// all see a change, and releasing one object ends its watch alone.
TEST_P(ControllerAccess, ManyWatchesOnOneObjectTwoObjectsAndTheLastRelease) {
    using namespace watchtest;
    auto other = zeltest::NewObject(1);
    ASSERT_EQ(other->Init(Bstr(Url().c_str()).get()), S_OK);
    zel::ComPtr<Sink> sinks[4];
    for (auto& s : sinks) s = zel::client::Make<Sink>();
    ULONG cookies[4] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(WatchOf(io_.get())->StartWatch(Outputs(), {}, sinks[i].get(), &cookies[i]), S_OK);
    ASSERT_EQ(WatchOf(other.get())->StartWatch(Outputs(), {}, sinks[3].get(), &cookies[3]), S_OK);
    // A change before a watch's full batch is made is part of it.
    for (auto& s : sinks) ASSERT_TRUE(s->WaitFor([&] { return s->fulls == 1; }));
    ASSERT_EQ(access_->WriteSignal(nullptr, Bstr("go").get(), 9), S_OK);
    for (auto& s : sinks) EXPECT_TRUE(s->WaitFor([&] { return s->latest["go"] == 9; }));
    // The other object's last Release ends its watch; this object's go on.
    other.reset();
    sinks[3]->closed = true;
    // Checked directly after the release with no waiting, so the last Release must have ended the
    // watch and dropped the sink before it returned.
    EXPECT_EQ(zeltest::RefCount(sinks[3].get()), 1u);
    ASSERT_EQ(access_->WriteSignal(nullptr, Bstr("go").get(), 10), S_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sinks[i]->WaitFor([&] { return sinks[i]->latest["go"] == 10; }));
    // access_ refers to the same object as io_. Both have to go before the object sees its last
    // release and ends the three watches still running.
    access_.reset();
    io_.reset();
    for (auto& s : sinks) s->closed = true;
    EXPECT_EQ(Command("Set", "SimSetValue", "-Name go -Value 11"), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& s : sinks) {
        EXPECT_FALSE(s->late);
        EXPECT_EQ(zeltest::RefCount(s.get()), 1u);
    }
}

// ---- over TCP only ----

namespace {

// For tests that stop the simulator, rename it or depend on sockets. They work on Tcp() directly,
// so this suite is instantiated for wt only.
class TcpAccess : public ControllerAccess {};

TEST_P(TcpAccess, ControllerStoppedAndStartedAgainGivesAnErrorBatchThenAFreshFullBatch) {
    using namespace watchtest;
    const auto sink = zel::client::Make<Sink>();
    auto watch = WatchOf(io_.get());
    ULONG cookie = 0;
    ASSERT_EQ(watch->StartWatch(Outputs(), {}, sink.get(), &cookie), S_OK);
    ASSERT_TRUE(sink->WaitFor([&] { return sink->fulls == 1; }));
    ASSERT_EQ(access_->WriteSignal(nullptr, Bstr("go").get(), 5), S_OK);
    // Leaves go at 5 in latest, so the 12 awaited at the end can only come from a change made on
    // the restarted controller.
    ASSERT_TRUE(sink->WaitFor([&] { return sink->latest["go"] == 5; }));

    Tcp().Stop();
    ASSERT_TRUE(sink->WaitFor([&] { return sink->errors == 1; }));
    {
        // The link keeps trying while the controller is away and may deliver another error batch
        // at any moment, so the status and text are read under the lock.
        std::lock_guard guard(sink->m);
        // The Win32 error wrapped as an HRESULT: the low word 4D4 is 1236.
        EXPECT_EQ(sink->lastStatus, static_cast<HRESULT>(0x800704D4));  // ERROR_CONNECTION_ABORTED
        EXPECT_NE(sink->lastError.find("Watch lost its connection"), std::string::npos)
            << sink->lastError;
        EXPECT_NE(sink->lastError.find("starts again once the controller is back"),
                  std::string::npos);
    }
    // While it is away the link keeps trying; the sink hears of a new reason once, not of
    // every try.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::string why;
    ASSERT_TRUE(Tcp().Start(&why)) << why;
    // The test does not start the watch again. The second full batch comes from the same watch,
    // which is why the old cookie still stops it below.
    ASSERT_TRUE(sink->WaitFor([&] { return sink->fulls == 2; }));
    EXPECT_EQ(sink->lastFull, (std::vector<std::string>{"do", "do_manual", "go", "ao"}));
    // One error for the lost connection and at most one more for the failure to connect again,
    // although several tries fit into the time it was away.
    EXPECT_LE(sink->errors, 2);
    // The new controller's changes arrive.
    ASSERT_EQ(access_->WriteSignal(nullptr, Bstr("go").get(), 12), S_OK);
    EXPECT_TRUE(sink->WaitFor([&] { return sink->latest["go"] == 12; }));
    EXPECT_EQ(watch->StopWatch(cookie), S_OK);
    EXPECT_FALSE(sink->overlapped);
    EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);
}

TEST_P(TcpAccess, ASocketThatCarriesAWatchIsNotClosedAsIdle) {
    using namespace watchtest;
    const std::string ini = testing::TempDir() + "zel-watch-idle.ini";
    { std::ofstream(ini) << "[connection]\nidle-close-ms = 100\n"; }
    // Has to be set before the new object is made and bound, since the fixture's object was bound
    // without this setting. It is taken back at the end so that later tests run with the usual
    // configuration.
    SetEnv("ZELIO_CONFIG", ini);
    auto io = zeltest::NewObject(2);
    ASSERT_EQ(io->Init(Bstr(Url().c_str()).get()), S_OK) << ErrorText(io.get()).value_or("");
    const auto sink = zel::client::Make<Sink>();
    ULONG cookie = 0;
    ASSERT_EQ(WatchOf(io.get())->StartWatch(Outputs(), {}, sink.get(), &cookie), S_OK);
    ASSERT_TRUE(sink->WaitFor([&] { return sink->fulls == 1; }));
    // Four times the configured 100 ms without any traffic, long enough for an idle socket to be
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(Command("Set", "SimSetValue", "-Name go -Value 31"), S_OK);
    EXPECT_TRUE(sink->WaitFor([&] { return sink->latest["go"] == 31; }));
    EXPECT_EQ(sink->errors, 0) << sink->lastError;
    // Still the one full batch from the start. A socket closed and quietly opened again would have
    // brought a second.
    EXPECT_EQ(sink->fulls, 1);
    EXPECT_EQ(WatchOf(io.get())->StopWatch(cookie), S_OK);
    io.reset();
    SetEnv("ZELIO_CONFIG", "");
    std::remove(ini.c_str());
}

TEST_P(TcpAccess, AControllerOfVersion2IsNeverAskedToWatch) {
    using namespace watchtest;
    // Welcomes clients with version 2 and records the commands it receives, so the test can tell a
    // refusal made by the client from one sent by a controller.
    zeltest::FakeController old(zel::wire::EncodeWelcome(2, "version 2"),
                                zeltest::FakeController::Ran);
    Tcp().Name("old=" + old.Endpoint());
    auto io = zeltest::NewObject(2);
    ASSERT_EQ(io->Init(Bstr("/old/IOSYSTEM").get()), S_OK) << ErrorText(io.get()).value_or("");
    auto watch = WatchOf(io.get());
    const auto sink = zel::client::Make<Sink>();
    // First while the link still connects, then on the link it has.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Starts at 7 so that the 0 expected afterwards shows the failed call set it.
        ULONG cookie = 7;
        EXPECT_EQ(watch->StartWatch(Outputs(), {}, sink.get(), &cookie), E_NOTIMPL);
        EXPECT_EQ(cookie, 0u);
        const std::string text = ErrorText(io.get()).value_or("");
        EXPECT_NE(text.find("Watches need protocol version 3, and the controller speaks version 2: "
                            "controller \"old\" at " +
                            old.Endpoint()),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);
    const auto commands = old.Commands();
    // The refusal has to come from the client's side: no WatchStart may have been sent to a
    // controller that would not know it.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "WatchStart"), 0);
    watch.reset();
    io.reset();
    Tcp().Name("");
}

TEST_P(TcpAccess, AWatchStartLeftUnansweredEndsWithinTheCallersTimeoutAndLeavesNothingRunning) {
    // A controller of version 4 that holds every WatchStart until the test lets it start them,
    // late, each with a full batch at once: past their deadlines, which it ignores.
    using namespace watchtest;
    using zeltest::FakeController;
    // The first function answers requests as they come, with an empty string standing for no
    // answer yet. The second makes the late answer once Release is called: the successful start
    // and its first push, sent together.
    FakeController held(
        zel::wire::EncodeWelcome2(4, "held", 0, 1, ""),
        [](const zel::wire::Frame& f) {
            return f.command == "WatchStart" ? "" : FakeController::Ran(f);
        },
        [](const zel::wire::Frame& f) {
            return FakeController::Ran(f) +
                   zel::wire::EncodePush(f.id, true, 0, "do1;IOSigDO;u;1;0;0;0;0;0;1;U1;31\t");
        });
    Tcp().Name("held=" + held.Endpoint());
    // Set before the object is bound. It is the limit for the two cases that give none of their
    // own, and differs enough from 200 to show which one was used.
    SetEnv("ZELIO_TIMEOUT_MS", "1500");
    auto io = zeltest::NewObject(2);
    ASSERT_EQ(io->Init(Bstr("/held/IOSYSTEM").get()), S_OK) << ErrorText(io.get()).value_or("");
    const auto watch2 = zeltest::Query<IZelIOWatch2>(io.get(), IID_IZelIOWatch2);
    ASSERT_TRUE(watch2);
    // waitsMs is checked twice: against the measured time and as the number in the error text. A
    // timeoutMs of 0 falls back to the configured 1500.
    struct Case {
        const char* label;
        bool old;         // IZelIOWatch::StartWatch
        ULONG timeoutMs;  // the caller's
        int waitsMs;      // what the start should wait
    } cases[] = {
        {"StartWatch2 within 200 ms", false, 200, 200},
        {"StartWatch2 with 0: timeout-ms", false, 0, 1500},
        {"StartWatch: timeout-ms", true, 0, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto sink = zel::client::Make<Sink>();
        ZelInParams rip{nullptr, nullptr, Sync, c.timeoutMs, 0, 0, 0};
        ULONG cookie = 7;
        const auto began = std::chrono::steady_clock::now();
        const HRESULT hr = c.old ? watch2->StartWatch(Outputs(), {}, sink.get(), &cookie)
                                 : watch2->StartWatch2(&rip, Outputs(), {}, sink.get(), &cookie);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began)
                                .count();
        // The Win32 error ERROR_TIMEOUT wrapped as an HRESULT: the low word 5B4 is 1460.
        EXPECT_EQ(hr, HRESULT(0x800705B4));
        EXPECT_EQ(cookie, 0u);
        // Allows 20 ms less for the coarseness of timers and up to a second more for a busy
        // machine: a limit of 200 ms passes from 180 up to 1199.
        EXPECT_GE(waited, c.waitsMs - 20);
        EXPECT_LT(waited, c.waitsMs + 1000);
        const std::string text = ErrorText(io.get()).value_or("");
        for (const std::string& part :
             {"Request \"WatchStart\" got no answer within " + std::to_string(c.waitsMs) + " ms",
              std::string("no watch is left running: one the controller starts after all is "
                          "stopped at once, and the sink is never called"),
              std::string("ZelIOSystemImpl[3330]; ")})
            EXPECT_NE(text.find(part), std::string::npos) << text;

        // Started late after all, it is stopped at once, and its batch goes nowhere.
        const auto requests = held.Requests();
        ASSERT_FALSE(requests.empty());
        ASSERT_EQ(requests.back().command, "WatchStart");
        // On the wire a watch is known by the id of the request that started it. If WatchStart was
        // request 5, the stop expected is "-cookie 5".
        const std::string stop = "-cookie " + std::to_string(requests.back().id);
        held.Release();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto stopped = [&] {
            for (const zel::wire::Frame& f : held.Requests())
                if (f.command == "WatchStop" && f.options == stop) return true;
            return false;
        };
        while (!stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(stopped()) << "no WatchStop " << stop;
        // Gives the push that came with the late start time to go astray. The sink must have had
        // no batch of any kind and hold no reference from the abandoned start.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard guard(sink->m);
            EXPECT_EQ(sink->fulls + sink->batches + sink->errors, 0);
        }
        EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);
    }
    // The object goes first, then the timeout and the extra name are taken back, so the tests that
    // follow find the environment as it was.
    io.reset();
    SetEnv("ZELIO_TIMEOUT_MS", "");
    Tcp().Name("");
}

INSTANTIATE_TEST_SUITE_P(Embedded, ControllerAccess, ::testing::Values(kEmbedded));
// wt and w4 run the same tests, so each holds for many pushes on their way as well as for one at a
// time.
INSTANTIATE_TEST_SUITE_P(Tcp, ControllerAccess, ::testing::Values(kTcp, kTcp4));
INSTANTIATE_TEST_SUITE_P(Tcp, TcpAccess, ::testing::Values(kTcp));

}  // namespace
