// The service object: binding by Init, the request pattern every request operation shares, the
// callback notification and the commands of IZelIOSystem.
#include "service/ZelIOSystemImpl.h"

#include "com/ZelComObject.h"
#include "platform/ZelTrace.h"
#include "search/ZelScan.h"
#include "service/ZelSmartStruct.h"

#include <cstring>

using zel::Site;

namespace {

constexpr const OLECHAR* kGet = OLESTR("Get");
constexpr const OLECHAR* kSet = OLESTR("Set");
constexpr const OLECHAR* kNoOptions = OLESTR("");

// The words and sites of the three commands. Those without an answer never decode: their decode
// site repeats the controller's, unused.
constexpr ZelRequestSpec kReconfigure{kSet, OLESTR("ReCfg"), Site::ReconfigureRequest,
                                      Site::ReconfigureController, Site::ReconfigureController};
constexpr ZelRequestSpec kBlockStatus{kGet, OLESTR("BlockStatus"), Site::BlockedRequest,
                                      Site::BlockedDecode, Site::BlockedController};
constexpr ZelRequestSpec kUnblockAll{kSet, OLESTR("UnBlockAll"), Site::UnblockRequest,
                                     Site::UnblockController, Site::UnblockController};

// Callers may put any 32-bit value in callType, beyond the two the enumeration names; it is
// read as its bytes, not as the enumeration.
bool IsSync(const ZelInParams* pRip) noexcept {
    if (!pRip) return true;
    LONG callType;
    static_assert(sizeof callType == sizeof pRip->callType);
    std::memcpy(&callType, &pRip->callType, sizeof callType);
    return callType == Sync;
}

}  // namespace

CZelIOSystemImpl::CZelIOSystemImpl(LONG version) noexcept : classVersion(version) {}

// The watches end first, then the connection goes, then the URL; the base class frees the error
// text.
CZelIOSystemImpl::~CZelIOSystemImpl() {
    StopAllWatches();
}

bool CZelIOSystemImpl::IsValidUrl(const OLECHAR* url) noexcept {
    if (!url || url[0] != OLESTR('/')) return false;
    const OLECHAR* second = nullptr;
    for (const OLECHAR* p = url + 1; *p; ++p) {
        if (*p != OLESTR('/')) continue;
        if (second) return false;  // a third slash
        second = p;
    }
    if (!second) return false;
    constexpr OLECHAR kTail[] = OLESTR("IOSYSTEM");
    const OLECHAR* p = second + 1;
    for (const OLECHAR* t = kTail; *t; ++t, ++p)
        if (*p != *t) return false;
    return *p == 0;
}

