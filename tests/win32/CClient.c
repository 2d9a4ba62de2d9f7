/* A C client of ZelIOSystem.dll, compiled from the headers widl generates from the IDLs: registers
 * the module with regsvr32, creates ZelIOSystem2 through the component runtime, binds it to a
 * fake connection in this process, runs a synchronous signal search, and writes, reads and starts
 * watching one signal through the extension library's interfaces. Exit code 0 when every check
 * held. */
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

/* regsvr32 [switches] on ZelIOSystem.dll beside this program; its exit code. */
static DWORD Regsvr32(const WCHAR* switches) {
    WCHAR module[MAX_PATH];
    WCHAR command[2 * MAX_PATH];
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    /* Stays at -1 on each early return, so a process that never started can't pass the caller's
       comparison with 0. */
    DWORD code = (DWORD)-1;
    DWORD n = GetModuleFileNameW(NULL, module, MAX_PATH);
    WCHAR* slash = wcsrchr(module, '\\');
    if (!n || !slash) return code;
    /* Overwrites only the part after the last backslash, so the module path keeps this program's
       own directory. */
    wcscpy(slash + 1, OLESTR("ZelIOSystem.dll"));
    swprintf(command, 2 * MAX_PATH, OLESTR("regsvr32.exe %ls \"%ls\""), switches, module);
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    /* CreateProcessW may modify its command line, so it gets the local writable array and not a
       literal. */
    if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return code;
    /* Without the wait, GetExitCodeProcess could report STILL_ACTIVE instead of the result of the
       registration. */
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

/* Sends one search through the fake connection, then checks both directions: the request text
   built from the structs, and the structs and records parsed from the reply that main registered. */
static void Search(IZelIOSystem* system) {
    IZelIOSignalSearch2* search = NULL;
    IEnumZelIOSignal* signals = NULL;
    ZelIOSignalSearchProperties props;
    ZelRetrievalParams retrieval;
    ZelIOSignalObject records[3];
    ULONG fetched = 0;
    WCHAR command[64];
    WCHAR options[256];

    CHECK_HR(IZelIOSystem_QueryInterface(system, &IID_IZelIOSignalSearch2, (void**)&search), S_OK);
    /* CHECK_HR only counts a failure and carries on, so pointers still need their own null test
       before use. */
    if (!search) return;

    memset(&props, 0, sizeof(props));
    props.method = 1;
    props.name = SysAllocString(OLESTR("di1"));
    memset(&retrieval, 0, sizeof(retrieval));
    /* Goes out as "-noelts -1"; the same struct is then overwritten with the values from the
       reply. */
    retrieval.noOfElts = -1;
    CHECK_HR(IZelIOSignalSearch2_SearchSignals(search, NULL, props, &retrieval, &signals), S_OK);
    /* The struct is passed by value, but its name is still this function's string to free. */
    SysFreeString(props.name);

    CHECK(ZelFakeLastRequest(command, 64, options, 256) == 0);
    CHECK(wcscmp(command, OLESTR("SignalSearch")) == 0);
    /* The zeroed members are sent as explicit 0 values, and the second criterion has no name, so
       no -Name2 appears. */
    CHECK(wcscmp(options,
                 OLESTR("-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 -Ex 0 -Name di1 -Method2 0 "
                        "-Invert2 0 -Ex2 0 ")) == 0);
    /* The reply header pairs names with values by position: "-noelts,all,mark,cc 2,1,9,4" gives
       noOfElts 2, bLast 1, mark 9 and cursor[0] 4. */
    CHECK(retrieval.mark == 9 && retrieval.noOfElts == 2 && retrieval.bLast == 1 &&
          retrieval.cursor[0] == 4);

    if (signals) {
        memset(records, 0, sizeof(records));
        CHECK_HR(IEnumZelIOSignal_RemNext(signals, 2, records, &fetched), S_OK);
        CHECK(fetched == 2);
        CHECK(records[0].name && wcscmp(records[0].name, OLESTR("di1")) == 0);
        CHECK(records[0].type == ZelIOSignalType_DI);
        /* The two time fields are hexadecimal: 3E8 is 1000 and 1F4 is 500, and 1000 * 1000000 /
           1000 + 500 gives 1000500. The second record has 3E8 and 0, hence 1000000. */
        CHECK(records[0].signalValue.time == 1000500);
        CHECK(records[0].signalValue.bIsDigital == 1);
        CHECK(records[0].signalValue.value.digital == 1);
        CHECK(records[0].signalValue.quality == IOSignalValueQuality_Good);
        CHECK(records[1].name && wcscmp(records[1].name, OLESTR("ai1")) == 0);
        CHECK(records[1].type == ZelIOSignalType_AI);
        CHECK(records[1].signalValue.time == 1000000);
        CHECK(records[1].signalValue.bIsDigital == 0);
        /* Exact comparison works because 2.5 has an exact binary form; the same goes for 1.5 and
           1.25 in the read test. */
        CHECK(records[1].signalValue.value.analog == 2.5f);
        CHECK(records[1].signalValue.quality == IOSignalValueQuality_Bad);
        /* Names in fetched records belong to the caller. */
        SysFreeString(records[0].name);
        SysFreeString(records[1].name);
        /* Both records are consumed, so asking for one more must give S_FALSE and reset fetched
           from 2 to 0. */
        CHECK_HR(IEnumZelIOSignal_RemNext(signals, 1, records, &fetched), S_FALSE);
        CHECK(fetched == 0);
        IEnumZelIOSignal_Release(signals);
    }
    IZelIOSignalSearch2_Release(search);
}

/* A sink that is never called: the fake connection cannot watch. */
static HRESULT STDMETHODCALLTYPE SinkQueryInterface(IZelIOWatchSink* This, REFIID riid,
                                                    void** ppv) {
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IZelIOWatchSink)) {
        *ppv = This;
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}
/* The counts are constants because the sink is a local variable in WriteReadWatch: its lifetime is
   that function's scope, and no release may free it. */
