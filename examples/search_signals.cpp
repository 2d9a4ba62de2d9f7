// A synchronous and an asynchronous signal search with error handling, against the embedded
// virtual controller (or the controller named on the command line: /NAME/IOSYSTEM).
#include "service/types/ZelIOSystem.h"
#include "connection/ZelConnection.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Null gives an empty text. Each UTF-16 unit from 0x80 up becomes one question mark, so a
// character stored as a surrogate pair prints as two.
std::string Narrow(const OLECHAR* s) {
    std::string out;
    for (; s && *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

// Prints the object's last error text: a message followed by its trace.
HRESULT Report(IUnknown* object, const char* what, HRESULT hr) {
    // Both pointers start null, so an object without IZelHelperBase still prints its result code,
    // with an empty text; SysFreeString accepts null.
    IZelHelperBase* helper = nullptr;
    BSTR text = nullptr;
    if (object && SUCCEEDED(object->QueryInterface(IID_IZelHelperBase, reinterpret_cast<void**>(&helper)))) {
        helper->GetLastErrorInfo(&text);
        helper->Release();
    }
    std::fprintf(stderr, "%s failed with 0x%08X: %s\n", what, static_cast<unsigned>(hr), Narrow(text).c_str());
    SysFreeString(text);
    return hr;
}

// Not registered on this machine: take the class object from the installed module.
HRESULT ClassObjectFromModule(const char* file, REFCLSID clsid, IClassFactory** factory) {
    std::basic_string<OLECHAR> path;
    // Widening char by char keeps the text intact only for ASCII, which the folder and file names
    // must therefore be.
    for (const char* c = ZEL_MODULE_DIR "/"; *c; ++c) path += static_cast<OLECHAR>(*c);
    for (const char* c = file; *c; ++c) path += static_cast<OLECHAR>(*c);
    // The module stays loaded on success, because the class object handed back runs code inside
    // it.
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return REGDB_E_CLASSNOTREG;
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    return get ? get(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory)) : E_UNEXPECTED;
}

// When the class is registered, the cookie stays at the caller's 0, which later tells main that
// there is nothing to revoke.
HRESULT CreateIOSystem(IZelIOSystem** system, DWORD* connectionCookie) {
    HRESULT hr = CoCreateInstance(CLSID_ZelIOSystem2, nullptr, CLSCTX_INPROC_SERVER, IID_IZelIOSystem,
                                  reinterpret_cast<void**>(system));
    if (SUCCEEDED(hr)) return hr;
    IClassFactory* factory = nullptr;
    if (FAILED(hr = ClassObjectFromModule(ZEL_SERVER_MODULE, CLSID_ZelIOSystem2, &factory))) return hr;
    hr = factory->CreateInstance(nullptr, IID_IZelIOSystem, reinterpret_cast<void**>(system));
    factory->Release();
    if (FAILED(hr)) return hr;
    // The server makes its connection through the runtime: make the connection component known.
    if (FAILED(ClassObjectFromModule(ZEL_CONNECTION_MODULE, CLSID_ZelConnectionFactory, &factory))) return hr;
    // From here the COM runtime in this process finds the factory by its class identifier. The
    // registration holds its own reference, so the local one can be released right after; multiple
    // use lets one registration serve repeated requests.
    hr = CoRegisterClassObject(CLSID_ZelConnectionFactory, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                               connectionCookie);
    factory->Release();
    return hr;
}

void PrintSignals(IEnumZelIOSignal* signals) {
    ZelIOSignalObject batch[16];
    ULONG fetched = 0;
    do {
        // RemNext returns S_FALSE for a short batch, which is still a success, so the loop ends on
        // the count. Twenty records come as 16 and 4; thirty-two come as 16, 16 and an empty
        // batch.
        if (FAILED(signals->RemNext(16, batch, &fetched))) return;
        for (ULONG i = 0; i < fetched; ++i) {
            std::printf("  %-20s type %2d  value %lu\n", Narrow(batch[i].name).c_str(), batch[i].type,
                        static_cast<unsigned long>(batch[i].signalValue.value.digital));
            SysFreeString(batch[i].name);  // records handed out are the caller's
        }
    } while (fetched == 16);
}

// Receives the answer of an asynchronous request; the connection calls it on its own thread.
class Callback final : public IZelCallback {
public:
    // No reference is counted here, since the object's lifetime is that of main's local variable
    // and not of its references.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IZelCallback)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IZelCallback*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on main's stack
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* result) override {
        // The status, the answer and the flag change under one mutex, so a waiter that sees done
        // also sees the complete answer. Notifying while the lock is held keeps main from going on
        // before this call has finished with the condition variable.
        std::lock_guard<std::mutex> lock(mutex);
        status = result->status;
        // The record is cleared after the call: keep a copy of the answer.
        if (result->data.vt == VT_BSTR) answer = SysAllocString(result->data.bstrVal);
        done = true;
        cv.notify_one();
        return S_OK;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    HRESULT status = S_OK;
    BSTR answer = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    // In the multithreaded apartment the callback can arrive on another thread while main blocks
    // in a wait; a single-threaded apartment would need a message loop for calls marshaled to it.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IZelIOSystem* system = nullptr;
    DWORD cookie = 0;
    HRESULT hr = CreateIOSystem(&system, &cookie);
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot create the IO system object: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::basic_string<OLECHAR> urlText;
    for (const char* c = argc > 1 ? argv[1] : "/sim/IOSYSTEM"; *c; ++c) urlText += static_cast<OLECHAR>(*c);
    BSTR url = SysAllocString(urlText.c_str());
    hr = system->Init(url);
    SysFreeString(url);
    // The comma operator prints the report first and then makes 1 the exit code.
    if (FAILED(hr)) return Report(system, "Init", hr), 1;

    IZelIOSignalSearch* search = nullptr;
    system->QueryInterface(IID_IZelIOSignalSearch, reinterpret_cast<void**>(&search));

    // Synchronous: digital inputs, the controller chooses the page size.
    ZelIOSignalSearchProperties filter{};
    filter.method = 0x02;  // by type
    filter.type = ZelIOSignalType_DI;
    ZelRetrievalParams paging{};
    // The field works both ways: it carries the retrieval mode in and the number of records in the
    // page out, which is what the line after the search prints.
    paging.noOfElts = RetrieveOptimal;
    IEnumZelIOSignal* signals = nullptr;
    hr = search->SearchSignals(nullptr, filter, &paging, &signals);
    if (FAILED(hr)) return Report(system, "SearchSignals", hr), 1;
    std::printf("digital inputs (%ld in this page, last page: %s):\n", static_cast<long>(paging.noOfElts),
                paging.bLast ? "yes" : "no");
    PrintSignals(signals);
    signals->Release();

    // Asynchronous: the answer arrives in the callback and is decoded with the Unpack operation.
    Callback callback;
    ZelInParams rip{};
    rip.riid = &IID_IZelCallback;
    rip.pCallback = &callback;
    rip.callType = Async;
    // Only the type changes; the search method set for the first search still applies.
    filter.type = ZelIOSignalType_DO;
    // A fresh record keeps the count, cursor and last-page flag of the first search out of this
    // request.
    ZelRetrievalParams asyncPaging{};
    asyncPaging.noOfElts = RetrieveOptimal;
    hr = search->SearchSignals(&rip, filter, &asyncPaging, &signals);
    if (FAILED(hr)) return Report(system, "SearchSignals (async)", hr), 1;
    std::unique_lock<std::mutex> lock(callback.mutex);
    // The predicate covers an answer that came before the wait began as well as a spurious wakeup.
    // The lock is declared after the callback, so it is released before the mutex is destroyed.
    callback.cv.wait(lock, [&] { return callback.done; });
    // On failure the answer, if there is one, is printed as the error text instead of being
    // decoded.
    if (FAILED(callback.status)) {
        std::fprintf(stderr, "async search failed with 0x%08X: %s\n", static_cast<unsigned>(callback.status),
                     Narrow(callback.answer).c_str());
        return 1;
    }
    VARIANT data;
    VariantInit(&data);
    data.vt = VT_BSTR;
    // The variant takes over the string copied in OnResult, so VariantClear frees it and the
    // callback's pointer must not be used or freed afterwards.
    data.bstrVal = callback.answer;
    hr = search->UnpackSearchSignals(&data, &asyncPaging, &signals);
    VariantClear(&data);
    if (FAILED(hr)) return Report(system, "UnpackSearchSignals", hr), 1;
    std::printf("digital outputs:\n");
    PrintSignals(signals);
    signals->Release();

    search->Release();
    system->Release();
    // The interfaces are released and the registration withdrawn while COM is still initialized on
    // this thread.
    if (cookie) CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}
