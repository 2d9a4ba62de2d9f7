// Writing and reading single signals: an interface beside the IO system's own, reached by
// QueryInterface on ZelIOSystem and ZelIOSystem2 objects, and the failure codes a controller
// answers when it refuses a write. Described in the extension type library (ZelIOSystemExt.idl).
//
// Applications include this header alone (it includes ZelIOSystem.h): every identifier is an
// inline constant.
#pragma once

#include "service/types/ZelIOSystem.h"

// clang-format off
// {E7E504A7-16C6-4F4C-B2BE-5D7A12049AA7}
inline constexpr IID IID_IZelIOSignalAccess = {0xE7E504A7, 0x16C6, 0x4F4C, {0xB2, 0xBE, 0x5D, 0x7A, 0x12, 0x04, 0x9A, 0xA7}};
// clang-format on

// A controller's refusals of a signal write or read (interface facility). The answer text names
// the signal and the reason.
// No signal of that name.
inline constexpr HRESULT ZEL_E_SIGNAL_UNKNOWN = static_cast<HRESULT>(0x80040201);
// The signal's access level lacks the remote bit of the controller's operating mode
// (ZelIOAccessLevel_RemoteAuto in automatic mode, ZelIOAccessLevel_RemoteManual in manual mode).
inline constexpr HRESULT ZEL_E_SIGNAL_ACCESS = static_cast<HRESULT>(0x80040202);
// An input is written only while it is blocked (detached from its physical side).
inline constexpr HRESULT ZEL_E_SIGNAL_NOT_BLOCKED = static_cast<HRESULT>(0x80040203);
// The signal cannot hold the value: a digital signal 0 or 1, a group an unsigned integer of at
// most 32 bits, an analog signal a finite number within a 32-bit float.
inline constexpr HRESULT ZEL_E_SIGNAL_RANGE = static_cast<HRESULT>(0x80040204);

struct IZelIOSignalAccess : IUnknown {
    // Writes one signal's value by name: digital kinds take 0 or 1, groups an unsigned integer,
    // analog kinds any finite value of a 32-bit float. Synchronous or asynchronous as the
    // searches are; a write has no answer to unpack.
    virtual HRESULT STDMETHODCALLTYPE WriteSignal(ZelInParams* pRip, BSTR Name, DOUBLE Value) = 0;
    // Reads one signal's extended record by name. Synchronous: *pSignal is filled (its strings
    // are the caller's to free). Asynchronous: the callback's answer goes to UnpackReadSignal.
    virtual HRESULT STDMETHODCALLTYPE ReadSignal(ZelInParams* pRip, BSTR Name,
                                                 ZelIOSignalObjectEx* pSignal) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnpackReadSignal(VARIANT* pData,
                                                       ZelIOSignalObjectEx* pSignal) = 0;
};
