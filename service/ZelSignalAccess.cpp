// IZelIOSignalAccess: a write and a read-one over the service's request routine; the read-one's
// answer is one extended record, read by the extended decoder.
#include "search/ZelAccessOptions.h"
#include "search/ZelRecordDecoders.h"
#include "service/ZelIOSystemImpl.h"

using zel::Site;

namespace {

// A write gets no answer to decode, so the decode slot just repeats the controller site;
// WriteSignal passes Request no decoder that could use it.
constexpr ZelRequestSpec kWrite{OLESTR("Set"), OLESTR("SignalWrite"), Site::WriteRequest,
                                Site::WriteController, Site::WriteController};
constexpr ZelRequestSpec kRead{OLESTR("Get"), OLESTR("SignalRead"), Site::ReadRequest,
                               Site::ReadDecode, Site::ReadController};

// Goes through the record kind's own clear policy, because a decode that failed part way may
// already have put strings into the record, and assigning an empty record over them would lose the
// pointers.
void ClearRecord(ZelIOSignalObjectEx& record) noexcept {
    zel::RecordKind<ZelIOSignalObjectEx>::Policy::clear(&record);
}

}  // namespace

HRESULT CZelIOSystemImpl::WriteSignal(ZelInParams* pRip, BSTR Name, DOUBLE Value) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(pRip, Site::WriteInParams);
        if (FAILED(hr)) return hr;
        // The name is checked before the connection state, so a bad name on an uninitialized
        // object answers E_INVALIDARG. From here on failures go through FailAndNotify with pRip,
        // whereas a failed parameter check returns directly.
        if (!zel::IsSignalName(Name)) return FailAndNotify(pRip, E_INVALIDARG, Site::WriteName);
        hr = CheckInitialized(pRip, Site::WriteNotInit);
        if (FAILED(hr)) return hr;
        OLECHAR options[zel::kOptionChars];
        zel::BuildWriteOptions(Name, Value, options);
        // The option text lives in this stack frame, so nothing may keep a pointer to it once
        // Request has returned.
        return Request(pRip, kWrite, options);
    });
}

HRESULT CZelIOSystemImpl::ReadSignal(ZelInParams* pRip, BSTR Name, ZelIOSignalObjectEx* pSignal) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(pRip, Site::ReadInParams);
        if (FAILED(hr)) return hr;
        // Has to come before the reset below, which writes through the pointer. After that reset a
        // failure leaves an empty record and not stale values; strings from an earlier read are
        // overwritten, not freed.
        if (!pSignal) return FailAndNotify(pRip, E_POINTER, Site::ReadPointer);
        *pSignal = ZelIOSignalObjectEx{};
        if (!zel::IsSignalName(Name)) return FailAndNotify(pRip, E_INVALIDARG, Site::ReadName);
        hr = CheckInitialized(pRip, Site::ReadNotInit);
        if (FAILED(hr)) return hr;
        OLECHAR options[zel::kOptionChars];
        zel::BuildReadOptions(Name, options);
        // Decodes a synchronous answer through the same method a caller uses on a callback's
        // answer, so both follow the same checks. The lambda refers to this frame and must not
        // outlive the call.
        return Request(pRip, kRead, options, [&](VARIANT* answer) noexcept {
            IZelIOSignalAccess& self = *this;
            return self.UnpackReadSignal(answer, pSignal);
        });
    });
}

HRESULT CZelIOSystemImpl::UnpackReadSignal(VARIANT* pData, ZelIOSignalObjectEx* pSignal) {
    return zel::Guard([&]() -> HRESULT {
        if (!pSignal) return Report(E_POINTER, Site::UnpackReadPointer);
        *pSignal = ZelIOSignalObjectEx{};
        if (!IsInitialized()) return Report(E_ABORT, Site::UnpackReadNotInit);
        if (!pData) return Report(E_INVALIDARG, Site::UnpackReadNullVariant);
        if (pData->vt != VT_BSTR) return Report(E_FAIL, Site::UnpackReadNonBstr);
        const BSTR text = pData->bstrVal;
        // SysStringLen gives 0 for a null BSTR too, so null and empty text both end in the E_FAIL
        // below, before any pointer arithmetic on text.
        const UINT length = SysStringLen(text);
        if (length == 0) return Report(E_FAIL, Site::UnpackReadEmpty);
        const HRESULT hr = createSignalArrayEx(*this, text, text + length, 1, pSignal);
        // The decoder has set the error text by now, so this site is appended to it; the record is
        // then cleared so that a failure never hands out a half-filled one.
        if (FAILED(hr)) {
            Append(Site::UnpackReadRecord);
            ClearRecord(*pSignal);
        }
        return hr;
    });
}
