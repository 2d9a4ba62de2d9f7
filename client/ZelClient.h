// The C++ client layer of ZelIOSystem: header-only, over the public interfaces only.
//
//   zel::client::Runtime runtime;                         // the component runtime, this thread
//   auto io = zel::client::IOSystem::Open("/sim/IOSYSTEM").value();   // throws zel::client::Error
//   for (const zel::client::Signal& s : io.Signals({.name = "di_*"}))   // pages by itself
//       std::cout << s.name << " " << s.value.digital << "\n";
//
// What it takes care of: creating the object whether the classes are registered or not (it then
// loads the modules itself and makes the connection component known to the process); the error
// text of the object, and after a failed Init the connection component's own reason, carried with
// the HRESULT in an Error; records with UTF-8 std::string (or std::u16string) fields; synchronous
// calls always marked as such (a zeroed ZelInParams would ask for an asynchronous one);
// asynchronous searches delivered to a callable or a std::future. Builds as C++17 and later.
#pragma once

#include "connection/ZelConnection.h"
#include "platform/ZelHolders.h"
#include "platform/ZelPlatform.h"
#include "platform/ZelUtf8.h"
#include "service/types/ZelIOSystem.h"
#include "service/types/ZelIOWriteWatch.h"
#include "service/types/ZelSearchMethods.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The module files, for loading them where the classes are not registered. The package's
// ZelIOSystem::Client target defines them for its platform (and ZEL_CLIENT_MODULE_DIR, where it
// installed them); without it, the Linux names, found in the folder of libZelPlatform.
#ifndef ZEL_CLIENT_SERVER_MODULE
#define ZEL_CLIENT_SERVER_MODULE "libZelIOSystem.so"
#endif
#ifndef ZEL_CLIENT_CONNECTION_MODULE
#define ZEL_CLIENT_CONNECTION_MODULE "libZelConnection.so"
#endif

namespace zel::client {

using zel::Bstr;
using zel::ComPtr;
using zel::Variant;
using OleString = std::basic_string<OLECHAR>;

// ---------------------------------------------------------------------------------------------
// Text

inline std::string ToUtf8(const OLECHAR* text) {
    if (!text) return {};
    return zel::utf8::FromUtf16(text, std::char_traits<OLECHAR>::length(text));
}

inline std::u16string ToUtf16(const OLECHAR* text) {
    if (!text) return {};
    std::u16string out;
    for (const OLECHAR* p = text; *p; ++p) out += static_cast<char16_t>(*p);
    return out;
}

inline OleString ToOle(std::string_view utf8) {
    return zel::utf8::ToUtf16<OLECHAR>(utf8);
}

inline Bstr MakeBstr(std::string_view utf8) {
    const OleString ole = ToOle(utf8);
    Bstr b(SysAllocStringLen(ole.data(), static_cast<UINT>(ole.size())));
    if (!b) throw std::bad_alloc();
    return b;
}

// A record field in the string type the caller chose.
template <class S>
S FieldText(const OLECHAR* text) {
    if constexpr (std::is_same_v<S, std::u16string>)
        return ToUtf16(text);
    else
        return ToUtf8(text);
}

// ---------------------------------------------------------------------------------------------
// Errors

// "E_INVALIDARG" and the like for the codes the library and the connection report; "" for others.
inline const char* ResultName(HRESULT hr) {
    struct Named {
        HRESULT hr;
        const char* name;
    };
    static const Named kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_ABORT, "E_ABORT"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        // What the connection component reports for its own failures.
        {HRESULT_FROM_WIN32(13L), "HRESULT_FROM_WIN32(ERROR_INVALID_DATA)"},
        {HRESULT_FROM_WIN32(1168L), "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
        {HRESULT_FROM_WIN32(1225L), "HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED)"},
        {HRESULT_FROM_WIN32(1236L), "HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)"},
        {HRESULT_FROM_WIN32(1460L), "HRESULT_FROM_WIN32(ERROR_TIMEOUT)"},
        {HRESULT_FROM_WIN32(1610L), "HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION)"},
        // A controller's refusals of a signal write.
        {ZEL_E_SIGNAL_UNKNOWN, "ZEL_E_SIGNAL_UNKNOWN"},
        {ZEL_E_SIGNAL_ACCESS, "ZEL_E_SIGNAL_ACCESS"},
        {ZEL_E_SIGNAL_NOT_BLOCKED, "ZEL_E_SIGNAL_NOT_BLOCKED"},
        {ZEL_E_SIGNAL_RANGE, "ZEL_E_SIGNAL_RANGE"},
        // A controller's refusal of a watch beyond its cap on watches.
        {HRESULT_FROM_WIN32(1816L), "HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)"},
    };
    for (const Named& n : kNames)
        if (n.hr == hr) return n.name;
    return "";
}

// "0x80070057 (E_INVALIDARG)"; the number alone for a code without a name.
inline std::string DescribeResult(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    std::string out = buf;
    if (const char* name = ResultName(hr); *name) out += std::string(" (") + name + ")";
    return out;
}

// What went wrong: the result code, the object's error text (a message and its trace) and, after
// a failed Init, the connection component's own reason (which settings, which endpoint).
struct ErrorInfo {
    HRESULT hr = E_FAIL;
    std::string text;
    std::string reason;

    std::string Describe() const {
        std::string s = text.empty() ? std::string("failed") : text;
        if (!reason.empty()) s += " (the connection component says: " + reason + ")";
        return s + " [" + DescribeResult(hr) + "]";
    }
};

class Error : public std::runtime_error {
  public:
    explicit Error(ErrorInfo info) : std::runtime_error(info.Describe()), info_(std::move(info)) {}
    HRESULT hr() const noexcept { return info_.hr; }
    const std::string& text() const noexcept { return info_.text; }
    const std::string& reason() const noexcept { return info_.reason; }
    const ErrorInfo& info() const noexcept { return info_; }

