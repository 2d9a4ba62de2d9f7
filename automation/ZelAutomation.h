// The automation object model of the IO system server, for C++ clients of its vtable half:
// the interfaces and identifiers of the type library ZelIOSystemAutomationLib (TYPELIB resource 2
// of the module; module/ZelIOSystemExt.idl is its source and must agree with this header).
//
// Every interface is dual: on Windows ZelDual is IDispatch, and scripts reach the same objects
// through their type information; elsewhere ZelDual is IUnknown.
#pragma once

#include "com/ZelDispatch.h"

// ProgIDs of the root class.
#define ZEL_AUTOMATION_PROGID OLESTR("ZelIOSystem.Automation")
#define ZEL_AUTOMATION_PROGID_1 OLESTR("ZelIOSystem.Automation.1")

// clang-format off
// {72F675AB-BE80-48F0-8E3E-822F79D14C20}
inline constexpr GUID LIBID_ZelIOSystemAutomationLib = {0x72F675AB, 0xBE80, 0x48F0, {0x8E, 0x3E, 0x82, 0x2F, 0x79, 0xD1, 0x4C, 0x20}};
// {21744B2B-5E48-4420-A73C-E907AC51C217}
inline constexpr GUID CLSID_ZelIOSystemAutomation = {0x21744B2B, 0x5E48, 0x4420, {0xA7, 0x3C, 0xE9, 0x07, 0xAC, 0x51, 0xC2, 0x17}};
// {0BD215B0-100C-4FCE-81D2-A7DD665F9C71}
inline constexpr IID IID_IZelAutoSystem = {0x0BD215B0, 0x100C, 0x4FCE, {0x81, 0xD2, 0xA7, 0xDD, 0x66, 0x5F, 0x9C, 0x71}};
// {4F07CF8B-C1A8-4065-9A04-6A7589D1F2E4}
inline constexpr IID IID_IZelAutoSignalFilter = {0x4F07CF8B, 0xC1A8, 0x4065, {0x9A, 0x04, 0x6A, 0x75, 0x89, 0xD1, 0xF2, 0xE4}};
// {317EAFDA-2542-4BFE-8F2B-E7168C410734}
inline constexpr IID IID_IZelAutoUnitFilter = {0x317EAFDA, 0x2542, 0x4BFE, {0x8F, 0x2B, 0xE7, 0x16, 0x8C, 0x41, 0x07, 0x34}};
// {9CADC20C-FCA8-43D6-B941-BA9A3D95B189}
inline constexpr IID IID_IZelAutoBusFilter = {0x9CADC20C, 0xFCA8, 0x43D6, {0xB9, 0x41, 0xBA, 0x9A, 0x3D, 0x95, 0xB1, 0x89}};
// {0946471E-8655-44B8-8C69-E6A749200FB1}
inline constexpr IID IID_IZelAutoCollection = {0x0946471E, 0x8655, 0x44B8, {0x8C, 0x69, 0xE6, 0xA7, 0x49, 0x20, 0x0F, 0xB1}};
// {3DADF7B2-D741-4852-80FB-AD67FA3EF29A}
inline constexpr IID IID_IZelAutoSignal = {0x3DADF7B2, 0xD741, 0x4852, {0x80, 0xFB, 0xAD, 0x67, 0xFA, 0x3E, 0xF2, 0x9A}};
// {97702B83-627D-4155-A9A4-CA595018E801}
inline constexpr IID IID_IZelAutoSignalEx = {0x97702B83, 0x627D, 0x4155, {0xA9, 0xA4, 0xCA, 0x59, 0x50, 0x18, 0xE8, 0x01}};
// {A4FAFE48-CE60-4A51-B885-E486A1FDCF3D}
inline constexpr IID IID_IZelAutoUnit = {0xA4FAFE48, 0xCE60, 0x4A51, {0xB8, 0x85, 0xE4, 0x86, 0xA1, 0xFD, 0xCF, 0x3D}};
// {74D20EE2-6932-4BEF-80B7-1A278691F524}
inline constexpr IID IID_IZelAutoBus = {0x74D20EE2, 0x6932, 0x4BEF, {0x80, 0xB7, 0x1A, 0x27, 0x86, 0x91, 0xF5, 0x24}};
// {97541D30-6EC0-442B-9EC3-B160FAA2FAAA}
inline constexpr IID IID_IZelAutoCallback = {0x97541D30, 0x6EC0, 0x442B, {0x9E, 0xC3, 0xB1, 0x60, 0xFA, 0xA2, 0xFA, 0xAA}};
// {88FA1776-9B9B-40B3-B2D3-630F3F7D01AF}
inline constexpr IID IID_IZelAutoWatchBatch = {0x88FA1776, 0x9B9B, 0x40B3, {0xB2, 0xD3, 0x63, 0x0F, 0x3F, 0x7D, 0x01, 0xAF}};
// {D77E02F4-9B38-4545-8B35-CFBDD3779B93}
inline constexpr IID DIID__IZelAutoEvents = {0xD77E02F4, 0x9B38, 0x4545, {0x8B, 0x35, 0xCF, 0xBD, 0xD3, 0x77, 0x9B, 0x93}};
// clang-format on

// Members of _IZelAutoEvents.
#define ZEL_DISPID_COMPLETED 1

