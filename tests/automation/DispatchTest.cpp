// The automation object model as late-bound clients reach it, through IDispatch on the
// registered ZelIOSystem.dll and the platform's type information: the variant type of every
// property, the forms script engines call in, exceptions, events through connection points and
// their enumerators, writes, reads and watches, reference counts, and what is left after many
// searches.
#include "automation/ZelAutomation.h"
#include "service/types/ZelIOWriteWatch.h"
#include "tests/module/ModuleExports.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>
#include <olectl.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using zel::ComPtr;
using zeltest::Ole;
using zeltest::Utf8;

std::string ProgramDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    return p.substr(0, p.find_last_of("\\/"));
}

// Looks the name up at run time, as a late-bound client does. A failed lookup is recorded as a
// test failure but does not stop the test; id is preset so that the call that follows has a
// defined value.
DISPID Id(IDispatch* d, const char* name) {
    zeltest::OleString wide = Ole(name);
    LPOLESTR names[] = {wide.data()};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) << name;
    return id;
}

// Invokes id with args (first to last); the result, or VT_ERROR holding the failure, with the
// exception's description in *why.
zel::Variant Call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args = {},
                  std::string* why = nullptr) {
    // DISPPARAMS wants the arguments last to first: for {lamp, on}, on is rgvarg[0] and lamp is
    // rgvarg[1]. The copies are shallow, so strings and objects stay the caller's and must outlive
    // the call.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // A property put has to name its new value DISPID_PROPERTYPUT. Named arguments come first in
    // rgvarg, which is where the reversal has placed the last argument.
    DISPID named = DISPID_PROPERTYPUT;
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    zel::Variant result;
    EXCEPINFO info{};
    UINT argErr = 0;
    const HRESULT hr =
        d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result.get(), &info, &argErr);
    if (FAILED(hr)) {
        // Failures come back in one shape: the scode is the one from the exception when there was
        // one, otherwise the HRESULT of Invoke itself. The text is joined as "description |
        // source", which is why tests look for "| ZelIOSystem".
        result.clear();
        result.get()->vt = VT_ERROR;
        result.get()->scode = hr == DISP_E_EXCEPTION ? info.scode : hr;
        if (why) *why = Utf8(info.bstrDescription) + " | " + Utf8(info.bstrSource);
    }
    // The caller owns the strings of an EXCEPINFO. After a success they are still null from the
    // initialization, which SysFreeString accepts.
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);
    return result;
}

// Passes both flags, as script engines do when the syntax does not tell a method from a property,
// so one helper serves both kinds of member.
zel::Variant Get(IDispatch* d, const char* name, std::vector<VARIANT> args = {}) {
    return Call(d, Id(d, name), DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(args));
}

// The variant borrows the string without copying it: s must live until the call is over, and the
// variant must not be cleared, or the string would be freed twice.
VARIANT Str(const zel::Bstr& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s.get();
    return v;
}
VARIANT Long(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}
// Borrows p without AddRef, so this variant must not be cleared either. That also suits recorders
// on the stack.
VARIANT Disp(IDispatch* p) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = p;
    return v;
}

// Callers pass a temporary variant, which drops its reference at the end of the statement; the
// returned pointer holds one of its own. Anything but an object gives an empty pointer, including
// the VT_ERROR of a failed Call, so the failure shows at the caller's ASSERT_TRUE.
ComPtr<IDispatch> AsDispatch(const zel::Variant& v) {
    if (v.get()->vt != VT_DISPATCH || !v.get()->pdispVal) return {};
    return ComPtr<IDispatch>(v.get()->pdispVal);
}

// Release returns the count after the temporary reference is gone, so the result is the number
// held by others, the caller's own pointer included.
LONG RefCount(IUnknown* p) {
    p->AddRef();
    return static_cast<LONG>(p->Release());
}