  private:
    ErrorInfo info_;
};

// A value or the error that prevented it, as std::expected: test it, or call value(), which
// throws Error.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(ErrorInfo error) : v_(std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & {
        Check();
        return std::get<0>(v_);
    }
    T&& value() && {
        Check();
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    T& operator*() { return value(); }
    const ErrorInfo& error() const { return std::get<1>(v_); }
    HRESULT hr() const noexcept { return ok() ? S_OK : std::get<1>(v_).hr; }

  private:
    void Check() const {
        if (!ok()) throw Error(std::get<1>(v_));
    }
    std::variant<T, ErrorInfo> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(ErrorInfo error) : error_(std::move(error)) {}
    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const {
        if (error_) throw Error(*error_);
    }
    const ErrorInfo& error() const { return *error_; }
    HRESULT hr() const noexcept { return ok() ? S_OK : error_->hr; }

  private:
    std::optional<ErrorInfo> error_;
};

// ---------------------------------------------------------------------------------------------
// Objects of the caller's own (callbacks): a reference count and QueryInterface over a list of
// interfaces, each named by its identifier.

template <class I>
struct InterfaceId;
#define ZEL_CLIENT_INTERFACE_ID(I)                  \
    template <>                                     \
    struct InterfaceId<I> {                         \
        static const IID& Get() { return IID_##I; } \
    };
ZEL_CLIENT_INTERFACE_ID(IZelCallback)
ZEL_CLIENT_INTERFACE_ID(IZelBase)
ZEL_CLIENT_INTERFACE_ID(IZelConnection)
ZEL_CLIENT_INTERFACE_ID(IZelConnectionFactory)
ZEL_CLIENT_INTERFACE_ID(IClassFactory)
ZEL_CLIENT_INTERFACE_ID(IZelIOWatchSink)
ZEL_CLIENT_INTERFACE_ID(IZelIOWatchSinkInline)
#undef ZEL_CLIENT_INTERFACE_ID

template <class First, class... Rest>
class Object : public First, public Rest... {
  public:
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) *ppv = static_cast<First*>(this);
        (void)(Match<First>(riid, ppv) || (Match<Rest>(riid, ppv) || ...));
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

  private:
    template <class I>
    bool Match(REFIID riid, void** ppv) {
        if (!IsEqualIID(riid, InterfaceId<I>::Get())) return false;
        *ppv = static_cast<I*>(this);
        return true;
    }
    std::atomic<ULONG> refs_{0};
};

// A new object of ours, held.
template <class T, class... Args>
ComPtr<T> Make(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// An IZelCallback that hands the answer to a function: the status, the answer text (a copy, the
// connection clears its record after the call) and userDef.
class Callback final : public Object<IZelCallback> {
  public:
    using Handler = std::function<void(HRESULT status, Bstr data, LONG userDef)>;
    explicit Callback(Handler handler) : handler_(std::move(handler)) {}
    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* result) override {
        if (!result) return E_POINTER;
        if (once_.test_and_set()) return S_OK;  // one answer per request; a second is dropped
        Bstr data;
        if (result->data.vt == VT_BSTR && result->data.bstrVal)
            data.reset(SysAllocStringLen(result->data.bstrVal, SysStringLen(result->data.bstrVal)));
        return zel::Guard([&] {
            handler_(result->status, std::move(data), result->userDef);
            return S_OK;
        });
    }

  private:
    Handler handler_;
    std::atomic_flag once_ = ATOMIC_FLAG_INIT;
};

// ---------------------------------------------------------------------------------------------
// The component runtime and the object's creation