static ULONG STDMETHODCALLTYPE SinkAddRef(IZelIOWatchSink* This) {
    (void)This;
    return 2;
}
static ULONG STDMETHODCALLTYPE SinkRelease(IZelIOWatchSink* This) {
    (void)This;
    return 1;
}
static HRESULT STDMETHODCALLTYPE SinkOnSignals(IZelIOWatchSink* This, ZelIOWatchBatch* pBatch) {
    (void)This;
    (void)pBatch;
    /* A negated string literal is always false, so reaching this line counts a failure and prints
       the text. */
    CHECK(!"no batch without a watch");
    return S_OK;
}
/* The order is the binary contract: the three IUnknown methods come first, then the interface's
   own. */
static IZelIOWatchSinkVtbl sinkVtbl = {SinkQueryInterface, SinkAddRef, SinkRelease, SinkOnSignals};

/* The double, the strings and the record cross the vtables as the IDL declares them, and the
 * watch's two filters arrive by value in their places. */
static void WriteReadWatch(IZelIOSystem* system) {
    IZelIOSignalAccess* access = NULL;
    IZelIOWatch* watch = NULL;
    IZelIOWatchSink sink = {&sinkVtbl};
    ZelIOSignalSearchProperties good, bad;
    ZelIOSignalObjectEx record;
    BSTR name = SysAllocString(OLESTR("ao1"));
    /* Starts nonzero so that the later check for 0 proves the failed StartWatch cleared it. */
    ULONG cookie = 7;
    WCHAR command[64];
    WCHAR options[256];

    CHECK_HR(IZelIOSystem_QueryInterface(system, &IID_IZelIOSignalAccess, (void**)&access), S_OK);
    if (access) {
        CHECK_HR(IZelIOSignalAccess_WriteSignal(access, NULL, name, -12.125), S_OK);
        CHECK(ZelFakeLastRequest(command, 64, options, 256) == 0);
        CHECK(wcscmp(command, OLESTR("SignalWrite")) == 0);
        CHECK(wcscmp(options, OLESTR("-Name ao1 -Value -12.125")) == 0);

        /* Replaces the reply before the read. The logical value 1.5 and physical value 1.25
           differ, so swapping them would be noticed. */
        ZelFakeAnswer(OLESTR("ao1;IOSigAO;b;2;10;1F4;1.5;20;0;1.25;U1;24\t"));
        /* A nonzero fill keeps members that ReadSignal leaves unset from passing as zeroes. */
        memset(&record, 0xAB, sizeof(record));
        CHECK_HR(IZelIOSignalAccess_ReadSignal(access, NULL, name, &record), S_OK);
        CHECK(ZelFakeLastRequest(command, 64, options, 256) == 0);
        CHECK(wcscmp(command, OLESTR("SignalRead")) == 0);
        CHECK(wcscmp(options, OLESTR("-Name ao1")) == 0);
        CHECK(record.name && wcscmp(record.name, OLESTR("ao1")) == 0);
        CHECK(record.type == ZelIOSignalType_AO);
        CHECK(record.logicalState == IOSignalLogicalState_Blocked);
        CHECK(record.logicalValue.value.analog == 1.5f);
        CHECK(record.physicalValue.value.analog == 1.25f);
        CHECK(record.unit && wcscmp(record.unit, OLESTR("U1")) == 0);
        CHECK(record.accessLevel == (ZelIOAccessLevel_RemoteManual | ZelIOAccessLevel_RemoteAuto));
        SysFreeString(record.name);
        SysFreeString(record.unit);
        IZelIOSignalAccess_Release(access);
    }

    CHECK_HR(IZelIOSystem_QueryInterface(system, &IID_IZelIOWatch, (void**)&watch), S_OK);
    if (watch) {
        memset(&good, 0, sizeof(good));
        good.method = 1;
        good.name = name;
        /* Copies the pointer, not the string: both filters share name, which is therefore freed
           once, at the end. */
        bad = good;
        bad.method = 0x7FFFFFFF;
        /* The invalid filter is tried in second place, then in first, so each position is shown to
           be examined. With two valid filters the call gets past that check and fails with
           E_NOTIMPL instead. */
        CHECK_HR(IZelIOWatch_StartWatch(watch, good, bad, &sink, &cookie), E_INVALIDARG);
        CHECK(cookie == 0);
        CHECK_HR(IZelIOWatch_StartWatch(watch, bad, good, &sink, &cookie), E_INVALIDARG);
        CHECK_HR(IZelIOWatch_StartWatch(watch, good, good, &sink, &cookie), E_NOTIMPL);
        CHECK_HR(IZelIOWatch_StopWatch(watch, 12345), E_INVALIDARG);
        IZelIOWatch_Release(watch);
    }
    SysFreeString(name);
}

