// What the IO system server relies on of a connection that watches signals: offered beside
// IZelConnection by connections whose controller can push changes. IZelConnectionWatch2 adds the
// caller's timeout; the server falls back to IZelConnectionWatch where a connection lacks it.
#pragma once

#include "connection/ZelConnection.h"

// clang-format off
// {0CDB6ACC-4F4C-46FB-8118-0B5A771D0A6F}
inline constexpr IID IID_IZelConnectionWatch = {0x0CDB6ACC, 0x4F4C, 0x46FB, {0x81, 0x18, 0x0B, 0x5A, 0x77, 0x1D, 0x0A, 0x6F}};
// {DE09C3D4-E1CD-4A23-B4BB-31C115F8C690}
inline constexpr IID IID_IZelConnectionWatch2 = {0xDE09C3D4, 0xE1CD, 0x4A23, {0xB4, 0xBB, 0x31, 0xC1, 0x15, 0xF8, 0xC6, 0x90}};
// {97A8FC2F-9BF6-43B8-BB1B-BEDD989AC30D}
inline constexpr IID IID_IZelConnectionWatchSink = {0x97A8FC2F, 0x9BF6, 0x43B8, {0xBB, 0x1B, 0xBE, 0xDD, 0x98, 0x9A, 0xC3, 0x0D}};
// {E74E741D-DCBA-47F2-A891-C918FBE1DD51}
inline constexpr IID IID_IZelConnectionWatchSinkInline = {0xE74E741D, 0xDCBA, 0x47F2, {0xA8, 0x91, 0xC9, 0x18, 0xFB, 0xE1, 0xDD, 0x51}};
// clang-format on

struct IZelConnectionWatchSink : IUnknown {
    // records: extended signal records, each ended by a tab (what a SignalSearch with -Ex 1
    // answers after its header). With a failure status, records is the failure's text. A failure
    // result says the records were not taken: the watch's next batch is then a full one.
    virtual HRESULT STDMETHODCALLTYPE OnWatch(ULONG cookie, HRESULT status, LONG full, BSTR records,
                                              ULONGLONG coalesced) = 0;
};

// Answered by a sink whose OnWatch returns at once and never waits on the connection (no
// synchronous request, no wait for a thread that makes one): the connection then calls it on the
// thread that read the batch, without handing it to a thread of its own, and lets many batches be
// on their way to it. A marker: it adds no methods.
struct IZelConnectionWatchSinkInline : IUnknown {};

struct IZelConnectionWatch : IUnknown {
    // options: a SignalSearch option text (its retrieval prefix is ignored). The connection holds
    // a reference to sink until the watch ends, calls it from a thread of its own, one call at a
    // time per watch; it keeps the watch across reconnects (a failure batch, then a full one).
    virtual HRESULT STDMETHODCALLTYPE StartWatch(BSTR url, BSTR options,
                                                 IZelConnectionWatchSink* sink, ULONG* pCookie) = 0;
    // Once it returns no call of the watch's sink is running or will come; called from within
    // that sink it returns at once and the running call is the last.
    virtual HRESULT STDMETHODCALLTYPE StopWatch(ULONG cookie) = 0;
};

struct IZelConnectionWatch2 : IZelConnectionWatch {
    // StartWatch, waiting at most pRip->timeOut ms for the controller's answer (pRip null or
    // timeOut 0: the connection's timeout, as Execute takes it); only timeOut is read. A start
    // that fails, by its timeout too, leaves no watch: the sink is released without a call, and
    // a start the controller makes after all is stopped at once.
    virtual HRESULT STDMETHODCALLTYPE StartWatch2(ZelInParams* pRip, BSTR url, BSTR options,
                                                  IZelConnectionWatchSink* sink,
                                                  ULONG* pCookie) = 0;
};