// Records what it is called with: the callback's default method and the events' Completed.
class Recorder final : public IDispatch {
  public:
    // The -1 defaults tell a value that was never set from a real 0. The reference in result keeps
    // the collection usable after Invoke has returned, for as long as the record is in calls.
    struct Call {
        DISPID id = 0;
        std::vector<VARTYPE> types;
        LONG first = 0;  // the first argument as a number, where it is one
        LONG code = -1;  // the result code argument
        std::string text;
        LONG count = -1;  // the result collection's Count
        ComPtr<IDispatch> result;
    };

    // The events interface is a dispinterface, which adds no vtable entries to IDispatch, so the
    // same pointer answers for all three.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, DIID__IZelAutoEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Never deletes, because recorders live on a test's stack. The count starts at 1 for the test
    // itself, so 1 at the end means that nobody else still holds the recorder.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    // With neither type information nor names on offer, a recorder can only be called by
    // identifiers the caller already knows: DISPID_VALUE for a callback, ZEL_DISPID_COMPLETED for
    // the event.
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    // Expects at least three arguments. A callback gets (result, code, text), and the event gets
    // (request number, result, code, text). Counted from the end, both have the text at 0, the
    // code at 1 and the result at 2, so one body reads either form.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        Call c;
        c.id = id;
        // DISPPARAMS lists the arguments last to first.
        for (UINT i = p->cArgs; i-- > 0;) c.types.push_back(p->rgvarg[i].vt);
        // The first argument is the last element. For the event, index 3 is the request number;
        // for a callback, index 2 is the result itself, so first is filled in only when that
        // result is a number, such as a count.
        const VARIANT* first = &p->rgvarg[p->cArgs - 1];
        if (first->vt == VT_I4) c.first = first->lVal;
        // Both forms end in the result, the result code and the text.
        const VARIANT& result = p->rgvarg[2];
        // Calls back into the object model while it is still delivering. A result that is not an
        // object leaves count at -1.
        if (result.vt == VT_DISPATCH && result.pdispVal) {
            zel::Variant n = Get(result.pdispVal, "Count");
            c.count = n.get()->lVal;
            c.result = ComPtr<IDispatch>(result.pdispVal);
        }
        c.code = p->rgvarg[1].lVal;
        c.text = Utf8(p->rgvarg[0].bstrVal);
        calls.push_back(c);
        return S_OK;
    }

    std::vector<Call> calls;
    LONG refs_ = 1;
};

class Dispatch : public ::testing::Test {
  protected:
    // Runs once for the suite. COM is initialized first, then both DLLs beside the test program
    // register themselves, so that Root can find the class by its ProgID.
    static void SetUpTestSuite() {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        for (const char* m : {"ZelIOSystem.dll", "ZelConnection.dll"}) {
            const auto exports = zeltest::LoadModuleExports((ProgramDir() + "\\" + m).c_str());
            ASSERT_TRUE(exports.DllRegisterServer);
            ASSERT_EQ(S_OK, exports.DllRegisterServer()) << m;
        }
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    // A null url leaves the object unbound, for tests of calls made before Init. Failures are only
    // recorded here, since ASSERT cannot be used in a function that returns a value; callers check
    // the pointer.
    static ComPtr<IDispatch> Root(const char* url = "/sim/IOSYSTEM") {
        CLSID clsid{};
        EXPECT_EQ(S_OK, CLSIDFromProgID(ZEL_AUTOMATION_PROGID, &clsid));
        ComPtr<IDispatch> io;
        EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                         io.put_void()));
        if (io && url) {
            zel::Bstr u = zeltest::Bstr(url);
            // Init returns nothing, so VT_EMPTY means success; a failure would come back from Call
            // as VT_ERROR.
            EXPECT_EQ(VT_EMPTY,
                      Call(io.get(), Id(io.get(), "Init"), DISPATCH_METHOD, {Str(u)}).get()->vt);
        }
        return io;
    }
};