HRESULT CZelIOSystemImpl::Init(BSTR Url) {
    return zel::Guard([&]() -> HRESULT {
        if (!IsValidUrl(Url))
            return Report(E_INVALIDARG, Site::InitInvalidUrl, Url ? Url : OLESTR("(null)"));
        if (bInitialized) {
            if (VarBstrCmp(Url, url.get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) return S_OK;
            return Report(E_INVALIDARG, Site::InitOtherUrl);
        }
        const HRESULT hr = CreateConnection(Url);
        ZEL_TRACE("library", "Init " + zel::trace::Utf8(Url) + ": " + zel::trace::Hr(hr));
        if (FAILED(hr)) {
            textConnection.reset();
            pConnection.reset();
            return Report(hr, Site::InitCreateFailed);
        }
        bInitialized = true;
        return hr;
    });
}

// Makes the connection and keeps the URL; on failure neither is kept.
HRESULT CZelIOSystemImpl::CreateConnection(BSTR Url) noexcept {
    CSmartStruct record;
    zel::ComPtr<IZelConnectionFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                  IID_IZelConnectionFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateConnection(nullptr, &record, Url, IID_IZelConnection,
                                   pConnection.put_void());
    if (FAILED(hr)) return hr;
    // A component that claims success without a connection would leave every later request
    // calling through null.
    if (!pConnection) return E_UNEXPECTED;
    if (FAILED(record.status)) return record.status;
    url.reset(SysAllocStringLen(Url, SysStringLen(Url)));
    if (!url) return E_OUTOFMEMORY;
    // Our own connection component lends answers as their bytes; any other is used as it is.
    if (FAILED(pConnection->QueryInterface(IID_IZelConnectionText, textConnection.put_void())))
        textConnection.reset();
    return record.status;
}

HRESULT CZelIOSystemImpl::CheckInParams(const ZelInParams* pRip, Site site) noexcept {
    if (!pRip || !pRip->pCallback) return S_OK;
    if (pRip->riid && IsEqualIID(*pRip->riid, IID_IZelCallback)) return S_OK;
    return Report(E_INVALIDARG, site);
}

HRESULT CZelIOSystemImpl::FailAndNotify(ZelInParams* pRip, HRESULT hr, Site site) noexcept {
    Report(hr, site);
    return NotifyCallback(pRip, hr);
}

HRESULT CZelIOSystemImpl::CheckInitialized(ZelInParams* pRip, Site site) noexcept {
    return bInitialized ? S_OK : FailAndNotify(pRip, E_ABORT, site);
}

HRESULT CZelIOSystemImpl::NotifyCallback(ZelInParams* pRip, HRESULT hr) noexcept {
    if (!pRip || !pRip->pCallback) return hr;
    CSmartStruct record;
    record.status = hr;
    if (FAILED(hr)) {
        // Without memory for the copy the callback still learns the result, with no text.
        BSTR text = nullptr;
        if (SUCCEEDED(GetErrorText(&text))) {
            record.data.vt = VT_BSTR;
            record.data.bstrVal = text;
        }
    }
    record.userDef = pRip->userDef;
    // The check of the in-parameters stands for a QueryInterface: riid names IZelCallback.
    static_cast<IZelCallback*>(pRip->pCallback)->OnResult(&record);
    return hr;
}

namespace {

// Decodes the text a connection lends, during ExecuteText.
class TextDecoder final : public IZelAnswerSink {
  public:
    TextDecoder(void* ctx, HRESULT (*decode)(void*, const char*, ULONG) noexcept) noexcept
        : ctx_(ctx), decode_(decode) {}
    void STDMETHODCALLTYPE OnAnswer(const char* text, ULONG length) override {
        called = true;
        result = decode_(ctx_, text, length);
    }
    bool called = false;
    HRESULT result = S_OK;

  private:
    void* const ctx_;
    HRESULT (*const decode_)(void*, const char*, ULONG) noexcept;
};

}  // namespace

HRESULT CZelIOSystemImpl::RequestCore(ZelInParams* pRip, const ZelRequestSpec& spec,
                                      const ConnectionCall& call,
                                      const Decoders& decoders) noexcept {
    CSmartStruct record;
    TextDecoder text(decoders.textCtx, decoders.decodeText);
    HRESULT hr;
    if (call.unsubscribe) {
        hr = pConnection->Unsubscribe(pRip, &record, call.cookie);
    } else {
        const zel::Bstr access = zel::Bstr::Copy(spec.access);
        const zel::Bstr command = zel::Bstr::Copy(spec.command);
        const zel::Bstr options = zel::Bstr::Copy(call.options);
        // Not the connection's failure, so not its text: the caller learns the code only.
        if (!access || !command || !options) return NotifyCallback(pRip, E_OUTOFMEMORY);
        if (decoders.decodeText && textConnection && IsSync(pRip))
            hr = textConnection->ExecuteText(pRip, &record, access.get(), url.get(), command.get(),
                                             options.get(), &text);
        else
            hr = pConnection->Execute(pRip, &record, access.get(), url.get(), command.get(),
                                      options.get());
    }
    if (FAILED(hr)) {
        ReportConnection(pConnection.get(), spec.request);
        return NotifyCallback(pRip, hr);
    }
    // Asynchronous: the connection delivers the answer to the caller's callback.
    if (!IsSync(pRip)) return S_OK;
    if (decoders.decode && SUCCEEDED(record.status)) {
        hr = text.called ? text.result : decoders.decode(decoders.ctx, &record.data);
        if (FAILED(hr)) {
            Append(spec.decode);
            return hr;
        }
    }
    return ReportController(record, spec.controller);
}

HRESULT CZelIOSystemImpl::Reconfigure(ZelInParams* pRip) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(pRip, Site::ReconfigureInParams);
        if (FAILED(hr)) return hr;
        hr = CheckInitialized(pRip, Site::ReconfigureNotInit);
        if (FAILED(hr)) return hr;
        return Request(pRip, kReconfigure, kNoOptions);
    });
}

