#include "service/ZelHelperBase.h"

HRESULT CZelHelperBase::GetErrorText(BSTR* out) {
    return zel::Guard([&] { return CZelObjectBase::GetErrorText(out); });
}

HRESULT CZelHelperBase::GetLastErrorInfo(BSTR* pErrorText) {
    return zel::Guard([&] { return CZelObjectBase::GetErrorText(pErrorText); });
}

HRESULT CZelHelperBase::SetLastErrorInfo(VARIANT* pData) {
    return zel::Guard([&]() -> HRESULT {
        if (!pData) return E_POINTER;
        // Exactly VT_BSTR: a VT_BSTR | VT_BYREF variant does not hold a string itself.
        if (pData->vt == VT_BSTR) return SetErrorText(pData->bstrVal);
        const HRESULT hr = SetErrorText(OLESTR(""));
        return FAILED(hr) ? hr : E_FAIL;
    });
}