TEST_F(Dispatch, EveryPropertyHasItsVariantType) {
    ComPtr<IDispatch> io = Root();
    ASSERT_TRUE(io);
    const zel::Bstr ai = zeltest::Bstr("ai_*"), di = zeltest::Bstr("di_*");
    // Two searches are needed because the type of Value depends on the signal: VT_I4 for the di_*
    // record, VT_R8 for the ai_* one.
    ComPtr<IDispatch> signals = AsDispatch(Get(io.get(), "SignalsEx", {Str(di)}));
    ComPtr<IDispatch> analog = AsDispatch(Get(io.get(), "Signals", {Str(ai)}));
    ComPtr<IDispatch> units = AsDispatch(Get(io.get(), "Units"));
    ComPtr<IDispatch> buses = AsDispatch(Get(io.get(), "Buses"));
    ASSERT_TRUE(signals && analog && units && buses);
    ComPtr<IDispatch> signal = AsDispatch(Get(signals.get(), "Item", {Long(1)}));
    ComPtr<IDispatch> analogSignal = AsDispatch(Get(analog.get(), "Item", {Long(1)}));
    ComPtr<IDispatch> unit = AsDispatch(Get(units.get(), "Item", {Long(1)}));
    ComPtr<IDispatch> bus = AsDispatch(Get(buses.get(), "Item", {Long(1)}));
    ComPtr<IDispatch> filter = AsDispatch(Get(io.get(), "NewSignalFilter"));
    ComPtr<IDispatch> unitFilter = AsDispatch(Get(io.get(), "NewUnitFilter"));
    ComPtr<IDispatch> busFilter = AsDispatch(Get(io.get(), "NewBusFilter"));
    ASSERT_TRUE(signal && analogSignal && unit && bus && filter && unitFilter && busFilter);

    // The table holds plain pointers, kept alive by the ComPtr variables above. Its members are
    // read without arguments, so Wait and the counts are also exercised with their optional
    // arguments left out.
    struct Case {
        IDispatch* object;
        const char* member;
        VARTYPE vt;
    } cases[] = {
        {io.get(), "Url", VT_BSTR},
        {io.get(), "Timeout", VT_I4},
        {io.get(), "LastError", VT_BSTR},
        {io.get(), "IsAnySignalBlocked", VT_BOOL},
        {io.get(), "CountSignals", VT_I4},
        {io.get(), "CountUnits", VT_I4},
        {io.get(), "CountBuses", VT_I4},
        {io.get(), "Wait", VT_BOOL},
        {signals.get(), "Count", VT_I4},
        {signals.get(), "_NewEnum", VT_UNKNOWN},
        {signal.get(), "Name", VT_BSTR},
        {signal.get(), "Type", VT_BSTR},
        {signal.get(), "Value", VT_I4},
        {signal.get(), "Time", VT_DATE},
        {signal.get(), "TimeMs", VT_R8},
        {signal.get(), "Quality", VT_BSTR},
        {signal.get(), "LogicalValue", VT_I4},
        {signal.get(), "PhysicalValue", VT_I4},
        {signal.get(), "PhysicalTime", VT_DATE},
        {signal.get(), "PhysicalQuality", VT_BSTR},
        {signal.get(), "Blocked", VT_BOOL},
        {signal.get(), "Unit", VT_BSTR},
        {signal.get(), "Access", VT_I4},
        {analogSignal.get(), "Value", VT_R8},
        {unit.get(), "Name", VT_BSTR},
        {unit.get(), "Type", VT_BSTR},
        {unit.get(), "Bus", VT_BSTR},
        {unit.get(), "Address", VT_BSTR},
        {unit.get(), "LogicalState", VT_BSTR},
        {unit.get(), "PhysicalState", VT_BSTR},
        {unit.get(), "Access", VT_I4},
        {bus.get(), "Name", VT_BSTR},
        {bus.get(), "Type", VT_BSTR},
        {bus.get(), "LogicalState", VT_BSTR},
        {bus.get(), "PhysicalState", VT_BSTR},
        {bus.get(), "Access", VT_I4},
        {filter.get(), "Name", VT_BSTR},
        {filter.get(), "Types", VT_BSTR},
        {filter.get(), "Unit", VT_BSTR},
        {filter.get(), "Bus", VT_BSTR},
        {filter.get(), "Category", VT_BSTR},
        {filter.get(), "Blocked", VT_BOOL},
        {filter.get(), "Inverted", VT_BOOL},
        {unitFilter.get(), "Type", VT_BSTR},
        {unitFilter.get(), "Disabled", VT_BOOL},
        {busFilter.get(), "Stopped", VT_BOOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        // A call that fails yields VT_ERROR, which matches no entry, so this catches failures as
        // well as wrong types.
        EXPECT_EQ(Get(c.object, c.member).get()->vt, c.vt);
    }
    for (const char* m : {"Signals", "SignalsEx", "Units", "Buses", "NewSignalFilter"}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(Get(io.get(), m).get()->vt, VT_DISPATCH);
    }
    // Item cannot join the loop above because it needs an index.
    EXPECT_EQ(Get(signals.get(), "Item", {Long(1)}).get()->vt, VT_DISPATCH);
}

TEST_F(Dispatch, TheFormsScriptEnginesCallIn) {
    ComPtr<IDispatch> io = Root();
    ComPtr<IDispatch> c = AsDispatch(Get(io.get(), "Signals"));
    ASSERT_TRUE(c);
    // The enumerator as a method and as a property; Item as a method (JScript's c.Item(1)) and
    // as the default member.
    for (WORD flags : {WORD(DISPATCH_METHOD), WORD(DISPATCH_PROPERTYGET)}) {
        // DISPID_NEWENUM is the fixed identifier behind For Each. The variant holds a plain
        // IUnknown, and the client has to query it for IEnumVARIANT.
        zel::Variant e = Call(c.get(), DISPID_NEWENUM, flags);
        ASSERT_EQ(e.get()->vt, VT_UNKNOWN);
        ComPtr<IEnumVARIANT> en;
        EXPECT_EQ(S_OK, e.get()->punkVal->QueryInterface(IID_IEnumVARIANT, en.put_void()));
    }
    EXPECT_EQ(Call(c.get(), Id(c.get(), "Item"), DISPATCH_METHOD, {Long(2)}).get()->vt,
              VT_DISPATCH);
    EXPECT_EQ(Call(c.get(), DISPID_VALUE, DISPATCH_PROPERTYGET, {Long(2)}).get()->vt, VT_DISPATCH);

    // A property put, and a property get that takes no arguments.
    ComPtr<IDispatch> f = AsDispatch(Get(io.get(), "NewSignalFilter"));
    const zel::Bstr types = zeltest::Bstr("DI,AO");
    // The result of the put is not looked at; reading the property back shows that it took effect.
    Call(f.get(), Id(f.get(), "Types"), DISPATCH_PROPERTYPUT, {Str(types)});
    zel::Variant back = Get(f.get(), "Types");
    EXPECT_EQ(Utf8(back.get()->bstrVal), "DI,AO");
}

TEST_F(Dispatch, FailuresAreExceptionsWithDescriptionAndSource) {
    ComPtr<IDispatch> io = Root();
    ComPtr<IDispatch> c = AsDispatch(Get(io.get(), "Signals"));
    std::string why;
    // Index 0 lies just below the range, which starts at 1. The scode alone would look the same
    // for a bare HRESULT; the description and source show that a real exception was raised.
    zel::Variant bad = Call(c.get(), DISPID_VALUE, DISPATCH_PROPERTYGET, {Long(0)}, &why);
    EXPECT_EQ(bad.get()->vt, VT_ERROR);
    EXPECT_EQ(bad.get()->scode, DISP_E_BADINDEX);
    EXPECT_NE(why.find("from 1 to"), std::string::npos) << why;
    EXPECT_NE(why.find("| ZelIOSystem"), std::string::npos) << why;

    // Without Init the object has no connection to ask. The failed call overwrites why with its
    // own text.
    ComPtr<IDispatch> unbound = Root(nullptr);
    zel::Variant unboundResult =
        Call(unbound.get(), Id(unbound.get(), "Units"), DISPATCH_METHOD, {}, &why);
    EXPECT_EQ(unboundResult.get()->scode, E_ABORT);
    EXPECT_NE(why.find("call Init"), std::string::npos) << why;

    ComPtr<ISupportErrorInfo> support;
    // Early-bound clients ask this interface whether the thread's error object can be relied on
    // after a failed call to IZelAutoSystem.
    ASSERT_EQ(S_OK, io->QueryInterface(IID_ISupportErrorInfo, support.put_void()));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IZelAutoSystem));
}

