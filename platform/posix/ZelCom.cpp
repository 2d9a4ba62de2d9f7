// The component runtime: apartments (counted per thread), process-local class objects, class
// creation and GUID text.
#include "platform/ZelPlatform.h"
#include "platform/posix/ZelModules.h"

#include <mutex>
#include <vector>

namespace {

// Finds and creates components by class identifier, and converts identifiers to and from text.
// CoCreateInstance asks CoGetClassObject for a factory, which looks first among the objects
// registered in this process and then, for in-process requests, in the modules. The registration
// table and the cookie counter are shared by all threads under one lock, and each entry owns one
// reference to its object until it is revoked. Apartment initialisation is only counted, per
// thread; the other calls here don't check it.
struct Registration {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;  // holds a reference while registered
    DWORD context;
};

std::mutex g_classLock;
std::vector<Registration> g_classes;
// Starts at 1 because CoRegisterClassObject stores 0 in the caller's cookie until registration
// succeeds.
DWORD g_nextCookie = 1;

thread_local ULONG t_apartmentInits = 0;

// The registered class object for clsid, with a reference for the caller; null when none.
IUnknown* FindRegistered(REFCLSID clsid, DWORD context) {
    std::lock_guard<std::mutex> hold(g_classLock);
    for (const Registration& r : g_classes) {
        // One shared context bit is enough: an object registered with CLSCTX_LOCAL_SERVER (0x4) is
        // found by CLSCTX_ALL (0x17) but not by CLSCTX_INPROC_SERVER (0x1). With duplicate
        // registrations the earliest one left wins.
        if (r.clsid == clsid && (r.context & context)) {
            // Taken while the lock is held, since a concurrent revoke could otherwise release the
            // last reference before the caller has its own.
            r.object->AddRef();
            return r.object;
        }
    }
    return nullptr;
}

int HexValue(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at p; false when one is missing.
bool ReadHex(LPCOLESTR& p, int digits, uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i, ++p) {
        const int d = HexValue(*p);
        // The terminating NUL isn't a hex digit either, so short text stops here before p moves
        // past its end.
        if (d < 0) return false;
        value = value << 4 | uint64_t(d);
    }
    return true;
}

// Advances p even on a mismatch, so callers must stop at the first false, as the short-circuit
// tests in ParseGuid do.
bool Expect(LPCOLESTR& p, OLECHAR c) {
    return *p++ == c;
}

bool ParseGuid(LPCOLESTR p, GUID& g) {
    uint64_t v = 0;
    if (!Expect(p, u'{') || !ReadHex(p, 8, v)) return false;
    g.Data1 = DWORD(v);
    if (!Expect(p, u'-') || !ReadHex(p, 4, v)) return false;
    g.Data2 = WORD(v);
    if (!Expect(p, u'-') || !ReadHex(p, 4, v)) return false;
    g.Data3 = WORD(v);
    if (!Expect(p, u'-')) return false;
    for (int i = 0; i < 8; ++i) {
        // The last dash falls inside Data4, after its first two bytes.
        if (i == 2 && !Expect(p, u'-')) return false;
        if (!ReadHex(p, 2, v)) return false;
        g.Data4[i] = BYTE(v);
    }
    // Requiring the NUL rejects text that continues after the closing brace.
    return Expect(p, u'}') && *p == 0;
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(LPVOID, DWORD) {
    // Nested calls on a thread get S_FALSE, which still counts as success and needs its own
    // CoUninitialize.
    return t_apartmentInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize(void) {
    if (t_apartmentInits > 0) --t_apartmentInits;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD clsContext, DWORD,
                              DWORD* lpdwRegister) {
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    *lpdwRegister = 0;
    try {
        std::lock_guard<std::mutex> hold(g_classLock);
        const DWORD cookie = g_nextCookie++;
        // Stored before AddRef: if the vector can't grow, the exception leaves no stray reference
        // behind. The lock hides the entry until both steps are done.
        g_classes.push_back({cookie, rclsid, pUnk, clsContext});
        pUnk->AddRef();
        *lpdwRegister = cookie;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_classLock);
        for (auto it = g_classes.begin(); it != g_classes.end(); ++it) {
            if (it->cookie == dwRegister) {
                // The table's reference passes to this local and is dropped below.
                object = it->object;
                g_classes.erase(it);
                break;
            }
        }
    }
    if (!object) return E_INVALIDARG;  // what Windows answers for an unknown cookie
    object->Release();  // outside the lock: the object may call back into the runtime
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD clsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (IUnknown* object = FindRegistered(rclsid, clsContext)) {
        const HRESULT hr = object->QueryInterface(riid, ppv);
        // Drops the reference from FindRegistered; a successful QueryInterface has given the
        // caller a separate one.
        object->Release();
        return hr;
    }
    if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    return zel::posix::GetModuleClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD clsContext, REFIID riid,
                         LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, clsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is needed only for this one creation; the new object carries its own reference.
    factory->Release();
    return hr;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // 32 hex digits, 4 dashes, 2 braces and the NUL make 39, which is also the result on success.
    // A smaller buffer is left untouched and gives 0.
    constexpr int kChars = 39;  // the braced form and its NUL
    if (!lpsz || cchMax < kChars) return 0;
    const char* hex = "0123456789ABCDEF";
    OLECHAR* p = lpsz;
    auto put = [&](uint32_t v, int digits) {
        // Highest digit first: 0x1F with 2 digits shifts by 4 for '1', then by 0 for 'F'.
        for (int i = digits - 1; i >= 0; --i) *p++ = OLECHAR(hex[(v >> (4 * i)) & 0xF]);
    };
    *p++ = u'{';
    put(rguid.Data1, 8);
    *p++ = u'-';
    put(rguid.Data2, 4);
    *p++ = u'-';
    put(rguid.Data3, 4);
    *p++ = u'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *p++ = u'-';
        put(rguid.Data4[i], 2);
    }
    *p++ = u'}';
    *p = 0;
    return kChars;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    if (!lpsz) return S_OK;  // as on Windows: no text names the null identifier
    if (lpsz[0] != u'{') return CLSIDFromProgID(lpsz, pclsid);  // Windows reads ProgIDs too
    GUID g;
    // Parsed into a local, so malformed text leaves GUID_NULL in the output instead of a
    // half-filled identifier.
    if (ParseGuid(lpsz, g)) {
        *pclsid = g;
        return S_OK;
    }
    return CO_E_CLASSSTRING;
}

}  // extern "C"