// Initialises the component runtime on this thread for as long as it lives.
class Runtime {
  public:
    Runtime() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~Runtime() {
        if (ok_) CoUninitialize();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

  private:
    bool ok_;
};

struct CreateOptions {
    // Where the modules are when the classes are not registered; empty: the package's folder,
    // then the program's own folder, then the loader's search path.
    OleString moduleDir;
};

namespace detail {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

inline OleString ProgramFolder() {
    OLECHAR path[4096];
    const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    const OleString p(path, n < 4096 ? n : 0);
    const size_t slash = p.find_last_of(OLESTR("/\\"));
    return slash == OleString::npos ? OleString() : p.substr(0, slash + 1);
}

inline OleString WithSlash(OleString dir) {
    if (!dir.empty() && dir.back() != OLESTR('/') && dir.back() != OLESTR('\\')) dir += OLESTR('/');
    return dir;
}

// The class object of clsid from module `file`, looked for in the folders of options. The
// module stays loaded for the rest of the process: objects from it may live until exit.
inline HRESULT ClassObjectFromModule(const CreateOptions& options, std::string_view file,
                                     REFCLSID clsid, ComPtr<IClassFactory>* out, std::string* why) {
    std::vector<OleString> dirs;
    if (!options.moduleDir.empty()) dirs.push_back(WithSlash(options.moduleDir));
#ifdef ZEL_CLIENT_MODULE_DIR
    dirs.push_back(WithSlash(ToOle(ZEL_CLIENT_MODULE_DIR)));
#endif
    dirs.push_back(ProgramFolder());
    dirs.push_back(OleString());  // the loader's search path
    std::string tried;
    // One load at a time: the system's loader serialises loads and the module's own start-up,
    // but through a lock of its own that thread checkers do not see; this one they do.
    static std::mutex loading;
    std::lock_guard<std::mutex> hold(loading);
    for (const OleString& dir : dirs) {
        const OleString path = dir + ToOle(file);
        HMODULE module = LoadLibraryW(path.c_str());
        if (!module) {
            tried += (tried.empty() ? "" : ", ") + ToUtf8(path.c_str());
            continue;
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
    *why =
        "the class is not registered and " + std::string(file) + " was not found (" + tried + ")";
    return REGDB_E_CLASSNOTREG;
}

// Registers a class object for the rest of the process; the registrations are revoked, and the
// class objects released, when the process ends.
inline HRESULT RegisterForProcess(REFCLSID clsid, IUnknown* classObject) {
    static struct Registrations {
        std::mutex lock;
        std::vector<DWORD> cookies;
        ~Registrations() {
            for (auto it = cookies.rbegin(); it != cookies.rend(); ++it) CoRevokeClassObject(*it);
        }
    } registrations;
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject(clsid, classObject, CLSCTX_INPROC_SERVER,
                                             REGCLS_MULTIPLEUSE, &cookie);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> hold(registrations.lock);
        registrations.cookies.push_back(cookie);
    }
    return hr;
}

// The server creates its connection through the runtime: where the connection component is not
// registered, its class object is registered for this process, once, for the process's life.
inline HRESULT EnsureConnectionComponent(const CreateOptions& options, std::string* why) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    ComPtr<IZelConnectionFactory> probe;
    if (SUCCEEDED(CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                   IID_IZelConnectionFactory, probe.put_void())))
        return S_OK;
    ComPtr<IClassFactory> factory;
    HRESULT hr = ClassObjectFromModule(options, ZEL_CLIENT_CONNECTION_MODULE,
                                       CLSID_ZelConnectionFactory, &factory, why);
    if (FAILED(hr)) return hr;
    hr = RegisterForProcess(CLSID_ZelConnectionFactory, factory.get());
    if (FAILED(hr)) *why = "registering the connection component for this process failed";
    return hr;
}

// Why the connection component could not make a connection for url: its own text, which the
// server's text for a failed Init does not carry.
inline std::string ConnectionReason(BSTR url) {
    ComPtr<IZelConnectionFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                IID_IZelConnectionFactory, factory.put_void())))
        return {};
    ZelOutParams record{};
    ComPtr<IUnknown> connection;
    const HRESULT hr =
        factory->CreateConnection(nullptr, &record, url, IID_IZelConnection, connection.put_void());
    VariantClear(&record.data);
    if (SUCCEEDED(hr)) return {};
    ComPtr<IZelBase> base;
    if (FAILED(factory.As(IID_IZelBase, &base))) return {};
    Bstr text;
    base->GetErrorText(text.put());
    return ToUtf8(text.get());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Filters and records

struct SignalFilter {
    std::optional<std::string> name;  // pattern
    std::optional<ULONG> types;       // ZelIOSignalType bits
    std::optional<std::string> unit;
    std::optional<std::string> bus;
    std::optional<std::string> category;
    std::optional<bool> blocked;
    bool invert = false;
};

struct UnitFilter {
    std::optional<std::string> name, type, bus;
    std::optional<bool> disabled;
    bool invert = false;
};

struct BusFilter {
    std::optional<std::string> name, type;
    std::optional<bool> stopped;
    bool invert = false;
};

struct Value {
    bool digital = true;
    ULONG digitalValue = 0;  // the digital kinds' value
    float analogValue = 0;   // the analog kinds' value
    // Milliseconds since 1970-01-01 00:00 UTC, by the controller's clock.
    ULONGLONG time = 0;
    ZelIOSignalValueQuality quality = IOSignalValueQuality_Unknown;

    // Through double on both sides: the conditional's common type would be float, which holds
    // a group's 32-bit value only to 24 bits.
    double number() const {
        return digital ? static_cast<double>(digitalValue) : static_cast<double>(analogValue);
    }
    std::chrono::system_clock::time_point when() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(time));
    }
    static Value From(const ZelIOSignalValue& v) {
        Value out;
        out.digital = v.bIsDigital != 0;
        if (out.digital)
            out.digitalValue = v.value.digital;
        else
            out.analogValue = v.value.analog;
        out.time = v.time;
        out.quality = v.quality;
        return out;
    }
};

template <class S>
struct BasicSignal {
    S name;
    ZelIOSignalType type{};
    Value value;
};

template <class S>
struct BasicSignalEx {
    S name;
    ZelIOSignalType type{};
    ZelIOSignalLogicalState state{};
    Value logical, physical;
    S unit;
    ZelIOAccessLevels access{};
};

template <class S>
struct BasicUnit {
    S name, type, bus, address;
    ZelIOUnitLogicalState logical{};
    ZelIOUnitPhysicalState physical{};
    ZelIOAccessLevels access{};
};

template <class S>
struct BasicBus {
    S name, type;
    ZelIOBusLogicalState logical{};
    ZelIOBusPhysicalState physical{};
    ZelIOAccessLevels access{};
};

using Signal = BasicSignal<std::string>;
using SignalEx = BasicSignalEx<std::string>;
using Unit = BasicUnit<std::string>;
using Bus = BasicBus<std::string>;
using Signal16 = BasicSignal<std::u16string>;
using SignalEx16 = BasicSignalEx<std::u16string>;
using Unit16 = BasicUnit<std::u16string>;
using Bus16 = BasicBus<std::u16string>;

// One page of an asynchronous search: its records, and the retrieval figures to ask for the next.
template <class Record>
struct Page {
    std::vector<Record> records;
    ZelRetrievalParams next{};  // mark and figures of the answer; next.bLast: this was the last
};

// Per call: the timeout for the connection (0: its default).
struct CallOptions {
    std::chrono::milliseconds timeout{0};
};

// Per search: records per request (RetrieveOptimal lets the controller choose).
struct PageOptions {
    LONG pageSize = 1000;
    std::chrono::milliseconds timeout{0};
};

// The strings of one filter record, held for as long as the request that uses it runs.
struct FilterStrings {
    Bstr name, type, unit, bus, category;
};