TEST_F(Dispatch, EventsReachConnectedSinksOnceInWait) {
    ComPtr<IDispatch> io = Root();
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, io->QueryInterface(IID_IConnectionPointContainer, container.put_void()));
    ComPtr<IConnectionPoint> point;
    // Although events travel over IDispatch, the connection point is found only by the identifier
    // of the events interface.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IDispatch, point.put()));
    ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID__IZelAutoEvents, point.put()));
    IID iid{};
    point->GetConnectionInterface(&iid);
    EXPECT_TRUE(IsEqualIID(iid, DIID__IZelAutoEvents));

    // Hosts find the source interface through the class's type information.
    ComPtr<IProvideClassInfo> classInfo;
    ASSERT_EQ(S_OK, io->QueryInterface(IID_IProvideClassInfo, classInfo.put_void()));
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(S_OK, classInfo->GetClassInfo(coclass.put()));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, coclass->GetTypeAttr(&attr));
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_TRUE(IsEqualGUID(attr->guid, CLSID_ZelIOSystemAutomation));
    // The attributes belong to the type information and have to be handed back to it; attr is
    // invalid from here on.
    coclass->ReleaseTypeAttr(attr);

    // Both recorders are destroyed before io, which is declared earlier, so the sink has to be
    // unadvised before the test ends.
    Recorder sink, callback;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
    EXPECT_GT(sink.refs_, 1) << "the connection holds the sink";

    const zel::Bstr di = zeltest::Bstr("di_*");
    // The call returns a request number at once. The event carries the same number as its first
    // argument, which is how a sink matches an answer to its request.
    zel::Variant request = Get(io.get(), "SignalsAsync", {Disp(&callback), Str(di)});
    ASSERT_EQ(request.get()->vt, VT_I4);
    // Nothing is delivered outside Wait, however long the answer has been there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sink.calls.empty() && callback.calls.empty());
    // Delivery happens inside this call, on this thread. VARIANT_TRUE says that nothing is
    // outstanding any more; the 20 seconds are just an upper limit.
    EXPECT_EQ(Get(io.get(), "Wait", {Long(20000)}).get()->boolVal, VARIANT_TRUE);

    ASSERT_EQ(callback.calls.size(), 1u);
    EXPECT_EQ(callback.calls[0].id, DISPID_VALUE);
    EXPECT_EQ(callback.calls[0].types, (std::vector<VARTYPE>{VT_DISPATCH, VT_I4, VT_BSTR}));
    EXPECT_EQ(callback.calls[0].count, 11);
    EXPECT_EQ(callback.calls[0].code, 0);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].id, ZEL_DISPID_COMPLETED);
    EXPECT_EQ(sink.calls[0].types, (std::vector<VARTYPE>{VT_I4, VT_DISPATCH, VT_I4, VT_BSTR}));
    EXPECT_EQ(sink.calls[0].first, request.get()->lVal);
    EXPECT_EQ(sink.calls[0].count, 11);

    // With nothing pending, even a wait of 0 ms succeeds. The cookie is good for one Unadvise, so
    // the second is refused.
    EXPECT_EQ(Get(io.get(), "Wait", {Long(0)}).get()->boolVal, VARIANT_TRUE);
    ASSERT_EQ(S_OK, point->Unadvise(cookie));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(cookie));
    // The callback belongs to the request and not to the connection, so it is still called: it
    // reaches two calls while the sink stays at one.
    Get(io.get(), "CountSignalsAsync", {Disp(&callback)});
    EXPECT_EQ(Get(io.get(), "Wait", {Long(20000)}).get()->boolVal, VARIANT_TRUE);
    EXPECT_EQ(sink.calls.size(), 1u) << "no events after Unadvise";
    ASSERT_EQ(callback.calls.size(), 2u);
    EXPECT_EQ(callback.calls[1].types[0], VT_I4) << "a count is a number";
    EXPECT_EQ(sink.refs_, 1) << "Unadvise released the sink";
}

