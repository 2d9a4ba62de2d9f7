/*
 * Helpers for late-bound calls: they read objects and omitted arguments out of VARIANTs, raise
 * error objects and run calls through type information. On Windows, InvokeDual serves an incoming
 * call and turns the thread's error object, such as one set by RaiseError, into EXCEPINFO, while
 * InvokeMember and InvokeDefault make outgoing calls. Elsewhere InvokeDefault returns
 * E_NOINTERFACE.
 */
#include "com/ZelDispatch.h"

#include "com/ZelServerModule.h"

namespace zel {

// Unwraps one level only. The result refers to the caller's storage, so it must not outlive the
// argument.
const VARIANT& Dereferenced(const VARIANT& v) noexcept {
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
    return v;
}

// The pointer is borrowed, with no AddRef; null means either an empty object reference or a
// variant of another type.
IUnknown* ObjectIn(const VARIANT& arg) noexcept {
    const VARIANT& v = Dereferenced(arg);
    if (v.vt == kVtObject || v.vt == VT_UNKNOWN) return v.punkVal;
    if (v.vt == (VT_BYREF | kVtObject) || v.vt == (VT_BYREF | VT_UNKNOWN))
        return v.byref ? *static_cast<IUnknown**>(v.byref) : nullptr;
    return nullptr;
}

// An omitted optional argument arrives as VT_ERROR with DISP_E_PARAMNOTFOUND; VT_NULL counts as
// present.
bool IsMissing(const VARIANT& arg) noexcept {
    const VARIANT& v = Dereferenced(arg);
    return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

// Hands hr back even when no error object can be made, so a member can return this call's result
// directly.
HRESULT RaiseError(REFIID iid, HRESULT hr, const OLECHAR* description) noexcept {
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.put()))) return hr;
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(OLESTR("ZelIOSystem")));
    create->SetDescription(const_cast<LPOLESTR>(description ? description : OLESTR("")));
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.As(IID_IErrorInfo, &info))) SetErrorInfo(0, info.get());
    return hr;
}

#ifdef _WIN32

HRESULT ModuleTypeInfo(REFIID iid, ITypeInfo** info) noexcept {
    return ThisModule().TypeInfo(iid, info);
}

namespace {

HRESULT Invoke(void* self, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
    DISPPARAMS none{};
    return DispInvoke(self, info, id, flags, params ? params : &none, result, excepInfo, argErr);
}

}  // namespace

HRESULT InvokeDual(void* self, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
    // The error object left behind must be this call's.
    SetErrorInfo(0, nullptr);
    // Engines ask for the enumerator as a method as well as a property.
    if (id == DISPID_NEWENUM) flags = DISPATCH_PROPERTYGET;
    HRESULT hr = Invoke(self, info, id, flags, params, result, excepInfo, argErr);
    // A call with arguments (JScript's c.Item(1)) names a property get as a method.
    if (hr == DISP_E_MEMBERNOTFOUND && flags == DISPATCH_METHOD)
        hr = Invoke(self, info, id, DISPATCH_PROPERTYGET, params, result, excepInfo, argErr);
    // DISP_E_EXCEPTION is left alone because excepInfo already describes that failure.
    if (FAILED(hr) && hr != DISP_E_EXCEPTION && excepInfo) {
        // The member failed and said why: the client reads it as an exception.
        ComPtr<IErrorInfo> error;
        if (GetErrorInfo(0, error.put()) == S_OK) {
            *excepInfo = EXCEPINFO{};
            error->GetSource(&excepInfo->bstrSource);
            error->GetDescription(&excepInfo->bstrDescription);
            excepInfo->scode = hr;
            // GetErrorInfo took the object off the thread, so it is put back for clients that read
            // it there.
            SetErrorInfo(0, error.get());
            hr = DISP_E_EXCEPTION;
        }
    }
    return hr;
}

HRESULT InvokeMember(IUnknown* target, DISPID id, VARIANT* args, UINT count) noexcept {
    ComPtr<IDispatch> dispatch;
    HRESULT hr = target->QueryInterface(IID_IDispatch, dispatch.put_void());
    if (FAILED(hr)) return hr;
    // DISPPARAMS lists the arguments last to first.
    VARIANT reversed[8];
    if (count > 8) return E_INVALIDARG;
    // Arguments a, b, c become c, b, a. These are shallow copies: the caller still owns the
    // contents, and nothing here clears them.
    for (UINT i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
    DISPPARAMS params{reversed, nullptr, count, 0};
    Variant result;
    return dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                            result.get(), nullptr, nullptr);
}

HRESULT InvokeDefault(IUnknown* target, VARIANT* args, UINT count) noexcept {
    return InvokeMember(target, DISPID_VALUE, args, count);
}

#else

HRESULT InvokeDefault(IUnknown*, VARIANT*, UINT) noexcept {
    return E_NOINTERFACE;
}

#endif

}  // namespace zel
