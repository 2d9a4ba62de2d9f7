/* A C client on Windows, from the header and identifiers that widl generates from the type
 * library's IDL: creates ZelIOSystem2 (from the module when the class is not registered), binds
 * it to the embedded virtual controller and counts the signals.
 *   c_client [/NAME/IOSYSTEM] */
#define COBJMACROS
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <stdio.h>

#include "ZelIOSystem_h.h"

/* {34CFDFCA-4D2C-48E2-BADD-A13B55BD6672}: the connection component's factory. */
static const CLSID CLSID_ZelConnectionFactory = {
    0x34CFDFCA, 0x4D2C, 0x48E2, {0xBA, 0xDD, 0xA1, 0x3B, 0x55, 0xBD, 0x66, 0x72}};

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);

/* The class object of clsid from module (in the package's folder), when it is not registered. */
static HRESULT ClassObject(const WCHAR* module, REFCLSID clsid, IClassFactory** factory) {
    WCHAR path[MAX_PATH];
    HMODULE dll;
    GetClassObjectFn get;
    if (SUCCEEDED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, NULL, &IID_IClassFactory,
                                   (void**)factory)))
        return S_OK;
    swprintf(path, MAX_PATH, L"%hs\\%ls", ZEL_MODULE_DIR, module);
    dll = LoadLibraryW(path);
    if (!dll) return REGDB_E_CLASSNOTREG;
    get = (GetClassObjectFn)(void*)GetProcAddress(dll, "DllGetClassObject");
    return get ? get(clsid, &IID_IClassFactory, (void**)factory) : E_UNEXPECTED;
}

int main(int argc, char** argv) {
    IClassFactory* factory = NULL;
    IZelIOSystem* system = NULL;
    IZelIOSignalSearch* search = NULL;
    IEnumZelIOSignal* signals = NULL;
    ZelIOSignalSearchProperties filter;
    ZelRetrievalParams page;
    ZelInParams call;
    WCHAR urlText[256];
    BSTR url;
    DWORD cookie = 0;
    HRESULT hr;

    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    /* The server makes its connection through the runtime: the factory must be known to it. */
    if (SUCCEEDED(hr = ClassObject(L"ZelConnection.dll", &CLSID_ZelConnectionFactory, &factory))) {
        CoRegisterClassObject(&CLSID_ZelConnectionFactory, (IUnknown*)factory,
                              CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        IClassFactory_Release(factory);
    }
    if (SUCCEEDED(hr)) hr = ClassObject(L"ZelIOSystem.dll", &CLSID_ZelIOSystem2, &factory);
    if (SUCCEEDED(hr)) {
        hr = IClassFactory_CreateInstance(factory, NULL, &IID_IZelIOSystem, (void**)&system);
        IClassFactory_Release(factory);
    }
    if (FAILED(hr)) {
        fprintf(stderr, "creating the object failed: 0x%08lx\n", (unsigned long)hr);
        return 1;
    }
    swprintf(urlText, 256, L"%hs", argc > 1 ? argv[1] : "/sim/IOSYSTEM");
    url = SysAllocString(urlText);
    hr = IZelIOSystem_Init(system, url);
    SysFreeString(url);
    if (SUCCEEDED(hr))
        hr = IZelIOSystem_QueryInterface(system, &IID_IZelIOSignalSearch, (void**)&search);
    if (SUCCEEDED(hr)) {
        memset(&filter, 0, sizeof filter);
        memset(&page, 0, sizeof page);
        page.noOfElts = -3; /* RetrieveNoElts: only the count */
        memset(&call, 0, sizeof call);
        call.callType = Sync; /* a zeroed ZelInParams would be an asynchronous call */
        hr = IZelIOSignalSearch_SearchSignals(search, &call, filter, &page, &signals);
    }
    if (SUCCEEDED(hr)) printf("signals: %ld\n", (long)page.noOfElts);
    else fprintf(stderr, "the search failed: 0x%08lx\n", (unsigned long)hr);
    if (signals) IEnumZelIOSignal_Release(signals);
    if (search) IZelIOSignalSearch_Release(search);
    IZelIOSystem_Release(system);
    if (cookie) CoRevokeClassObject(cookie);
    CoUninitialize();
    return FAILED(hr) ? 1 : 0;
}