TEST_F(Dispatch, ConnectionPointsAndConnectionsAreEnumerated) {
    ComPtr<IDispatch> io = Root();
    // Taken before any connection interface is asked for, as the baseline for the last check of
    // this test.
    const LONG rootRefs = RefCount(io.get());
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, io->QueryInterface(IID_IConnectionPointContainer, container.put_void()));
    ComPtr<IConnectionPoint> found;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID__IZelAutoEvents, found.put()));
    {
        ComPtr<IEnumConnectionPoints> points;
        ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.put()));
        IConnectionPoint* got[2] = {};
        // The start value 9 makes sure that a count the enumerator failed to write cannot pass for
        // 1.
        ULONG n = 9;
        // COM lets the count pointer be null only when one element is asked for, which is why the
        // calls with null below ask for just one.
        EXPECT_EQ(E_POINTER, points->Next(2, got, nullptr));
        ASSERT_EQ(S_FALSE, points->Next(2, got, &n)) << "the one point, then the end";
        ASSERT_EQ(n, 1u);
        // Next hands over a reference with each element. Attach takes it over without adding
        // another, so it is released exactly once.
        ComPtr<IConnectionPoint> point = ComPtr<IConnectionPoint>::Attach(got[0]);
        EXPECT_EQ(point.get(), found.get());
        EXPECT_EQ(S_FALSE, points->Next(1, got, nullptr));
        // From the start, Skip(1) passes the only point and succeeds; the next Skip(1) has nothing
        // left to pass. The clone made after that therefore starts at the end.
        EXPECT_EQ(S_OK, points->Reset());
        EXPECT_EQ(S_OK, points->Skip(1));
        EXPECT_EQ(S_FALSE, points->Skip(1));
        ComPtr<IEnumConnectionPoints> atEnd, fromStart;
        ASSERT_EQ(S_OK, points->Clone(atEnd.put()));
        EXPECT_EQ(S_FALSE, atEnd->Next(1, got, nullptr)) << "a clone keeps the position";
        points->Reset();
        ASSERT_EQ(S_OK, points->Clone(fromStart.put()));
        ASSERT_EQ(S_OK, fromStart->Next(1, got, nullptr));
        // The temporary takes over the reference from Next and releases it at once.
        ComPtr<IConnectionPoint>::Attach(got[0]);
    }

    Recorder a, b;
    DWORD cookieA = 0, cookieB = 0;
    ASSERT_EQ(S_OK, found->Advise(&a, &cookieA));
    ASSERT_EQ(S_OK, found->Advise(&b, &cookieB));
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(S_OK, found->EnumConnections(connections.put()));
    // Removed after the enumerator was made, on purpose: the enumerator must still list both
    // sinks, and asking for three gives S_FALSE with two.
    ASSERT_EQ(S_OK, found->Unadvise(cookieA));
    CONNECTDATA data[3] = {};
    ULONG n = 0;
    ASSERT_EQ(S_FALSE, connections->Next(3, data, &n)) << "what there was when it was made";
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(data[0].dwCookie, cookieA);
    EXPECT_EQ(data[0].pUnk, static_cast<IDispatch*>(&a));
    EXPECT_EQ(data[1].dwCookie, cookieB);
    EXPECT_EQ(data[1].pUnk, static_cast<IDispatch*>(&b));
    // Each CONNECTDATA carries a reference that the caller has to release; without this the counts
    // checked below could not return to 1.
    for (ULONG i = 0; i < n; ++i) data[i].pUnk->Release();
    connections->Reset();
    // Skipping one passes a, so the clone, which takes over the position, delivers b first.
    EXPECT_EQ(S_OK, connections->Skip(1));
    ComPtr<IEnumConnections> clone;
    ASSERT_EQ(S_OK, connections->Clone(clone.put()));
    ASSERT_EQ(S_OK, clone->Next(1, data, nullptr));
    EXPECT_EQ(data[0].dwCookie, cookieB);
    data[0].pUnk->Release();
    // Both enumerators hold references to the sinks they list, a included, so they must go before
    // its count is checked.
    connections.reset();
    clone.reset();
    EXPECT_EQ(a.refs_, 1) << "Unadvise and the enumerators let go of the sink";

    ASSERT_EQ(S_OK, found->EnumConnections(connections.put()));
    ASSERT_EQ(S_FALSE, connections->Next(3, data, &n));
    ASSERT_EQ(n, 1u) << "a new enumerator sees the connections as they are now";
    EXPECT_EQ(data[0].dwCookie, cookieB);
    data[0].pUnk->Release();
    connections.reset();
    ASSERT_EQ(S_OK, found->Unadvise(cookieB));
    EXPECT_EQ(b.refs_, 1);
    // The connection point and its container are let go first, so that only references left behind
    // by mistake could raise the root's count above the baseline.
    found.reset();
    container.reset();
    EXPECT_EQ(RefCount(io.get()), rootRefs);
}

