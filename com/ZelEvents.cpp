#include "com/ZelEvents.h"

#include "com/ZelDispatch.h"

#include <olectl.h>

namespace zel {

HRESULT EventSource::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
}

HRESULT EventSource::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    IID iid;
    point_.GetConnectionInterface(&iid);
    if (!IsEqualIID(riid, iid)) return CONNECT_E_NOCONNECTION;
    *ppCP = &point_;
    point_.AddRef();
    return S_OK;
}

HRESULT EventSource::GetClassInfo(ITypeInfo** ppTI) {
    if (!ppTI) return E_POINTER;
    return ModuleTypeInfo(clsid_, ppTI);
}

IUnknown* EventSource::LookupEvents(REFIID riid) noexcept {
    if (IsEqualIID(riid, IID_IConnectionPointContainer))
        return static_cast<IConnectionPointContainer*>(this);
    if (IsEqualIID(riid, IID_IProvideClassInfo)) return static_cast<IProvideClassInfo*>(this);
    return nullptr;
}

void EventSource::Fire(DISPID id, VARIANT* args, UINT count) noexcept {
    std::vector<ComPtr<IUnknown>> sinks;
    try {
        sinks = point_.Sinks();
    } catch (...) {
        return;  // no memory for the list: no one hears this event
    }
    for (const ComPtr<IUnknown>& sink : sinks) InvokeMember(sink.get(), id, args, count);
}

HRESULT EventSource::Point::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT EventSource::Point::GetConnectionInterface(IID* pIID) {
    if (!pIID) return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT EventSource::Point::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = owner_;
    owner_->AddRef();
    return S_OK;
}

HRESULT EventSource::Point::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (!pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink) return E_POINTER;
    ComPtr<IUnknown> sink;
    if (FAILED(pUnkSink->QueryInterface(iid_, sink.put_void()))) return CONNECT_E_CANNOTCONNECT;
    return Guard([&]() -> HRESULT {
        std::lock_guard<std::mutex> hold(lock_);
        sinks_.emplace_back(nextCookie_, std::move(sink));
        *pdwCookie = nextCookie_++;
        return S_OK;
    });
}

HRESULT EventSource::Point::Unadvise(DWORD dwCookie) {
    ComPtr<IUnknown> gone;  // released outside the lock: the sink may call back
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->first != dwCookie) continue;
        gone = std::move(it->second);
        sinks_.erase(it);
        return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
}

HRESULT EventSource::Point::EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
}

std::vector<ComPtr<IUnknown>> EventSource::Point::Sinks() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(sinks_.size());
    for (const auto& s : sinks_) out.push_back(s.second);
    return out;
}

}  // namespace zel
