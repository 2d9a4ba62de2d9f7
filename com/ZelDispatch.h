// Dual interfaces: the vtable half is the object's own code on every lane; the dispatch half
// (IDispatch) comes from the platform's type-information calls over the module's type library,
// so it exists only where the platform has them (Windows). Elsewhere ZelDual is IUnknown and a
// dual interface is its vtable half alone.
//
//   struct IThing : ZelDual { virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR*) = 0; };
//   class CThing : public zel::Dual<IThing, IID_IThing>, public zel::ErrorInfoFor<IID_IThing>
//   {...};
//
// Errors reach automation clients through the thread's error object: RaiseError fills it, and
// ErrorInfoFor says which interface it belongs to (ISupportErrorInfo).
#pragma once

#include "platform/ZelHolders.h"

#ifdef _WIN32
typedef IDispatch ZelDual;
#else
typedef IUnknown ZelDual;
#endif

namespace zel {

// The variant type of an object reference handed to automation clients, and the identifier
// every dual interface also answers to.
#ifdef _WIN32
inline constexpr VARTYPE kVtObject = VT_DISPATCH;
inline constexpr const IID& kDualIid = IID_IDispatch;
#else
inline constexpr VARTYPE kVtObject = VT_UNKNOWN;
inline constexpr const IID& kDualIid = IID_IUnknown;
#endif

// Stores p (may be null) as an object reference; takes a reference to it.
inline void SetObject(VARIANT* v, ZelDual* p) noexcept {
    v->vt = kVtObject;
    v->punkVal = p;
    if (p) p->AddRef();
}

// The object a variant refers to (an object reference directly or by reference), or null.
IUnknown* ObjectIn(const VARIANT& v) noexcept;

// The variant that v stands for: v itself, or the one it refers to (VT_BYREF | VT_VARIANT, as
// script engines pass variables).
const VARIANT& Dereferenced(const VARIANT& v) noexcept;

// An optional argument that the caller left out.
bool IsMissing(const VARIANT& v) noexcept;

// Sets the thread's error object for a failure of interface iid: source "ZelIOSystem", the
// description text. Returns hr.
HRESULT RaiseError(REFIID iid, HRESULT hr, const OLECHAR* description) noexcept;

// Calls the default member of target through IDispatch with args, given first to last.
// E_NOINTERFACE where the platform has no IDispatch.
HRESULT InvokeDefault(IUnknown* target, VARIANT* args, UINT count) noexcept;

// ISupportErrorInfo for one interface.
template <const IID& Iid>
class ErrorInfoFor : public ISupportErrorInfo {
  public:
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, Iid) ? S_OK : S_FALSE;
    }
};

#ifdef _WIN32

// The type information of iid, from the type libraries of the module that holds this code.
HRESULT ModuleTypeInfo(REFIID iid, ITypeInfo** info) noexcept;

// IDispatch::Invoke of self (the vtable half of iid) through the type information. Also answers
// what script engines ask in forms the type information does not list: _NewEnum and
// property gets called as methods.
HRESULT InvokeDual(void* self, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept;

// Calls member id of target (IDispatch) with args, given first to last.
HRESULT InvokeMember(IUnknown* target, DISPID id, VARIANT* args, UINT count) noexcept;

template <class Interface, const IID& Iid>
class Dual : public Interface {
  public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        ITypeInfo* ti = Info();
        if (!ti) return TYPE_E_ELEMENTNOTFOUND;
        ti->AddRef();
        *info = ti;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        ITypeInfo* ti = Info();
        if (!ti) return TYPE_E_ELEMENTNOTFOUND;
        return DispGetIDsOfNames(ti, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
        ITypeInfo* ti = Info();
        if (!ti) return TYPE_E_ELEMENTNOTFOUND;
        return InvokeDual(static_cast<Interface*>(this), ti, id, flags, params, result, excepInfo,
                          argErr);
    }

  private:
    // Loaded once per interface, kept until the module unloads.
    static ITypeInfo* Info() noexcept {
        static const ComPtr<ITypeInfo> info = [] {
            ComPtr<ITypeInfo> ti;
            ModuleTypeInfo(Iid, ti.put());
            return ti;
        }();
        return info.get();
    }
};

#else

template <class Interface, const IID& Iid>
class Dual : public Interface {};

#endif

}  // namespace zel