namespace detail {
inline BSTR Keep(Bstr* holder, const std::optional<std::string>& text) {
    *holder = MakeBstr(*text);
    return holder->get();
}
}  // namespace detail

// A filter as the contract's search record, each field with its method bit, for the raw
// interfaces; its strings point into *keep.
inline ZelIOSignalSearchProperties Properties(const SignalFilter& f, FilterStrings* keep) {
    ZelIOSignalSearchProperties p{};
    p.bInvertedSearch = f.invert ? 1 : 0;
    if (f.name) p.method |= kSignalByName, p.name = detail::Keep(&keep->name, f.name);
    if (f.types) p.method |= kSignalByType, p.type = *f.types;
    if (f.unit) p.method |= kSignalByUnit, p.unit = detail::Keep(&keep->unit, f.unit);
    if (f.bus) p.method |= kSignalByBus, p.bus = detail::Keep(&keep->bus, f.bus);
    if (f.category)
        p.method |= kSignalByCategory, p.category = detail::Keep(&keep->category, f.category);
    if (f.blocked) p.method |= kSignalByBlocked, p.blocked = *f.blocked ? 1 : 0;
    return p;
}

inline ZelIOUnitSearchProperties Properties(const UnitFilter& f, FilterStrings* keep) {
    ZelIOUnitSearchProperties p{};
    p.bInvertedSearch = f.invert ? 1 : 0;
    if (f.name) p.method |= kUnitByName, p.name = detail::Keep(&keep->name, f.name);
    if (f.type) p.method |= kUnitByType, p.type = detail::Keep(&keep->type, f.type);
    if (f.bus) p.method |= kUnitByBus, p.bus = detail::Keep(&keep->bus, f.bus);
    if (f.disabled) p.method |= kUnitByDisabled, p.disabled = *f.disabled ? 1 : 0;
    return p;
}

inline ZelIOBusSearchProperties Properties(const BusFilter& f, FilterStrings* keep) {
    ZelIOBusSearchProperties p{};
    p.bInvertedSearch = f.invert ? 1 : 0;
    if (f.name) p.method |= kBusByName, p.name = detail::Keep(&keep->name, f.name);
    if (f.type) p.method |= kBusByType, p.type = detail::Keep(&keep->type, f.type);
    if (f.stopped) p.method |= kBusByStopped, p.stopped = *f.stopped ? 1 : 0;
    return p;
}

// The records an enumerator of ours holds, in place (IZelEnumInternal): the whole array whatever
// its cursor, valid as long as the enumerator is held and only to be read. False for an
// enumerator that does not offer them (a third party's): read it through RemNext.
template <class Raw, class Enum>
bool HeldRecords(Enum* e, const Raw** first, ULONG* count) {
    ComPtr<IZelEnumInternal> internal;
    void* records = nullptr;
    if (FAILED(e->QueryInterface(IID_IZelEnumInternal, internal.put_void())) ||
        FAILED(internal->GetElements(count, &records)) || !records)
        return false;
    *first = static_cast<const Raw*>(records);
    return true;
}

