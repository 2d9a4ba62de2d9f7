// CZelIOSystemImpl: the one service object behind both creatable classes. Bound once by Init to
// a controller URL; every request operation then becomes a text command for its connection.
#pragma once

#include "connection/ZelConnection.h"
#include "connection/ZelConnectionText.h"
#include "platform/ZelHolders.h"
#include "service/ZelIOSystemSites.h"
#include "service/ZelHelperBase.h"
#include "service/types/ZelIOSystem.h"
#include "service/types/ZelIOWriteWatch.h"

#include <mutex>
#include <type_traits>
#include <vector>

// The sites and words of one request operation (steps R1 and R5-R9 of the request pattern).
struct ZelRequestSpec {
    const OLECHAR* access;   // "Get" or "Set"
    const OLECHAR* command;  // "SignalSearch", "ReCfg", ...
    zel::Site request;       // the connection's call failed (R6)
    zel::Site decode;        // synchronous decoding failed (R8)
    zel::Site controller;    // the synchronous answer carries a failure status (R9)
};

class CZelIOSystemImpl : public CZelHelperBase,
                         public IZelIOSystem,
                         public IZelIOSignalSearch2,
                         public IZelSubscribe,
                         public IZelIOUnitSearch2,
                         public IZelIOBusSearch2,
                         public IZelIOSignalAccess,
                         public IZelIOWatch2 {
  public:
    explicit CZelIOSystemImpl(LONG classVersion) noexcept;
    ~CZelIOSystemImpl() override;

    // IZelIOSystem
    HRESULT STDMETHODCALLTYPE Init(BSTR Url) override;
    HRESULT STDMETHODCALLTYPE Reconfigure(ZelInParams* pRip) override;
    HRESULT STDMETHODCALLTYPE IsAnySignalBlocked(ZelInParams* pRip, LONG* pIsBlocked) override;
    HRESULT STDMETHODCALLTYPE UnpackIsAnySignalBlocked(VARIANT* pData, LONG* pIsBlocked) override;
    HRESULT STDMETHODCALLTYPE UnblockAllSignals(ZelInParams* pRip) override;

    // IZelIOSignalSearch (implemented in search/)
    HRESULT STDMETHODCALLTYPE SearchSignals(ZelInParams* pRip,
                                            ZelIOSignalSearchProperties SearchProps,
                                            ZelRetrievalParams* pRetPar,
                                            IEnumZelIOSignal** ppEnumSignals) override;
    HRESULT STDMETHODCALLTYPE UnpackSearchSignals(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                                  IEnumZelIOSignal** ppEnumSignals) override;
    HRESULT STDMETHODCALLTYPE SearchSignalsEx(ZelInParams* pRip,
                                              ZelIOSignalSearchProperties SearchProps,
                                              ZelRetrievalParams* pRetPar,
                                              IEnumZelIOSignalEx** ppEnumSignals) override;
    HRESULT STDMETHODCALLTYPE UnpackSearchSignalsEx(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                                    IEnumZelIOSignalEx** ppEnumSignals) override;
    HRESULT STDMETHODCALLTYPE SearchSignals2(ZelInParams* pRip,
                                             ZelIOSignalSearchProperties SearchProps1,
                                             ZelIOSignalSearchProperties SearchProps2,
                                             ZelRetrievalParams* pRetPar,
                                             IEnumZelIOSignal** ppEnumSignals) override;
    HRESULT STDMETHODCALLTYPE SearchSignalsEx2(ZelInParams* pRip,
                                               ZelIOSignalSearchProperties SearchProps1,
                                               ZelIOSignalSearchProperties SearchProps2,
                                               ZelRetrievalParams* pRetPar,
                                               IEnumZelIOSignalEx** ppEnumSignals) override;

    // IZelSubscribe
    HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams* prin, ZelEventParams* pRep,
                                        ULONG* cookie) override;
    HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams* prin, ULONG dw) override;

    // IZelIOUnitSearch, IZelIOBusSearch (implemented in search/)
    HRESULT STDMETHODCALLTYPE SearchUnits(ZelInParams* pRip, ZelIOUnitSearchProperties SearchProps,
                                          ZelRetrievalParams* pRetPar,
                                          IEnumZelIOUnit** ppEnumUnits) override;
    HRESULT STDMETHODCALLTYPE UnpackSearchUnits(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                                IEnumZelIOUnit** ppEnumUnits) override;
    HRESULT STDMETHODCALLTYPE SearchBuses(ZelInParams* pRip, ZelIOBusSearchProperties SearchProps,
                                          ZelRetrievalParams* pRetPar,
                                          IEnumZelIOBus** ppEnumBuses) override;
    HRESULT STDMETHODCALLTYPE UnpackSearchBuses(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                                IEnumZelIOBus** ppEnumBuses) override;

    // IZelIOSignalAccess (implemented in search/)
    HRESULT STDMETHODCALLTYPE WriteSignal(ZelInParams* pRip, BSTR Name, DOUBLE Value) override;
    HRESULT STDMETHODCALLTYPE ReadSignal(ZelInParams* pRip, BSTR Name,
                                         ZelIOSignalObjectEx* pSignal) override;
    HRESULT STDMETHODCALLTYPE UnpackReadSignal(VARIANT* pData,
                                               ZelIOSignalObjectEx* pSignal) override;

    // IZelIOWatch, IZelIOWatch2 (implemented in ZelSignalWatch.cpp)
    HRESULT STDMETHODCALLTYPE StartWatch(ZelIOSignalSearchProperties Filter1,
                                         ZelIOSignalSearchProperties Filter2,
                                         IZelIOWatchSink* pSink, ULONG* pCookie) override;
    HRESULT STDMETHODCALLTYPE StopWatch(ULONG Cookie) override;
    HRESULT STDMETHODCALLTYPE StartWatch2(ZelInParams* pRip, ZelIOSignalSearchProperties Filter1,
                                          ZelIOSignalSearchProperties Filter2,
                                          IZelIOWatchSink* pSink, ULONG* pCookie) override;

    // ---- the request pattern, shared by every request operation ----

    // The URL rule: "/", a name without "/", "/IOSYSTEM".
    static bool IsValidUrl(const OLECHAR* url) noexcept;

    // R2: with a callback given, riid must name IZelCallback. Reports at site, never notifies.
    HRESULT CheckInParams(const ZelInParams* pRip, zel::Site site) noexcept;
    // ReportError at site, then NotifyCallback (R3, R4 and the operations' own argument checks).
    HRESULT FailAndNotify(ZelInParams* pRip, HRESULT hr, zel::Site site) noexcept;
    // R4: E_ABORT (reported and notified) unless the object is bound.
    HRESULT CheckInitialized(ZelInParams* pRip, zel::Site site) noexcept;
    // Hands a failure to the caller's callback with the object's error text; returns hr.
    HRESULT NotifyCallback(ZelInParams* pRip, HRESULT hr) noexcept;

    // R1 and R5-R9 for a command: calls Execute and, when synchronous and the status is a success,
    // decode(&record.data) (R8). Without a decoder the command has no answer to decode.
    template <class Decode>
    HRESULT Request(ZelInParams* pRip, const ZelRequestSpec& spec, const OLECHAR* options,
                    Decode&& decode) noexcept {
        using Fn = std::remove_cv_t<std::remove_reference_t<Decode>>;
        return RequestCore(pRip, spec, ConnectionCall{options},
                           Decoders{const_cast<Fn*>(&decode), Thunk<Fn, VARIANT*>});
    }
    // The same, and decodeText(text, length) decodes a successful answer that the connection
    // lends as its ASCII bytes (IZelConnectionText) instead of making a BSTR of it.
    template <class Decode, class DecodeText>
    HRESULT Request(ZelInParams* pRip, const ZelRequestSpec& spec, const OLECHAR* options,
                    Decode&& decode, DecodeText&& decodeText) noexcept {
        using Fn = std::remove_cv_t<std::remove_reference_t<Decode>>;
        using TextFn = std::remove_cv_t<std::remove_reference_t<DecodeText>>;
        return RequestCore(
            pRip, spec, ConnectionCall{options},
            Decoders{const_cast<Fn*>(&decode), Thunk<Fn, VARIANT*>,
                     const_cast<TextFn*>(&decodeText), Thunk<TextFn, const char*, ULONG>});
    }
    HRESULT Request(ZelInParams* pRip, const ZelRequestSpec& spec,
                    const OLECHAR* options) noexcept {
        return RequestCore(pRip, spec, ConnectionCall{options}, Decoders{});
    }

    bool IsInitialized() const noexcept { return bInitialized; }
    LONG ClassVersion() const noexcept { return classVersion; }

  private:
    template <class Fn, class... Args>
    static HRESULT Thunk(void* ctx, Args... args) noexcept {
        return (*static_cast<Fn*>(ctx))(args...);
    }
    // The answer's decoders of a synchronous request; none: the command has no answer to decode.
    struct Decoders {
        void* ctx = nullptr;
        HRESULT (*decode)(void* ctx, VARIANT* answer) noexcept = nullptr;
        void* textCtx = nullptr;
        HRESULT (*decodeText)(void* ctx, const char* text, ULONG length) noexcept = nullptr;
    };
    // How a request reaches the connection (R5): Execute with the request's access and command and
    // these options, or, for a cancellation, Unsubscribe with the cookie.
    struct ConnectionCall {
        const OLECHAR* options = nullptr;
        bool unsubscribe = false;
        ULONG cookie = 0;
    };
    HRESULT RequestCore(ZelInParams* pRip, const ZelRequestSpec& spec, const ConnectionCall& call,
                        const Decoders& decoders) noexcept;
    HRESULT CreateConnection(BSTR Url) noexcept;
    // Both starts: pRip (null: none) goes to a connection that offers IZelConnectionWatch2.
    HRESULT StartWatchWithin(ZelInParams* pRip, const ZelIOSignalSearchProperties& Filter1,
                             const ZelIOSignalSearchProperties& Filter2, IZelIOWatchSink* pSink,
                             ULONG* pCookie);
    // Ends every watch of this object: no sink call comes after the object is gone.
    void StopAllWatches() noexcept;

    bool bInitialized = false;
    zel::Bstr url;
    zel::ComPtr<IZelConnection> pConnection;
    // The same connection's IZelConnectionText, when it has one.
    zel::ComPtr<IZelConnectionText> textConnection;
    LONG classVersion;
    std::mutex watchLock;
    std::vector<ULONG> watches;  // the cookies of this object's watches
    // StartWatch calls between reserving a slot in watches and filling it; its capacity is
    // always at least watches.size() + watchesStarting.
    std::size_t watchesStarting = 0;
};

// The two creatable classes: the same implementation, told apart by classVersion and by the
// interfaces QueryInterface answers.
class CZelIOSystem : public CZelIOSystemImpl {
  public:
    CZelIOSystem() noexcept : CZelIOSystemImpl(1) {}
    IUnknown* LookupInterface(REFIID riid) noexcept;
};

class CZelIOSystem2 : public CZelIOSystemImpl {
  public:
    CZelIOSystem2() noexcept : CZelIOSystemImpl(2) {}
    IUnknown* LookupInterface(REFIID riid) noexcept;
};