int main(void) {
    IZelIOSystem* system = NULL;
    IZelHelperBase* helper = NULL;
    BSTR url = NULL;
    BSTR errorText = NULL;

    CHECK_HR(CoInitializeEx(NULL, COINIT_MULTITHREADED), S_OK);
    /* Registration must come before CoCreateInstance, which finds the module by its class ID in
       the registry. */
    CHECK(Regsvr32(OLESTR("/s")) == 0);
    /* The fake connection has to exist before Init binds to it; this text is the reply Search
       checks. */
    CHECK(ZelFakeRegister(OLESTR(
              "-noelts,all,mark,cc 2,1,9,4\tdi1;IOSigDI;3E8;1F4;1;1\tai1;IOSigAI;3E8;0;2.5;2\t")) ==
          0);

    CHECK_HR(CoCreateInstance(&CLSID_ZelIOSystem2, NULL, CLSCTX_INPROC_SERVER, &IID_IZelIOSystem,
                              (void**)&system),
             S_OK);
    if (system) {
        /* A new object has no error text yet. */
        CHECK_HR(IZelIOSystem_QueryInterface(system, &IID_IZelHelperBase, (void**)&helper), S_OK);
        if (helper) {
            CHECK_HR(IZelHelperBase_GetLastErrorInfo(helper, &errorText), S_OK);
            CHECK(errorText == NULL);
            IZelHelperBase_Release(helper);
        }
        url = SysAllocString(OLESTR("/ctrl/IOSYSTEM"));
        CHECK_HR(IZelIOSystem_Init(system, url), S_OK);
        SysFreeString(url);
        Search(system);
        WriteReadWatch(system);
        IZelIOSystem_Release(system);
    }

    /* Comes after the system object is released, so the connection outlasts its user. */
    ZelFakeRevoke();
    CHECK(Regsvr32(OLESTR("/u /s")) == 0);
    CoUninitialize();
    return ChecksResult();
}