TEST_F(Dispatch, WritesReadsAndWatchesThroughInvoke) {
    ComPtr<IDispatch> io = Root();
    const zel::Bstr lamp = zeltest::Bstr("do_lamp_fault"), lamps = zeltest::Bstr("do_lamp_*"),
                    local = zeltest::Bstr("go_program_select");
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    // VARIANT_TRUE is -1, yet the signal has to read back as the number 1.
    on.boolVal = VARIANT_TRUE;
    EXPECT_EQ(
        Call(io.get(), Id(io.get(), "WriteSignal"), DISPATCH_METHOD, {Str(lamp), on}).get()->vt,
        VT_EMPTY);
    ComPtr<IDispatch> record = AsDispatch(Get(io.get(), "ReadSignal", {Str(lamp)}));
    ASSERT_TRUE(record);
    zel::Variant value = Get(record.get(), "Value");
    EXPECT_EQ(value.get()->vt, VT_I4);
    EXPECT_EQ(value.get()->lVal, 1);
    EXPECT_EQ(Get(record.get(), "PhysicalValue").get()->lVal, 1) << "an output follows";

    std::string why;
    // The refused write must name the signal in its description, so that a script's user can tell
    // which one was meant.
    zel::Variant refused =
        Call(io.get(), Id(io.get(), "WriteSignal"), DISPATCH_METHOD, {Str(local), Long(1)}, &why);
    EXPECT_EQ(refused.get()->vt, VT_ERROR);
    EXPECT_EQ(refused.get()->scode, ZEL_E_SIGNAL_ACCESS);
    EXPECT_NE(why.find("go_program_select"), std::string::npos) << why;
    EXPECT_NE(why.find("| ZelIOSystem"), std::string::npos) << why;

    Recorder callback;
    zel::Variant cookie = Get(io.get(), "Watch", {Disp(&callback), Str(lamps)});
    ASSERT_EQ(cookie.get()->vt, VT_I4);
    // A watch stays outstanding until it is stopped, so Wait reports VARIANT_FALSE even though it
    // delivers the first batch during this call.
    EXPECT_EQ(Get(io.get(), "Wait", {Long(300)}).get()->boolVal, VARIANT_FALSE)
        << "a watch is outstanding";
    ASSERT_EQ(callback.calls.size(), 1u);
    EXPECT_EQ(callback.calls[0].id, DISPID_VALUE);
    EXPECT_EQ(callback.calls[0].types, (std::vector<VARTYPE>{VT_DISPATCH, VT_I4, VT_BSTR}));
    EXPECT_EQ(callback.calls[0].count, 2);
    // A plain pointer: the recorded call owns the batch, which is valid only until calls is
    // cleared below.
    IDispatch* batch = callback.calls[0].result.get();
    ASSERT_TRUE(batch);
    zel::Variant full = Get(batch, "Full"), batchCookie = Get(batch, "Cookie"),
                 coalesced = Get(batch, "Coalesced");
    EXPECT_EQ(full.get()->vt, VT_BOOL);
    // The first batch is a full one and holds both signals that match do_lamp_*. Its Cookie equals
    // the one Watch returned, so a callback shared by several watches can tell them apart.
    EXPECT_EQ(full.get()->boolVal, VARIANT_TRUE);
    EXPECT_EQ(batchCookie.get()->vt, VT_I4);
    EXPECT_EQ(batchCookie.get()->lVal, cookie.get()->lVal);
    EXPECT_EQ(coalesced.get()->vt, VT_R8);
    EXPECT_EQ(Get(batch, "Item", {Str(lamp)}).get()->vt, VT_DISPATCH);

    // Once the watch is stopped nothing is outstanding, so a wait of 0 ms now succeeds.
    EXPECT_EQ(Get(io.get(), "StopWatch", {Long(cookie.get()->lVal)}).get()->vt, VT_EMPTY);
    EXPECT_EQ(Get(io.get(), "Wait", {Long(0)}).get()->boolVal, VARIANT_TRUE);
    callback.calls.clear();
    EXPECT_EQ(callback.refs_, 1) << "the stopped watch let go of the callback";
    // Switches the lamp off again, so that the value written above does not stay behind.
    Call(io.get(), Id(io.get(), "WriteSignal"), DISPATCH_METHOD, {Str(lamp), Long(0)});
}

