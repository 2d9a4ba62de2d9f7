/*
 * Registers the connection factory for a suite, creates bound automation objects, and builds and
 * reads the VARIANTs that pass through their methods. A suite calls RegisterConnector before its
 * first Bound and RevokeConnector at the end; the globals below carry the factory, its cookie and
 * the settings between the two. The argument helpers return an Arg that owns its value. Results
 * are turned into UTF-8 names, so that tests can compare plain strings.
 */
#include "tests/automation/AutomationSupport.h"

#include "automation/ZelAutoSystem.h"
#include "com/ZelComObject.h"
#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"
#include "tests/connector/ConnTestSupport.h"
#include "tests/support/TestText.h"

#include <memory>

namespace zeltest::automation {
namespace {

// Holds the reference from Make until RevokeConnector; COM's class table keeps its own, which the
// cookie gives back.
IClassFactory* g_factory = nullptr;
DWORD g_cookie = 0;
std::unique_ptr<zel::conntest::CleanSettings> g_settings;

}  // namespace

void ConnectorSuite::RegisterConnector(const std::string& controllers) {
    // Made before the environment variable is set and reset last in RevokeConnector, so it spans
    // the whole registration.
    g_settings = std::make_unique<zel::conntest::CleanSettings>();
    zel::conntest::SetEnv("ZELIO_CONTROLLERS", controllers.c_str());
    g_factory = zel::ClassFactory::Make(&zel::CreateInstance<zel::conn::CZelConnectionFactory>);
    ASSERT_TRUE(g_factory);
    ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_ZelConnectionFactory, g_factory,
                                          CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &g_cookie));
}

void ConnectorSuite::RevokeConnector() {
    // Revoked before the release, so COM stops handing out the factory before the suite lets go of
    // it.
    CoRevokeClassObject(g_cookie);
    if (g_factory) g_factory->Release();
    g_factory = nullptr;
    g_settings.reset();
}

zel::ComPtr<IZelAutoSystem> ConnectorSuite::Bound(const char* url) {
    zel::ComPtr<IZelAutoSystem> io;
    EXPECT_EQ(S_OK, zel::CreateComObject<CZelAutoSystem>(IID_IZelAutoSystem, io.put_void()));
    EXPECT_EQ(S_OK, io->Init(Bstr(url).get()));
    return io;
}

VARIANT_BOOL ConnectorSuite::Wait(IZelAutoSystem* io, LONG ms) {
    VARIANT_BOOL done = VARIANT_FALSE;
    EXPECT_EQ(S_OK, io->Wait(Number(ms), &done));
    return done;
}

// VT_ERROR with DISP_E_PARAMNOTFOUND is how Automation marks an optional argument that the caller
// left out; an empty VARIANT would be a value.
Arg Missing() {
    Arg a;
    a.v.get()->vt = VT_ERROR;
    a.v.get()->scode = DISP_E_PARAMNOTFOUND;
    return a;
}

Arg Text(const char* utf8) {
    // release() gives up the BSTR, so the Variant has to be its owner from here on.
    return Arg{zel::Variant::FromBstr(Bstr(utf8).release())};
}

Arg Number(LONG n) {
    Arg a;
    a.v.get()->vt = VT_I4;
    a.v.get()->lVal = n;
    return a;
}

Arg Double(double d) {
    Arg a;
    a.v.get()->vt = VT_R8;
    a.v.get()->dblVal = d;
    return a;
}

Arg Object(IUnknown* p) {
    Arg a;
    VARIANT* v = a.v.get();
    v->vt = VT_UNKNOWN;
    v->punkVal = p;
    // A VT_UNKNOWN value owns a reference that is released when the VARIANT is cleared. Without
    // this AddRef the caller's count would drop by one. p must not be null.
    p->AddRef();
    return a;
}

HRESULT TestCallback::QueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IZelAutoCallback)) {
        *ppv = static_cast<IZelAutoCallback*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

std::string RaisedText(REFIID iid) {
    zel::ComPtr<IErrorInfo> info;
    // GetErrorInfo also takes the error object off the thread, so a second call for the same
    // failure returns an empty string.
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_TRUE(IsEqualGUID(guid, iid)) << "the error names another interface";
    zel::Bstr source, description;
    info->GetSource(source.put());
    info->GetDescription(description.put());
    EXPECT_EQ(Utf8(source.get()), "ZelIOSystem");
    return Utf8(description.get());
}

// Tries signal, unit and bus in turn. Anything else, a null object included, gives an empty name.
std::string RecordName(const VARIANT& v) {
    if ((v.vt != zel::kVtObject && v.vt != VT_UNKNOWN) || !v.punkVal) return {};
    zel::Bstr name;
    if (auto s = Query<IZelAutoSignal>(v.punkVal, IID_IZelAutoSignal))
        s->get_Name(name.put());
    else if (auto u = Query<IZelAutoUnit>(v.punkVal, IID_IZelAutoUnit))
        u->get_Name(name.put());
    else if (auto b = Query<IZelAutoBus>(v.punkVal, IID_IZelAutoBus))
        b->get_Name(name.put());
    return Utf8(name.get());
}

std::vector<std::string> Names(IZelAutoCollection* c) {
    std::vector<std::string> out;
    zel::ComPtr<IUnknown> unknown;
    if (FAILED(c->get__NewEnum(unknown.put()))) return out;
    auto e = Query<IEnumVARIANT>(unknown.get(), IID_IEnumVARIANT);
    if (!e) return out;
    for (;;) {
        // A new Variant for each step, so the previous element is released before the next is
        // fetched.
        zel::Variant v;
        ULONG fetched = 0;
        // The end of the list and a failure both stop here, so a failed enumeration shows as a
        // list that is too short.
        if (e->Next(1, v.get(), &fetched) != S_OK || fetched != 1) break;
        out.push_back(RecordName(*v.get()));
    }
    return out;
}

std::string ItemName(IZelAutoCollection* c, const VARIANT& index) {
    zel::ComPtr<ZelDual> item;
    if (FAILED(c->get_Item(index, item.put())) || !item) return {};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    // Borrows the pointer: there is no AddRef and no VariantClear, so item remains the owner and
    // must outlive v.
    v.punkVal = item.get();
    return RecordName(v);
}

}  // namespace zeltest::automation