struct IZelAutoSignalFilter : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Types(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Types(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Unit(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Unit(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bus(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bus(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Category(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Category(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Blocked(VARIANT_BOOL* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Blocked(VARIANT_BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Inverted(VARIANT_BOOL* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Inverted(VARIANT_BOOL Value) = 0;
};

struct IZelAutoUnitFilter : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Type(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bus(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bus(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Disabled(VARIANT_BOOL* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Disabled(VARIANT_BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Inverted(VARIANT_BOOL* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Inverted(VARIANT_BOOL Value) = 0;
};

struct IZelAutoBusFilter : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Type(BSTR Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Stopped(VARIANT_BOOL* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Stopped(VARIANT_BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Inverted(VARIANT_BOOL* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Inverted(VARIANT_BOOL Value) = 0;
};

// A search result: Item is 1-based (or a record's name); _NewEnum is an IEnumVARIANT whose
// elements are the record objects.
struct IZelAutoCollection : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* Count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, ZelDual** Item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** Enum) = 0;
};

// Value is a Long (VT_I4) for digital and group signals, a Double (VT_R8) for analog ones. Time
// is the time stamp as a UTC date; TimeMs the controller's milliseconds since 1970-01-01 UTC.
struct IZelAutoSignal : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Value(VARIANT* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Time(DATE* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TimeMs(DOUBLE* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Quality(BSTR* Value) = 0;
};

// Value, Time and Quality are the logical ones.
struct IZelAutoSignalEx : IZelAutoSignal {
    virtual HRESULT STDMETHODCALLTYPE get_LogicalValue(VARIANT* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PhysicalValue(VARIANT* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PhysicalTime(DATE* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PhysicalQuality(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Blocked(VARIANT_BOOL* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Unit(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Access(LONG* Value) = 0;
};

struct IZelAutoUnit : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bus(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Address(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LogicalState(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PhysicalState(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Access(LONG* Value) = 0;
};

struct IZelAutoBus : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LogicalState(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PhysicalState(BSTR* Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Access(LONG* Value) = 0;
};

// One delivery of a watch, the result its callback receives: the extended records of the
// signals that changed, or with Full every watched signal (first, and again after the link to
// the controller was back). Coalesced counts the changes folded into these records beyond one
// per signal (a Double, exact to 2^53: scripts have no 64-bit integer).
struct IZelAutoWatchBatch : IZelAutoCollection {
    virtual HRESULT STDMETHODCALLTYPE get_Cookie(LONG* Cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Full(VARIANT_BOOL* Full) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Coalesced(DOUBLE* Coalesced) = 0;
};

// What an asynchronous request calls once, inside Wait: the result (a collection, a count, or
// Nothing after a failure), the result code (0 on success) and the error text (empty on
// success). Script callbacks need only a default method taking these three.
struct IZelAutoCallback : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE OnResult(VARIANT Result, LONG Code, BSTR Text) = 0;
};

struct IZelAutoSystem : ZelDual {
    virtual HRESULT STDMETHODCALLTYPE Init(BSTR Url) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Url(BSTR* Url) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Timeout(LONG* Ms) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Timeout(LONG Ms) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastError(BSTR* Text) = 0;
    virtual HRESULT STDMETHODCALLTYPE NewSignalFilter(IZelAutoSignalFilter** Filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE NewUnitFilter(IZelAutoUnitFilter** Filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE NewBusFilter(IZelAutoBusFilter** Filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE Signals(VARIANT Filter, VARIANT Filter2,
                                              IZelAutoCollection** Result) = 0;
    virtual HRESULT STDMETHODCALLTYPE SignalsEx(VARIANT Filter, VARIANT Filter2,
                                                IZelAutoCollection** Result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Units(VARIANT Filter, IZelAutoCollection** Result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Buses(VARIANT Filter, IZelAutoCollection** Result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CountSignals(VARIANT Filter, VARIANT Filter2,
                                                   LONG* Count) = 0;
    virtual HRESULT STDMETHODCALLTYPE CountUnits(VARIANT Filter, LONG* Count) = 0;
    virtual HRESULT STDMETHODCALLTYPE CountBuses(VARIANT Filter, LONG* Count) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsAnySignalBlocked(VARIANT_BOOL* Blocked) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnblockAllSignals() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reconfigure() = 0;
    virtual HRESULT STDMETHODCALLTYPE SignalsAsync(VARIANT Callback, VARIANT Filter,
                                                   VARIANT Filter2, LONG* Request) = 0;
    virtual HRESULT STDMETHODCALLTYPE SignalsExAsync(VARIANT Callback, VARIANT Filter,
                                                     VARIANT Filter2, LONG* Request) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnitsAsync(VARIANT Callback, VARIANT Filter,
                                                 LONG* Request) = 0;
    virtual HRESULT STDMETHODCALLTYPE BusesAsync(VARIANT Callback, VARIANT Filter,
                                                 LONG* Request) = 0;
    virtual HRESULT STDMETHODCALLTYPE CountSignalsAsync(VARIANT Callback, VARIANT Filter,
                                                        VARIANT Filter2, LONG* Request) = 0;
    virtual HRESULT STDMETHODCALLTYPE CountUnitsAsync(VARIANT Callback, VARIANT Filter,
                                                      LONG* Request) = 0;
    virtual HRESULT STDMETHODCALLTYPE CountBusesAsync(VARIANT Callback, VARIANT Filter,
                                                      LONG* Request) = 0;
    virtual HRESULT STDMETHODCALLTYPE Wait(VARIANT TimeoutMs, VARIANT_BOOL* Done) = 0;
    // One signal by name: Value a number (a Boolean is 0 or 1); the controller may refuse.
    virtual HRESULT STDMETHODCALLTYPE WriteSignal(BSTR Name, VARIANT Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReadSignal(BSTR Name, IZelAutoSignalEx** Signal) = 0;
    // Watches the signals Filter finds; Callback receives an IZelAutoWatchBatch per delivery,
    // inside Wait, until StopWatch. An active watch is outstanding for Wait.
    virtual HRESULT STDMETHODCALLTYPE Watch(VARIANT Callback, VARIANT Filter, LONG* Cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopWatch(LONG Cookie) = 0;
};