TEST_F(Dispatch, ReferencesAreBalancedAndNothingStaysBehind) {
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    // Set-up has already loaded the module; GetModuleHandleW finds it without adding a reference
    // to it.
    HMODULE module = GetModuleHandleW(OLESTR("ZelIOSystem.dll"));
    ASSERT_TRUE(module);
    auto canUnload = reinterpret_cast<CanUnload>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_TRUE(canUnload);
    {
        ComPtr<IDispatch> io = Root();
        ComPtr<IDispatch> c = AsDispatch(Get(io.get(), "Signals"));
        ASSERT_TRUE(c);
        // Baselines are taken while io and c are each held here; whatever the loop creates must
        // leave them unchanged.
        const LONG rootRefs = RefCount(io.get()), collectionRefs = RefCount(c.get());
        for (int i = 0; i < 300; ++i) {
            ComPtr<IDispatch> again = AsDispatch(Get(io.get(), "Signals"));
            // The index runs from 1 to 36 and starts over: i = 35 gives 36, i = 36 gives 1 again.
            // The search has to find at least 36 signals for this to stay in range.
            ComPtr<IDispatch> item = AsDispatch(Get(c.get(), "Item", {Long(1 + i % 36)}));
            ASSERT_TRUE(again && item);
            EXPECT_EQ(RefCount(item.get()), 1) << "a new record object, held by us alone";
            Get(item.get(), "Name");
        }
        zel::Variant e = Call(c.get(), DISPID_NEWENUM, DISPATCH_PROPERTYGET);
        ComPtr<IEnumVARIANT> en;
        e.get()->punkVal->QueryInterface(IID_IEnumVARIANT, en.put_void());
        for (;;) {
            // A new variant each round, so every record is released before the next one is
            // fetched.
            zel::Variant v;
            ULONG n = 0;
            if (en->Next(1, v.get(), &n) != S_OK) break;
        }
        EXPECT_EQ(RefCount(io.get()), rootRefs);
        // The enumerator is still alive here, so this also shows that it adds no reference to the
        // collection's count.
        EXPECT_EQ(RefCount(c.get()), collectionRefs);
        // While io and c are alive the module must refuse to be unloaded; the end of the block
        // releases them and the enumerator.
        EXPECT_EQ(canUnload(), S_FALSE);
    }
    // The module counts its objects for the whole process, so an object leaked by a test that ran
    // earlier would fail this check too.
    EXPECT_EQ(canUnload(), S_OK) << "every object of the module is gone";
}

}  // namespace
