/* An early-bound C client of the automation object model, compiled from the header widl
 * generates from the extension library's IDL: it calls the DLL's objects through the vtables
 * that the IDL describes, so the IDL and the C++ declarations the DLL is built from cannot drift
 * apart. Registers the module, binds to a fake connection in this process and reads a search.
 * Exit code 0 when every check held. */
#define COBJMACROS
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "ZelIOSystemExt_h.h"
#include "tests/win32/CChecks.h"
#include "tests/win32/CClientFake.h"

/* Builds the DLL's path by writing name over the program's own file name, so the module must lie
   in the same directory as the program. E_FAIL stands for a missing path, module or export alike;
   otherwise the result is the DLL's own. The handle is not freed, so the module stays loaded until
   the process ends. */
static HRESULT RegisterModule(const WCHAR* name) {
    WCHAR module[MAX_PATH];
    WCHAR* slash;
    HMODULE dll;
    HRESULT(STDAPICALLTYPE * reg)(void);
    if (!GetModuleFileNameW(NULL, module, MAX_PATH) || !(slash = wcsrchr(module, '\\')))
        return E_FAIL;
    wcscpy(slash + 1, name);
    dll = LoadLibraryW(module);
    if (!dll) return E_FAIL;
    /* The detour through void* keeps compilers from warning about a cast between unlike function
       types. */
    reg = (HRESULT(STDAPICALLTYPE*)(void))(void*)GetProcAddress(dll, "DllRegisterServer");
    return reg ? reg() : E_FAIL;
}

static void Read(IZelAutoSystem* io) {
    VARIANT missing, index;
    IZelAutoCollection* signals = NULL;
    IDispatch* item = NULL;
    IZelAutoSignal* signal = NULL;
    IZelAutoSignalFilter* filter = NULL;
    BSTR name = NULL, pattern = SysAllocString(OLESTR("a*"));
    LONG count = 0;
    VARIANT value;
    WCHAR command[64];
    WCHAR options[256];

    /* Automation marks an optional argument as left out with VT_ERROR and DISP_E_PARAMNOTFOUND; a
       vtable call has to pass that variant itself. */
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    CHECK_HR(IZelAutoSystem_NewSignalFilter(io, &filter), S_OK);
    if (filter) {
        CHECK_HR(IZelAutoSignalFilter_put_Name(filter, pattern), S_OK);
        CHECK_HR(IZelAutoSignalFilter_put_Blocked(filter, VARIANT_TRUE), S_OK);
    }
    /* The variant only borrows filter, so it is never cleared and can be reused for the numeric
       index below; the reference is given back at the end. */
    VariantInit(&index);
    index.vt = VT_DISPATCH;
    index.pdispVal = (IDispatch*)filter;
    CHECK_HR(IZelAutoSystem_Signals(io, index, missing, &signals), S_OK);
    /* The comparison is exact, tab and trailing blank included. The name and blocked state put on
       the filter above must come out as "-Name a*" and "-Blocked 1". */
    CHECK(ZelFakeLastRequest(command, 64, options, 256) == 0);
    CHECK(wcscmp(options,
                 OLESTR("-mark 0 -noelts -1 -cc 0\t-Method 33 -Invert 0 -Ex 0 -Name a*-Blocked 1 "
                        "-Method2 0 -Invert2 0 -Ex2 0 ")) == 0);
    if (signals) {
        CHECK_HR(IZelAutoCollection_get_Count(signals, &count), S_OK);
        CHECK(count == 2);
        /* Indexes start at 1: of the fake's records di1 and ai1, index 2 is ai1, whose value is
           2.5. */
        index.vt = VT_I4;
        index.lVal = 2;
        CHECK_HR(IZelAutoCollection_get_Item(signals, index, &item), S_OK);
        if (item) {
            CHECK_HR(IDispatch_QueryInterface(item, &IID_IZelAutoSignal, (void**)&signal), S_OK);
            IDispatch_Release(item);
        }
        if (signal) {
            CHECK_HR(IZelAutoSignal_get_Name(signal, &name), S_OK);
            CHECK(name && wcscmp(name, OLESTR("ai1")) == 0);
            VariantInit(&value);
            CHECK_HR(IZelAutoSignal_get_Value(signal, &value), S_OK);
            CHECK(value.vt == VT_R8 && value.dblVal == 2.5);
            IZelAutoSignal_Release(signal);
        }
        IZelAutoCollection_Release(signals);
    }
    if (filter) IZelAutoSignalFilter_Release(filter);
    SysFreeString(name);
    SysFreeString(pattern);
}

int main(void) {
    IZelAutoSystem* io = NULL;
    BSTR url = SysAllocString(OLESTR("/ctrl/IOSYSTEM"));
    BSTR bound = NULL;

    CHECK_HR(CoInitializeEx(NULL, COINIT_MULTITHREADED), S_OK);
    CHECK_HR(RegisterModule(OLESTR("ZelIOSystem.dll")), S_OK);
    /* Read depends on this answer: two records, each closed by a tab, in this order. */
    CHECK(ZelFakeRegister(OLESTR(
              "-noelts,all,mark,cc 2,1,9,4\tdi1;IOSigDI;3E8;1F4;1;1\tai1;IOSigAI;3E8;0;2.5;2\t")) ==
          0);
    CHECK_HR(CoCreateInstance(&CLSID_ZelIOSystemAutomation, NULL, CLSCTX_INPROC_SERVER,
                              &IID_IZelAutoSystem, (void**)&io),
             S_OK);
    if (io) {
        CHECK_HR(IZelAutoSystem_Init(io, url), S_OK);
        CHECK_HR(IZelAutoSystem_get_Url(io, &bound), S_OK);
        CHECK(bound && wcscmp(bound, url) == 0);
        Read(io);
        /* The object goes before CoUninitialize, after which its DLL may no longer be loaded. */
        IZelAutoSystem_Release(io);
    }
    SysFreeString(bound);
    SysFreeString(url);
    ZelFakeRevoke();
    CoUninitialize();
    return ChecksResult();
}