namespace detail {

// Synchronous, spelled out: callType 0 is Async, so a zeroed ZelInParams is not a plain call.
inline ZelInParams SyncCall(std::chrono::milliseconds timeout) {
    ZelInParams rip{};
    rip.callType = Sync;
    rip.timeOut = static_cast<ULONG>(timeout.count());
    return rip;
}

// Per kind of record: the contract's record and enumerator, the search and Unpack calls, the
// conversion of a record (which stays its owner's) and the release of the strings of one that
// RemNext handed out.
template <class Record>
struct Kind;

template <class S>
struct Kind<BasicSignal<S>> {
    using Raw = ZelIOSignalObject;
    using Enum = IEnumZelIOSignal;
    using Search = IZelIOSignalSearch;
    using Filters = std::pair<SignalFilter, SignalFilter>;
    static constexpr const IID& kSearchIid = IID_IZelIOSignalSearch;
    static HRESULT Request(Search* s, ZelInParams* rip, const Filters& f, ZelRetrievalParams* rp,
                           Enum** e) {
        FilterStrings k1, k2;
        return s->SearchSignals2(rip, Properties(f.first, &k1), Properties(f.second, &k2), rp, e);
    }
    static HRESULT Unpack(Search* s, VARIANT* v, ZelRetrievalParams* rp, Enum** e) {
        return s->UnpackSearchSignals(v, rp, e);
    }
    static BasicSignal<S> Copy(const Raw& r) {
        return {FieldText<S>(r.name), r.type, Value::From(r.signalValue)};
    }
    static void Free(Raw& r) noexcept { SysFreeString(r.name); }
};

template <class S>
struct Kind<BasicSignalEx<S>> {
    using Raw = ZelIOSignalObjectEx;
    using Enum = IEnumZelIOSignalEx;
    using Search = IZelIOSignalSearch;
    using Filters = std::pair<SignalFilter, SignalFilter>;
    static constexpr const IID& kSearchIid = IID_IZelIOSignalSearch;
    static HRESULT Request(Search* s, ZelInParams* rip, const Filters& f, ZelRetrievalParams* rp,
                           Enum** e) {
        FilterStrings k1, k2;
        return s->SearchSignalsEx2(rip, Properties(f.first, &k1), Properties(f.second, &k2), rp, e);
    }
    static HRESULT Unpack(Search* s, VARIANT* v, ZelRetrievalParams* rp, Enum** e) {
        return s->UnpackSearchSignalsEx(v, rp, e);
    }
    static BasicSignalEx<S> Copy(const Raw& r) {
        return {FieldText<S>(r.name),
                r.type,
                r.logicalState,
                Value::From(r.logicalValue),
                Value::From(r.physicalValue),
                FieldText<S>(r.unit),
                r.accessLevel};
    }
    static void Free(Raw& r) noexcept {
        SysFreeString(r.name);
        SysFreeString(r.unit);
    }
};

template <class S>
struct Kind<BasicUnit<S>> {
    using Raw = ZelIOUnitObject;
    using Enum = IEnumZelIOUnit;
    using Search = IZelIOUnitSearch;
    using Filters = UnitFilter;
    static constexpr const IID& kSearchIid = IID_IZelIOUnitSearch;
    static HRESULT Request(Search* s, ZelInParams* rip, const Filters& f, ZelRetrievalParams* rp,
                           Enum** e) {
        FilterStrings k;
        return s->SearchUnits(rip, Properties(f, &k), rp, e);
    }
    static HRESULT Unpack(Search* s, VARIANT* v, ZelRetrievalParams* rp, Enum** e) {
        return s->UnpackSearchUnits(v, rp, e);
    }
    static BasicUnit<S> Copy(const Raw& r) {
        return {FieldText<S>(r.name), FieldText<S>(r.type),
                FieldText<S>(r.bus),  FieldText<S>(r.address),
                r.logicalState,       r.physicalState,
                r.accessLevel};
    }
    static void Free(Raw& r) noexcept {
        for (BSTR s : {r.name, r.type, r.bus, r.address}) SysFreeString(s);
    }
};

template <class S>
struct Kind<BasicBus<S>> {
    using Raw = ZelIOBusObject;
    using Enum = IEnumZelIOBus;
    using Search = IZelIOBusSearch;
    using Filters = BusFilter;
    static constexpr const IID& kSearchIid = IID_IZelIOBusSearch;
    static HRESULT Request(Search* s, ZelInParams* rip, const Filters& f, ZelRetrievalParams* rp,
                           Enum** e) {
        FilterStrings k;
        return s->SearchBuses(rip, Properties(f, &k), rp, e);
    }
    static HRESULT Unpack(Search* s, VARIANT* v, ZelRetrievalParams* rp, Enum** e) {
        return s->UnpackSearchBuses(v, rp, e);
    }
    static BasicBus<S> Copy(const Raw& r) {
        return {FieldText<S>(r.name), FieldText<S>(r.type), r.logicalState, r.physicalState,
                r.accessLevel};
    }
    static void Free(Raw& r) noexcept {
        SysFreeString(r.name);
        SysFreeString(r.type);
    }
};

// A record handed out by RemNext, converted; its strings are freed however the conversion ends.
template <class Record>
Record Take(typename Kind<Record>::Raw& r) {
    struct Freed {
        typename Kind<Record>::Raw& r;
        ~Freed() { Kind<Record>::Free(r); }
    } freed{r};
    return Kind<Record>::Copy(r);
}

// Every record of an enumerator just returned by a search, converted. Ours are read where the
// enumerator holds them; a third party's through RemNext's copies, freed as each is taken.
template <class Record, class Enum>
HRESULT ReadAll(Enum* e, std::vector<Record>* out) {
    using Raw = typename Kind<Record>::Raw;
    const Raw* held = nullptr;
    ULONG count = 0;
    if (HeldRecords(e, &held, &count)) {
        out->reserve(out->size() + count);
        for (ULONG i = 0; i < count; ++i) out->push_back(Kind<Record>::Copy(held[i]));
        return S_OK;
    }
    constexpr ULONG kBatch = 256;
    std::vector<Raw> batch(kBatch);
    for (;;) {
        ULONG fetched = 0;
        const HRESULT hr = e->RemNext(kBatch, batch.data(), &fetched);
        if (FAILED(hr)) return hr;
        size_t i = 0;
        try {
            for (; i < fetched; ++i) out->push_back(Take<Record>(batch[i]));
        } catch (...) {
            // The rest still hold strings.
            for (++i; i < fetched; ++i) Kind<Record>::Free(batch[i]);
            throw;
        }
        if (fetched < kBatch) return S_OK;
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The bound object

class IOSystem;

// The records of a search, page by page as the iteration reaches them. Iterating makes the
// requests; a failure throws Error. An input range: one pass.
template <class Record>
class SearchRange {
    using K = detail::Kind<Record>;

  public:
    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = const Record*;
        using reference = const Record&;

        iterator() = default;
        reference operator*() const { return range_->page_[index_]; }
        pointer operator->() const { return &range_->page_[index_]; }
        iterator& operator++() {
            if (++index_ >= range_->page_.size()) {
                index_ = 0;
                if (!range_->NextPage()) range_ = nullptr;
            }
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& o) const {
            return range_ == o.range_ && index_ == o.index_;
        }
        bool operator!=(const iterator& o) const { return !(*this == o); }

      private:
        friend class SearchRange;
        explicit iterator(SearchRange* r) : range_(r) {}
        SearchRange* range_ = nullptr;
        size_t index_ = 0;
    };

    iterator begin() {
        if (started_) throw std::logic_error("a search range is read once");
        started_ = true;
        return NextPage() ? iterator(this) : iterator();
    }
    iterator end() { return iterator(); }

    // Every record at once.
    std::vector<Record> All() {
        std::vector<Record> all;
        for (const Record& r : *this) all.push_back(r);
        return all;
    }

  private:
    friend class IOSystem;
    SearchRange(ComPtr<typename K::Search> search, ComPtr<IZelHelperBase> helper,
                typename K::Filters filters, PageOptions options)
        : search_(std::move(search)),
          helper_(std::move(helper)),
          filters_(std::move(filters)),
          options_(options) {}

    // The next page that has records; false after the last.
    bool NextPage() {
        page_.clear();
        while (page_.empty()) {
            if (last_) return false;
            ZelInParams rip = detail::SyncCall(options_.timeout);
            rp_.noOfElts = options_.pageSize;
            const ULONG markBefore = rp_.mark;
            ComPtr<typename K::Enum> e;
            HRESULT hr = K::Request(search_.get(), &rip, filters_, &rp_, e.put());
            if (SUCCEEDED(hr) && e) hr = detail::ReadAll<Record>(e.get(), &page_);
            if (FAILED(hr)) {
                Bstr text;
                if (helper_) helper_->GetLastErrorInfo(text.put());
                throw Error({hr, ToUtf8(text.get()), {}});
            }
            // The last page, or one that brings nothing and does not move the mark.
            last_ = rp_.bLast || (page_.empty() && rp_.mark == markBefore);
        }
        return true;
    }

    ComPtr<typename K::Search> search_;
    ComPtr<IZelHelperBase> helper_;
    typename K::Filters filters_;
    PageOptions options_;
    ZelRetrievalParams rp_{};
    std::vector<Record> page_;
    bool started_ = false;
    bool last_ = false;
};

// ---------------------------------------------------------------------------------------------
// Watches

// One delivery of a watch, converted; the caller's to keep.
struct WatchBatch {
    enum class Kind {
        Full,         // the first: every watched signal
        Change,       // the signals that changed since the last batch, each with its latest state
        Resumed,      // every watched signal again, after an interruption
        Interrupted,  // the watch could not deliver (error says why); a Resumed batch follows
    };
    Kind kind = Kind::Full;
    std::vector<SignalEx> signals;  // empty when Interrupted
    std::uint64_t coalesced = 0;    // changes folded into these records beyond one per signal
    ErrorInfo error{S_OK, {}, {}};  // Interrupted: the code and the server's text
};

namespace detail {

// The sink of one watch: each batch converted for the caller's function. Calls for one watch
// never overlap, so what it remembers between them needs no lock.
class WatchSink final : public Object<IZelIOWatchSink> {
  public:
    explicit WatchSink(std::function<void(const WatchBatch&)> onBatch)
        : onBatch_(std::move(onBatch)) {}

    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* batch) override {
        if (!batch) return E_POINTER;
        // The function may end the watch and drop the handle's reference from inside: this call
        // keeps the sink, and the function it runs, alive until it returns.
        const ComPtr<WatchSink> self(this);
        return zel::Guard([&] {
            WatchBatch out;
            if (FAILED(batch->status)) {
                out.kind = WatchBatch::Kind::Interrupted;
                out.error = {batch->status, ToUtf8(batch->errorText), {}};
            } else {
                out.kind = !batch->full ? WatchBatch::Kind::Change
                           : sawFull_   ? WatchBatch::Kind::Resumed
                                        : WatchBatch::Kind::Full;
                sawFull_ = sawFull_ || batch->full;
                out.signals.reserve(batch->count);
                for (ULONG i = 0; i < batch->count; ++i)
                    out.signals.push_back(Kind<SignalEx>::Copy(batch->signals[i]));
                out.coalesced = batch->coalesced;
            }
            onBatch_(out);
            return S_OK;
        });
    }

  private:
    std::function<void(const WatchBatch&)> onBatch_;
    bool sawFull_ = false;
};

}  // namespace detail

// A running watch: move-only; destroying it, or Stop(), ends the watch, also from inside the
// watch's own function. Once either has returned (outside that function) no batch comes.
class Watch {
  public:
    Watch() = default;
    Watch(Watch&& o) noexcept
        : watch_(std::move(o.watch_)),
          helper_(std::move(o.helper_)),
          cookie_(std::exchange(o.cookie_, 0)) {}
    Watch& operator=(Watch&& o) noexcept {
        if (this != &o) {
            (void)Stop();
            watch_ = std::move(o.watch_);
            helper_ = std::move(o.helper_);
            cookie_ = std::exchange(o.cookie_, 0);
        }
        return *this;
    }
    ~Watch() { (void)Stop(); }

