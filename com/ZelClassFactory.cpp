/*
 * Creates COM objects through a stored creation function, and ties both the factory's own
 * references and LockServer to the module lock count.
 */
#include "com/ZelServerModule.h"

#include <new>

namespace zel {

ClassFactory* ClassFactory::Make(CreateFn create) noexcept {
    return new (std::nothrow) ClassFactory(create);
}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG ClassFactory::AddRef() {
    const LONG n = InterlockedIncrement(&refs_);
    // A single reference holds no module lock: going from 1 to 2 takes one, 2 to 3 takes none, and
    // Release gives it back going from 2 to 1.
    if (n == 2) ModuleLockAcquire();
    return static_cast<ULONG>(n);
}

ULONG ClassFactory::Release() {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 1) {
        ModuleLockRelease();
    } else if (n == 0) {
        delete this;
    }
    return static_cast<ULONG>(n);
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An outer object must ask for IUnknown, because it needs the inner object's own one.
    if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return create_(outer, riid, ppv);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
    if (lock) {
        ModuleLockAcquire();
    } else {
        ModuleLockRelease();
    }
    return S_OK;
}

}  // namespace zel
