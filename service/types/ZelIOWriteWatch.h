// Writing, reading and watching single signals: interfaces beside the IO system's own, reached by
// QueryInterface on ZelIOSystem and ZelIOSystem2 objects, the sink a watching caller implements,
// and the failure codes a controller answers when it refuses a write.
//
// Applications include this header alone (it includes ZelIOSystem.h): every identifier is an
// inline constant.
#pragma once

#include "service/types/ZelIOSystem.h"

// clang-format off
// {E7E504A7-16C6-4F4C-B2BE-5D7A12049AA7}
inline constexpr IID IID_IZelIOSignalAccess = {0xE7E504A7, 0x16C6, 0x4F4C, {0xB2, 0xBE, 0x5D, 0x7A, 0x12, 0x04, 0x9A, 0xA7}};
// {7A7624C6-491A-4250-905E-1D5F61AA568C}
inline constexpr IID IID_IZelIOWatch = {0x7A7624C6, 0x491A, 0x4250, {0x90, 0x5E, 0x1D, 0x5F, 0x61, 0xAA, 0x56, 0x8C}};
// {F496FFFF-AD2A-48EC-BCA8-2E29D31B0864}
inline constexpr IID IID_IZelIOWatch2 = {0xF496FFFF, 0xAD2A, 0x48EC, {0xBC, 0xA8, 0x2E, 0x29, 0xD3, 0x1B, 0x08, 0x64}};
// {A7F260C6-3C01-43C8-BFC8-9E64A7BBC330}
inline constexpr IID IID_IZelIOWatchSink = {0xA7F260C6, 0x3C01, 0x43C8, {0xBF, 0xC8, 0x9E, 0x64, 0xA7, 0xBB, 0xC3, 0x30}};
// {66475A99-440C-4A0A-AA40-C5A7D4A0E54C}
inline constexpr IID IID_IZelIOWatchSinkInline = {0x66475A99, 0x440C, 0x4A0A, {0xAA, 0x40, 0xC5, 0xA7, 0xD4, 0xA0, 0xE5, 0x4C}};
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

// One delivery of a watch to its sink. Everything in it belongs to the server and is valid only
// during the call.
typedef struct ZelIOWatchBatch {
    ULONG cookie;                  // the watch's
    HRESULT status;                // S_OK, or why the watch is interrupted (text in errorText)
    LONG full;                     // 1: every watched signal (first, and after a reconnect)
    ULONG count;                   // records in signals
    ZelIOSignalObjectEx* signals;  // full: every watched signal; else those that changed
    ULONGLONG coalesced;           // changes folded into these records beyond one per signal
    BSTR errorText;                // with a failure status: what happened; else null
} ZelIOWatchBatch;

// Implemented by the caller. Calls for one watch never overlap; none comes after StopWatch
// has returned or after the watching object's last Release. The result is ignored.
struct IZelIOWatchSink : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* pBatch) = 0;
};

// Answered by a sink whose OnSignals returns at once and never waits on the watching object (no
// synchronous call of it, no wait for a thread that makes one); StopWatch of its own watch is
// allowed. Its batches then reach it on the thread that read them from the controller, without a
// hand-off between threads, and as many are on their way as it keeps up with: a sink that keeps
// up gets every change. A marker: it adds no methods.
struct IZelIOWatchSinkInline : IUnknown {};

struct IZelIOWatch : IUnknown {
    // Watches the signals both filters find (the search filters; a method of 0 finds every
    // signal) when the watch starts. The sink first receives a full batch, then batches of the
    // changed records; changes the sink is too slow for are coalesced per signal, the latest
    // winning. A lost connection arrives as a batch with a failure status; once the connection
    // is back, a full batch follows. So does one after a batch that could not be made for lack
    // of memory (E_OUTOFMEMORY).
    virtual HRESULT STDMETHODCALLTYPE StartWatch(ZelIOSignalSearchProperties Filter1,
                                                 ZelIOSignalSearchProperties Filter2,
                                                 IZelIOWatchSink* pSink, ULONG* pCookie) = 0;
    // Ends the watch; may be called from within the sink.
    virtual HRESULT STDMETHODCALLTYPE StopWatch(ULONG Cookie) = 0;
};

// IZelIOWatch with the caller's timeout for the start, offered beside it by both classes.
struct IZelIOWatch2 : IZelIOWatch {
    // StartWatch, waiting at most pRip->timeOut ms for the controller to start the watch (pRip
    // null or timeOut 0: the connection's timeout-ms). A start is synchronous: a pRip of any other
    // call type is refused, and its callback is never called. A start that fails, by its timeout
    // too, leaves no watch running: the sink is let go without a call.
    virtual HRESULT STDMETHODCALLTYPE StartWatch2(ZelInParams* pRip,
                                                  ZelIOSignalSearchProperties Filter1,
                                                  ZelIOSignalSearchProperties Filter2,
                                                  IZelIOWatchSink* pSink, ULONG* pCookie) = 0;
};