    bool running() const noexcept { return static_cast<bool>(watch_); }

    // Ends the watch; a second call does nothing.
    Result<void> Stop() noexcept {
        if (!watch_) return {};
        const ComPtr<IZelIOWatch> watch = std::move(watch_);
        const HRESULT hr = watch->StopWatch(cookie_);
        if (SUCCEEDED(hr)) return {};
        try {
            Bstr text;
            if (helper_) helper_->GetLastErrorInfo(text.put());
            return ErrorInfo{hr, ToUtf8(text.get()), {}};
        } catch (...) {
            return ErrorInfo{hr, {}, {}};
        }
    }

  private:
    friend class IOSystem;
    Watch(ComPtr<IZelIOWatch> watch, ComPtr<IZelHelperBase> helper, ULONG cookie)
        : watch_(std::move(watch)), helper_(std::move(helper)), cookie_(cookie) {}

    ComPtr<IZelIOWatch> watch_;
    ComPtr<IZelHelperBase> helper_;
    ULONG cookie_ = 0;
};

class IOSystem {
  public:
    // A ZelIOSystem2 object, not yet bound: through the registered class or, where nothing is
    // registered, from the modules (see CreateOptions).
    static Result<IOSystem> Create(const CreateOptions& options = {}) {
        IOSystem io;
        HRESULT hr = CoCreateInstance(CLSID_ZelIOSystem2, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IZelIOSystem, io.system_.put_void());
        std::string why;
        if (FAILED(hr)) {
            ComPtr<IClassFactory> factory;
            hr = detail::ClassObjectFromModule(options, ZEL_CLIENT_SERVER_MODULE,
                                               CLSID_ZelIOSystem2, &factory, &why);
            if (SUCCEEDED(hr))
                hr = factory->CreateInstance(nullptr, IID_IZelIOSystem, io.system_.put_void());
            if (FAILED(hr))
                return ErrorInfo{hr, why.empty() ? "creating the object failed" : why, {}};
        }
        hr = detail::EnsureConnectionComponent(options, &why);
        if (FAILED(hr)) return ErrorInfo{hr, why, {}};
        io.system_.As(IID_IZelHelperBase, &io.helper_);
        return io;
    }