HRESULT CZelIOSystemImpl::IsAnySignalBlocked(ZelInParams* pRip, LONG* pIsBlocked) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(pRip, Site::BlockedInParams);
        if (FAILED(hr)) return hr;
        if (!pIsBlocked) return FailAndNotify(pRip, E_POINTER, Site::BlockedPointer);
        hr = CheckInitialized(pRip, Site::BlockedNotInit);
        if (FAILED(hr)) return hr;
        return Request(pRip, kBlockStatus, kNoOptions, [&](VARIANT* answer) noexcept {
            return UnpackIsAnySignalBlocked(answer, pIsBlocked);
        });
    });
}

HRESULT CZelIOSystemImpl::UnpackIsAnySignalBlocked(VARIANT* pData, LONG* pIsBlocked) {
    return zel::Guard([&]() -> HRESULT {
        if (!pIsBlocked) return Report(E_POINTER, Site::UnpackBlockedPointer);
        *pIsBlocked = 0;
        if (!bInitialized) return Report(E_ABORT, Site::UnpackBlockedNotInit);
        if (!pData) return Report(E_INVALIDARG, Site::UnpackBlockedNullVariant);
        if (pData->vt != VT_BSTR) return Report(E_FAIL, Site::UnpackBlockedNonBstr);
        const BSTR text = pData->bstrVal;
        int blocked = 0;
        if (!text || zel::Scan(text, text + SysStringLen(text), "-IsBlocked %d", &blocked) != 1)
            return Report(E_INVALIDARG, Site::UnpackBlockedNoMatch);
        *pIsBlocked = blocked;
        return S_OK;
    });
}

HRESULT CZelIOSystemImpl::UnblockAllSignals(ZelInParams* pRip) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(pRip, Site::UnblockInParams);
        if (FAILED(hr)) return hr;
        hr = CheckInitialized(pRip, Site::UnblockNotInit);
        if (FAILED(hr)) return hr;
        return Request(pRip, kUnblockAll, kNoOptions);
    });
}

// The interfaces both classes answer, in table order; IUnknown is answered with the first.
// clang-format off
#define ZEL_IOSYSTEM_INTERFACES(T)                                 \
    {&IID_IZelIOSystem, zel::CastTo<T, IZelIOSystem>},             \
    {&IID_IZelIOSignalSearch, zel::CastTo<T, IZelIOSignalSearch>}, \
    {&IID_IZelSubscribe, zel::CastTo<T, IZelSubscribe>},           \
    {&IID_IZelHelperBase, zel::CastTo<T, IZelHelperBase>},         \
    {&IID_IZelIOUnitSearch, zel::CastTo<T, IZelIOUnitSearch>},     \
    {&IID_IZelIOBusSearch, zel::CastTo<T, IZelIOBusSearch>},       \
    {&IID_IZelIOSignalAccess, zel::CastTo<T, IZelIOSignalAccess>}, \
    {&IID_IZelIOWatch, zel::CastTo<T, IZelIOWatch>},               \
    {&IID_IZelIOWatch2, zel::CastTo<T, IZelIOWatch2>}
// clang-format on

IUnknown* CZelIOSystem::LookupInterface(REFIID riid) noexcept {
    static const zel::InterfaceEntry<CZelIOSystem> kMap[] = {ZEL_IOSYSTEM_INTERFACES(CZelIOSystem)};
    return zel::FindInterface(this, kMap, riid);
}

// The "2" interfaces are their bases under another identifier: the same pointers.
IUnknown* CZelIOSystem2::LookupInterface(REFIID riid) noexcept {
    using T = CZelIOSystem2;
    static const zel::InterfaceEntry<T> kMap[] = {
        ZEL_IOSYSTEM_INTERFACES(T),
        {&IID_IZelIOSignalSearch2, zel::CastTo<T, IZelIOSignalSearch2>},
        {&IID_IZelIOUnitSearch2, zel::CastTo<T, IZelIOUnitSearch2>},
        {&IID_IZelIOBusSearch2, zel::CastTo<T, IZelIOBusSearch2>},
    };
    return zel::FindInterface(this, kMap, riid);
}

#undef ZEL_IOSYSTEM_INTERFACES
