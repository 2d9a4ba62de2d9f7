// IZelSubscribe: this server creates no subscriptions; it only forwards cancellations.
#include "service/ZelIOSystemImpl.h"

using zel::Site;

HRESULT CZelIOSystemImpl::Subscribe(ZelInParams* prin, ZelEventParams*, ULONG* cookie) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(prin, Site::SubscribeInParams);
        if (FAILED(hr)) return hr;
        hr = CheckInitialized(prin, Site::SubscribeNotInit);
        if (FAILED(hr)) return hr;
        // Refused without a text of its own: the callback receives whatever text the object held.
        return NotifyCallback(prin, cookie ? E_NOTIMPL : E_POINTER);
    });
}

HRESULT CZelIOSystemImpl::Unsubscribe(ZelInParams* prin, ULONG dw) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(prin, Site::UnsubscribeInParams);
        if (FAILED(hr)) return hr;
        hr = CheckInitialized(prin, Site::UnsubscribeNotInit);
        if (FAILED(hr)) return hr;
        // Nothing to decode: the controller site stands in the decode slot unused.
        static constexpr ZelRequestSpec kUnsubscribe{nullptr, nullptr, Site::UnsubscribeRequest,
                                                     Site::UnsubscribeController,
                                                     Site::UnsubscribeController};
        ConnectionCall call;
        call.unsubscribe = true;
        call.cookie = dw;
        return RequestCore(prin, kUnsubscribe, call, Decoders{});
    });
}