    // Created and bound to url (/NAME/IOSYSTEM).
    static Result<IOSystem> Open(std::string_view url, const CreateOptions& options = {}) {
        Result<IOSystem> io = Create(options);
        if (!io) return io;
        if (Result<void> bound = io->Init(url); !bound) return bound.error();
        return io;
    }

    // Binds the object; on failure the error carries the connection component's reason.
    Result<void> Init(std::string_view url) {
        const Bstr u = MakeBstr(url);
        const HRESULT hr = system_->Init(u.get());
        if (SUCCEEDED(hr)) return {};
        return ErrorInfo{hr, LastErrorText(), detail::ConnectionReason(u.get())};
    }

    Result<bool> IsAnySignalBlocked(const CallOptions& call = {}) {
        ZelInParams rip = detail::SyncCall(call.timeout);
        LONG blocked = 0;
        if (const HRESULT hr = system_->IsAnySignalBlocked(&rip, &blocked); FAILED(hr))
            return Failure(hr);
        return blocked != 0;
    }
    Result<void> UnblockAllSignals(const CallOptions& call = {}) {
        ZelInParams rip = detail::SyncCall(call.timeout);
        if (const HRESULT hr = system_->UnblockAllSignals(&rip); FAILED(hr)) return Failure(hr);
        return {};
    }
    Result<void> Reconfigure(const CallOptions& call = {}) {
        ZelInParams rip = detail::SyncCall(call.timeout);
        if (const HRESULT hr = system_->Reconfigure(&rip); FAILED(hr)) return Failure(hr);
        return {};
    }

    // One signal's extended record, by name.
    Result<SignalEx> Read(std::string_view name, const CallOptions& call = {}) {
        ZelInParams rip = detail::SyncCall(call.timeout);
        const ComPtr<IZelIOSignalAccess> access = As<IZelIOSignalAccess>(IID_IZelIOSignalAccess);
        if (!access) return NotAnswered("reading signals");
        const Bstr n = MakeBstr(name);
        ZelIOSignalObjectEx record{};
        if (const HRESULT hr = access->ReadSignal(&rip, n.get(), &record); FAILED(hr))
            return Failure(hr);
        return detail::Take<SignalEx>(record);
    }

    // Writes one signal by name: digital kinds take 0 or 1, groups an unsigned integer, analog
    // kinds a finite value within a 32-bit float. The controller's refusal comes with its code
    // (ZEL_E_SIGNAL_...) and its reason in the text.
    Result<void> Write(std::string_view name, double value, const CallOptions& call = {}) {
        ZelInParams rip = detail::SyncCall(call.timeout);
        const ComPtr<IZelIOSignalAccess> access = As<IZelIOSignalAccess>(IID_IZelIOSignalAccess);
        if (!access) return NotAnswered("writing signals");
        const Bstr n = MakeBstr(name);
        if (const HRESULT hr = access->WriteSignal(&rip, n.get(), value); FAILED(hr))
            return Failure(hr);
        return {};
    }
    // A digital value, or a group's: exact either way. Templates, so that a plain int literal
    // takes the double overload instead of being ambiguous between the three.
    template <class T, std::enable_if_t<std::is_same_v<T, bool> || std::is_same_v<T, std::uint32_t>,
                                        int> = 0>
    Result<void> Write(std::string_view name, T value, const CallOptions& call = {}) {
        return Write(name, static_cast<double>(value), call);
    }

    // Watches the signals both filters find when it starts (an empty filter finds every
    // signal). onBatch runs on a thread of the connection component, one call at a time: first
    // a Full batch, then Change batches; a lost connection gives an Interrupted batch and, once
    // the controller is back, a Resumed one. The start waits for the controller within
    // call.timeout (a server module without IZelIOWatch2: within the connection's timeout); one
    // that fails leaves nothing running, and onBatch is never called.
    Result<zel::client::Watch> Watch(const SignalFilter& first, const SignalFilter& second,
                                     std::function<void(const WatchBatch&)> onBatch,
                                     const CallOptions& call = {}) {
        ComPtr<IZelIOWatch> watch = As<IZelIOWatch>(IID_IZelIOWatch);
        if (!watch) return NotAnswered("watching signals");
        const ComPtr<IZelIOWatch2> within = As<IZelIOWatch2>(IID_IZelIOWatch2);
        ComPtr<detail::WatchSink> sink = Make<detail::WatchSink>(std::move(onBatch));
        FilterStrings k1, k2;
        const ZelIOSignalSearchProperties f1 = Properties(first, &k1), f2 = Properties(second, &k2);
        ZelInParams rip = detail::SyncCall(call.timeout);
        ULONG cookie = 0;
        const HRESULT hr = within ? within->StartWatch2(&rip, f1, f2, sink.get(), &cookie)
                                  : watch->StartWatch(f1, f2, sink.get(), &cookie);
        if (FAILED(hr)) return Failure(hr);
        return zel::client::Watch(std::move(watch), helper_, cookie);
    }

    // Searches whose records arrive as the iteration reaches them, page by page.
    template <class Record = Signal>
    SearchRange<Record> Signals(const SignalFilter& first = {}, const SignalFilter& second = {},
                                PageOptions options = {}) {
        return Range<Record>(std::make_pair(first, second), options);
    }
    template <class Record = SignalEx>
    SearchRange<Record> SignalsEx(const SignalFilter& first = {}, const SignalFilter& second = {},
                                  PageOptions options = {}) {
        return Range<Record>(std::make_pair(first, second), options);
    }
    template <class Record = Unit>
    SearchRange<Record> Units(const UnitFilter& filter = {}, PageOptions options = {}) {
        return Range<Record>(filter, options);
    }
    template <class Record = Bus>
    SearchRange<Record> Buses(const BusFilter& filter = {}, PageOptions options = {}) {
        return Range<Record>(filter, options);
    }

