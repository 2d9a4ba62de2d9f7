/* A C client built from nothing but the distribution's headers (the header and identifiers widl
 * generates): creates ZelIOSystem2 through its registration, binds it to the embedded virtual
 * controller and asks whether any signal is blocked. Exit code 0 when all of that worked. */
#define COBJMACROS
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <stdio.h>

#include "ZelIOSystem_h.h"

int main(void) {
    IZelIOSystem* system = NULL;
    BSTR url;
    long blocked = -1;
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(&CLSID_ZelIOSystem2, NULL, CLSCTX_INPROC_SERVER, &IID_IZelIOSystem, (void**)&system);
    if (FAILED(hr)) {
        fprintf(stderr, "cannot create the IO system object: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    url = SysAllocString(L"/sim/IOSYSTEM");
    hr = IZelIOSystem_Init(system, url);
    SysFreeString(url);
    if (SUCCEEDED(hr)) hr = IZelIOSystem_IsAnySignalBlocked(system, NULL, &blocked);
    IZelIOSystem_Release(system);
    CoUninitialize();
    if (FAILED(hr)) {
        fprintf(stderr, "the IO system failed: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    printf("blocked signals: %s\n", blocked ? "yes" : "no");
    return 0;
}
