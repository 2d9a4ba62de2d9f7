#include "tools/zelio/Session.h"

#include "connection/ZelConnection.h"
#include "tools/zelio/Text.h"

#include <string_view>

// The module file names come from the build (they differ between the lanes).
#ifndef ZELIO_SERVER_MODULE
#error "ZELIO_SERVER_MODULE must name the server module's file"
#endif
#ifndef ZELIO_CONNECTION_MODULE
#error "ZELIO_CONNECTION_MODULE must name the connection module's file"
#endif

namespace zelio {
namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

OleString ProgramFolder() {
    OLECHAR path[4096];
    const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    OleString p(path, n < 4096 ? n : 0);
    const size_t slash = p.find_last_of(OLESTR("/\\"));
    return slash == OleString::npos ? OleString() : p.substr(0, slash + 1);
}

// The class object of clsid from the module file beside this program. The module stays loaded for
// the rest of the process: objects from it may live until exit.
HRESULT ClassObjectBeside(std::string_view file, REFCLSID clsid, zel::ComPtr<IClassFactory>* out,
                          std::string* why) {
    const OleString path = ProgramFolder() + FromUtf8(file);
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        *why = "cannot load " + ToUtf8(path.c_str());
        return REGDB_E_CLASSNOTREG;
    }
    // Through void*: the exported function's real type is not FARPROC's.
    auto get = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (!get) {
        *why = ToUtf8(path.c_str()) + " has no DllGetClassObject";
        return E_UNEXPECTED;
    }
    const HRESULT hr = get(clsid, IID_IClassFactory, out->put_void());
    if (FAILED(hr)) *why = "the class object of " + ToUtf8(path.c_str()) + " failed";
    return hr;
}

// The server's text for a failed Init says only that the connection could not be made; the
// connection component knows why (which settings, which endpoint). Ask it directly.
std::string ConnectionDiagnosis(BSTR url) {
    zel::ComPtr<IZelConnectionFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                IID_IZelConnectionFactory, factory.put_void())))
        return {};
    ZelOutParams record{};
    zel::ComPtr<IUnknown> connection;
    if (SUCCEEDED(factory->CreateConnection(nullptr, &record, url, IID_IZelConnection,
                                            connection.put_void()))) {
        VariantClear(&record.data);
        return {};
    }
    VariantClear(&record.data);
    zel::ComPtr<IZelBase> base;
    if (FAILED(factory.As(IID_IZelBase, &base))) return {};
    zel::Bstr text;
    base->GetErrorText(text.put());
    return ToUtf8(text.get());
}

}  // namespace

Session::Session(bool verbose) : verbose_(verbose) {
    comInitialized_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

Session::~Session() {
    helper_.reset();
    buses_.reset();
    units_.reset();
    signals_.reset();
    system_.reset();
    if (connectionCookie_) CoRevokeClassObject(connectionCookie_);
    if (comInitialized_) CoUninitialize();
}

HRESULT Session::CreateServer(std::string* why) {
    HRESULT hr = CoCreateInstance(CLSID_ZelIOSystem2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IZelIOSystem, system_.put_void());
    if (SUCCEEDED(hr)) return hr;
    zel::ComPtr<IClassFactory> factory;
    hr = ClassObjectBeside(ZELIO_SERVER_MODULE, CLSID_ZelIOSystem2, &factory, why);
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IZelIOSystem, system_.put_void());
    if (FAILED(hr)) *why = "creating the IO system object failed";
    return hr;
}

// The server creates its connection through the runtime. Where the connection component is not
// registered, its class object is registered for this process from the module beside us.
HRESULT Session::EnsureConnectionFactory(std::string* why) {
    zel::ComPtr<IZelConnectionFactory> probe;
    if (SUCCEEDED(CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                   IID_IZelConnectionFactory, probe.put_void())))
        return S_OK;
    zel::ComPtr<IClassFactory> factory;
    HRESULT hr =
        ClassObjectBeside(ZELIO_CONNECTION_MODULE, CLSID_ZelConnectionFactory, &factory, why);
    if (FAILED(hr)) return hr;
    hr = CoRegisterClassObject(CLSID_ZelConnectionFactory, factory.get(), CLSCTX_INPROC_SERVER,
                               REGCLS_MULTIPLEUSE, &connectionCookie_);
    if (FAILED(hr)) *why = "registering the connection component failed";
    return hr;
}

HRESULT Session::Open(const std::string& url, std::string* why, std::string* reason) {
    HRESULT hr = CreateServer(why);
    if (FAILED(hr)) return hr;
    hr = EnsureConnectionFactory(why);
    if (FAILED(hr)) return hr;
    system_.As(IID_IZelIOSignalSearch, &signals_);
    system_.As(IID_IZelIOUnitSearch, &units_);
    system_.As(IID_IZelIOBusSearch, &buses_);
    system_.As(IID_IZelHelperBase, &helper_);
    zel::Bstr bstrUrl(SysAllocString(FromUtf8(url).c_str()));
    hr = system_->Init(bstrUrl.get());
    if (FAILED(hr)) {
        *why = ErrorText();
        if (reason) *reason = ConnectionDiagnosis(bstrUrl.get());
    }
    return hr;
}

std::string Session::ErrorText() const {
    if (!helper_) return {};
    zel::Bstr text;
    helper_->GetLastErrorInfo(text.put());
    return ToUtf8(text.get());
}

}  // namespace zelio