    // The number of matching signals, without their records.
    Result<LONG> CountSignals(const SignalFilter& first = {}, const SignalFilter& second = {},
                              const CallOptions& call = {}) {
        using K = detail::Kind<Signal>;
        ZelInParams rip = detail::SyncCall(call.timeout);
        ZelRetrievalParams rp{};
        rp.noOfElts = RetrieveNoElts;
        ComPtr<IEnumZelIOSignal> e;
        const HRESULT hr = K::Request(Search<K>().get(), &rip, {first, second}, &rp, e.put());
        if (FAILED(hr)) return Failure(hr);
        return rp.noOfElts;
    }

    // One page asked for asynchronously: done(Result<Page<Record>>) runs once, on a thread of the
    // connection when the answer came, or at once with the failure of a request that was refused
    // before it was sent (the server tells the callback; the refusal is also returned here).
    template <class Record, class Filters, class Done>
    Result<void> SearchAsync(const Filters& filters, ZelRetrievalParams page, Done done,
                             const CallOptions& call = {}) {
        using K = detail::Kind<Record>;
        ComPtr<typename K::Search> search = Search<K>();
        ComPtr<IZelHelperBase> helper = helper_;
        auto handler = [search, helper, page, done = std::move(done)](HRESULT status, Bstr data,
                                                                      LONG) mutable {
            if (FAILED(status))
                return done(Result<Page<Record>>(ErrorInfo{status, ToUtf8(data.get()), {}}));
            Variant answer = Variant::FromBstr(data.release());
            Page<Record> result;
            result.next = page;
            ComPtr<typename K::Enum> e;
            HRESULT hr = K::Unpack(search.get(), answer.get(), &result.next, e.put());
            if (SUCCEEDED(hr) && e) hr = detail::ReadAll<Record>(e.get(), &result.records);
            if (FAILED(hr)) {
                Bstr text;
                if (helper) helper->GetLastErrorInfo(text.put());
                return done(Result<Page<Record>>(ErrorInfo{hr, ToUtf8(text.get()), {}}));
            }
            done(Result<Page<Record>>(std::move(result)));
        };
        ComPtr<Callback> callback = Make<Callback>(std::move(handler));
        ZelInParams rip = detail::SyncCall(call.timeout);
        rip.callType = Async;
        rip.riid = &IID_IZelCallback;
        rip.pCallback = callback.get();
        ComPtr<typename K::Enum> none;
        if (const HRESULT hr = K::Request(search.get(), &rip, filters, &page, none.put());
            FAILED(hr))
            return Failure(hr);
        return {};
    }

    // The same with a future for the page.
    template <class Record, class Filters>
    std::future<Result<Page<Record>>> SearchAsync(const Filters& filters,
                                                  ZelRetrievalParams page = {},
                                                  const CallOptions& call = {}) {
        struct Shared {
            std::promise<Result<Page<Record>>> promise;
            std::atomic_flag set = ATOMIC_FLAG_INIT;
            void Set(Result<Page<Record>> r) {
                if (!set.test_and_set()) promise.set_value(std::move(r));
            }
        };
        auto shared = std::make_shared<Shared>();
        std::future<Result<Page<Record>>> future = shared->promise.get_future();
        Result<void> sent = SearchAsync<Record>(
            filters, page, [shared](Result<Page<Record>> r) { shared->Set(std::move(r)); }, call);
        if (!sent) shared->Set(Result<Page<Record>>(sent.error()));
        return future;
    }

    // Asynchronous signal searches: one page each, to done or to a future.
    template <class Record = Signal, class Done>
    Result<void> SignalsAsync(const SignalFilter& first, ZelRetrievalParams page, Done done,
                              const CallOptions& call = {}) {
        return SearchAsync<Record>(std::make_pair(first, SignalFilter{}), page, std::move(done),
                                   call);
    }
    template <class Record = Signal>
    std::future<Result<Page<Record>>> SignalsAsync(const SignalFilter& first = {},
                                                   ZelRetrievalParams page = {},
                                                   const CallOptions& call = {}) {
        return SearchAsync<Record>(std::make_pair(first, SignalFilter{}), page, call);
    }

    // The object's last error text: a message and its trace; "" before the first failure.
    std::string LastErrorText() const {
        Bstr text;
        if (helper_) helper_->GetLastErrorInfo(text.put());
        return ToUtf8(text.get());
    }

    // The contract's interfaces, for what this layer does not cover.
    IZelIOSystem* get() const { return system_.get(); }
    template <class I>
    ComPtr<I> As(REFIID iid) const {
        ComPtr<I> p;
        system_.As(iid, &p);
        return p;
    }

  private:
    IOSystem() = default;

    ErrorInfo Failure(HRESULT hr) const { return {hr, LastErrorText(), {}}; }

    // An object of a server older than the interface an operation needs.
    static ErrorInfo NotAnswered(const char* operation) {
        return {E_NOINTERFACE, std::string("the object does not answer for ") + operation, {}};
    }

    template <class K>
    ComPtr<typename K::Search> Search() const {
        return As<typename K::Search>(K::kSearchIid);
    }

    template <class Record, class Filters>
    SearchRange<Record> Range(Filters filters, PageOptions options) {
        using K = detail::Kind<Record>;
        return SearchRange<Record>(Search<K>(), helper_, std::move(filters), options);
    }

    ComPtr<IZelIOSystem> system_;
    ComPtr<IZelHelperBase> helper_;
};

}  // namespace zel::client
