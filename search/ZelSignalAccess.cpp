// IZelIOSignalAccess: a write and a read-one over the service's request routine; the read-one's
// answer is one extended record, read by the extended decoder.
#include "search/ZelSignalAccess.h"

#include "search/ZelRecordDecoders.h"
#include "service/ZelIOSystemImpl.h"

#include <charconv>

using zel::Site;

namespace {

// A write hands Request no decoder, so the place where kRead names its decode site just repeats
// the controller site.
constexpr ZelRequestSpec kWrite{OLESTR("Set"), OLESTR("SignalWrite"), Site::WriteRequest,
                                Site::WriteController, Site::WriteController};
constexpr ZelRequestSpec kRead{OLESTR("Get"), OLESTR("SignalRead"), Site::ReadRequest,
                               Site::ReadDecode, Site::ReadController};

// Appends text at pos and returns the position behind it; the caller has made room.
OLECHAR* Put(OLECHAR* pos, const OLECHAR* text) noexcept {
    while (*text) *pos++ = *text++;
    // The terminating NUL is not copied, so calls can be nested to join texts, and the last caller
    // writes the NUL itself.
    return pos;
}

void ClearRecord(ZelIOSignalObjectEx& record) noexcept {
    zel::RecordKind<ZelIOSignalObjectEx>::Policy::clear(&record);
}

}  // namespace

namespace zel {

bool IsSignalName(BSTR name) noexcept {
    // SysStringLen gives 0 for a null BSTR, so a null name is refused before HasControlCharacter
    // would dereference it.
    const UINT length = SysStringLen(name);
    return length > 0 && length <= kMaxSignalName && !HasControlCharacter(name);
}

// "-Name " and " -Value " with a name of at most 99 characters and a value of at most 24 fit.
static_assert(6 + kMaxSignalName + 8 + 24 < kOptionChars);

void BuildWriteOptions(BSTR name, DOUBLE value, OLECHAR (&buffer)[kOptionChars]) noexcept {
    // A name Tank1 and a value 2.5 give "-Name Tank1 -Value 2.5".
    OLECHAR* pos = Put(Put(buffer, OLESTR("-Name ")), name);
    pos = Put(pos, OLESTR(" -Value "));
    char digits[32];
    // to_chars writes no NUL, so the copy below stops at the returned end. The longest double,
    // such as -2.2250738585072014e-308, takes 24 characters, so 32 are enough and the error code
    // needs no check.
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (const char* d = digits; d != end; ++d) *pos++ = static_cast<OLECHAR>(*d);
    *pos = 0;
}

void BuildReadOptions(BSTR name, OLECHAR (&buffer)[kOptionChars]) noexcept {
    *Put(Put(buffer, OLESTR("-Name ")), name) = 0;
}

}  // namespace zel

HRESULT CZelIOSystemImpl::WriteSignal(ZelInParams* pRip, BSTR Name, DOUBLE Value) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(pRip, Site::WriteInParams);
        if (FAILED(hr)) return hr;
        // The name is checked before the initialization, so a bad name yields E_INVALIDARG even on
        // an uninitialized object.
        if (!zel::IsSignalName(Name)) return FailAndNotify(pRip, E_INVALIDARG, Site::WriteName);
        hr = CheckInitialized(pRip, Site::WriteNotInit);
        if (FAILED(hr)) return hr;
        OLECHAR options[zel::kOptionChars];
        zel::BuildWriteOptions(Name, Value, options);
        return Request(pRip, kWrite, options);
    });
}

HRESULT CZelIOSystemImpl::ReadSignal(ZelInParams* pRip, BSTR Name, ZelIOSignalObjectEx* pSignal) {
    return zel::Guard([&]() -> HRESULT {
        HRESULT hr = CheckInParams(pRip, Site::ReadInParams);
        if (FAILED(hr)) return hr;
        if (!pSignal) return FailAndNotify(pRip, E_POINTER, Site::ReadPointer);
        *pSignal = ZelIOSignalObjectEx{};
        if (!zel::IsSignalName(Name)) return FailAndNotify(pRip, E_INVALIDARG, Site::ReadName);
        hr = CheckInitialized(pRip, Site::ReadNotInit);
        if (FAILED(hr)) return hr;
        OLECHAR options[zel::kOptionChars];
        zel::BuildReadOptions(Name, options);
        // The decoder captures pSignal by reference to this call's parameter, so it must run
        // before ReadSignal returns.
        return Request(pRip, kRead, options, [&](VARIANT* answer) noexcept {
            IZelIOSignalAccess& self = *this;
            return self.UnpackReadSignal(answer, pSignal);
        });
    });
}

HRESULT CZelIOSystemImpl::UnpackReadSignal(VARIANT* pData, ZelIOSignalObjectEx* pSignal) {
    return zel::Guard([&]() -> HRESULT {
        // Failures here go through Report rather than FailAndNotify because no ZelInParams is at
        // hand.
        if (!pSignal) return Report(E_POINTER, Site::UnpackReadPointer);
        *pSignal = ZelIOSignalObjectEx{};
        if (!IsInitialized()) return Report(E_ABORT, Site::UnpackReadNotInit);
        if (!pData) return Report(E_INVALIDARG, Site::UnpackReadNullVariant);
        if (pData->vt != VT_BSTR) return Report(E_FAIL, Site::UnpackReadNonBstr);
        const BSTR text = pData->bstrVal;
        const UINT length = SysStringLen(text);
        // An empty text is an error here, whereas a search takes it as zero records: a read has to
        // yield its one signal.
        if (length == 0) return Report(E_FAIL, Site::UnpackReadEmpty);
        const HRESULT hr = createSignalArrayEx(*this, text, text + length, 1, pSignal);
        // The decoder may have filled some fields before it failed; clearing them keeps a partial
        // record from the caller.
        if (FAILED(hr)) {
            Append(Site::UnpackReadRecord);
            ClearRecord(*pSignal);
        }
        return hr;
    });
}
