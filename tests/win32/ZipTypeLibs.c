/* The type library files of the distribution, as a tool that imports one opens them (a .NET or
 * VBA developer's): ZelIOSystemAutomation.tlb is the automation library and describes its
 * creatable class; ZelIOSystem.tlb is the custom-interface library with its two classes.
 *   ZipTypeLibs BIN_FOLDER; exit code 0 when both are as they should be. */
#define COBJMACROS
#include <windows.h>
#include <oleauto.h>

#include <stdio.h>

#include "ZelIOSystemExt_h.h"

static int Check(const WCHAR* folder, const WCHAR* name, const GUID* libid,
                 const GUID* const* classes, int classCount) {
    WCHAR path[MAX_PATH];
    ITypeLib* lib = NULL;
    TLIBATTR* attr = NULL;
    int ok, i;
    swprintf(path, MAX_PATH, L"%ls\\%ls", folder, name);
    if (FAILED(LoadTypeLibEx(path, REGKIND_NONE, &lib))) {
        printf("%ls: does not load\n", name);
        return 0;
    }
    ok = SUCCEEDED(ITypeLib_GetLibAttr(lib, &attr)) && IsEqualGUID(&attr->guid, libid);
    if (attr) ITypeLib_ReleaseTLibAttr(lib, attr);
    if (!ok) printf("%ls: not the expected library\n", name);
    for (i = 0; ok && i < classCount; ++i) {
        ITypeInfo* info = NULL;
        ok = SUCCEEDED(ITypeLib_GetTypeInfoOfGuid(lib, classes[i], &info));
        if (info) ITypeInfo_Release(info);
        if (!ok) printf("%ls: no class %d\n", name, i);
    }
    ITypeLib_Release(lib);
    return ok;
}

int wmain(int argc, WCHAR** argv) {
    static const GUID* const automation[] = {&CLSID_ZelIOSystemAutomation};
    static const GUID* const custom[] = {&CLSID_ZelIOSystem, &CLSID_ZelIOSystem2};
    int ok;
    if (argc != 2) return 2;
    ok = Check(argv[1], L"ZelIOSystemAutomation.tlb", &LIBID_ZelIOSystemAutomationLib, automation,
               1);
    ok = Check(argv[1], L"ZelIOSystem.tlb", &LIBID_ZELIOSYSTEMLib, custom, 2) && ok;
    return ok ? 0 : 1;
}
