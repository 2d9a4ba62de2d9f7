// The object framework: one place that owns QueryInterface, identity, aggregation and the
// reference count. A class lists its interfaces once, in a table of InterfaceEntry rows, and
// exposes them through LookupInterface; ComObject and ComAggObject complete it into an object.
//
//   class CThing : public IFoo, public IBar {
//   public:
//       IUnknown* LookupInterface(REFIID riid) noexcept {
//           static const zel::InterfaceEntry<CThing> kMap[] = {
//               {&IID_IFoo, zel::CastTo<CThing, IFoo>}, {&IID_IBar, zel::CastTo<CThing, IBar>}};
//           return zel::FindInterface(this, kMap, riid);
//       }
//   };
//   HRESULT hr = zel::CreateComObject<CThing>(riid, ppv);
//   HRESULT hr = zel::CreateAggregatedComObject<CThing>(outer, ppv);  // the inner IUnknown
#pragma once

#include "com/ZelModuleLock.h"
#include "platform/ZelPlatform.h"

#include <cstddef>
#include <new>
#include <utility>

namespace zel {

template <class T>
struct InterfaceEntry {
    const IID* iid;
    IUnknown* (*cast)(T*) noexcept;
};

template <class T, class I>
IUnknown* CastTo(T* self) noexcept {
    return static_cast<I*>(self);
}

// Looks riid up in the table, in order; IUnknown is answered with the first entry.
template <class T, std::size_t N>
IUnknown* FindInterface(T* self, const InterfaceEntry<T> (&table)[N], REFIID riid) noexcept {
    if (IsEqualIID(riid, IID_IUnknown)) return table[0].cast(self);
    for (const InterfaceEntry<T>& e : table)
        if (IsEqualIID(riid, *e.iid)) return e.cast(self);
    return nullptr;
}

// QueryInterface over LookupInterface: the reference is taken through the interface found, so an
// aggregated object's count goes to its outer object.
template <class T>
HRESULT QueryThrough(T* self, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    IUnknown* p = self->LookupInterface(riid);
    *ppv = p;
    if (!p) return E_NOINTERFACE;
    p->AddRef();
    return S_OK;
}

// An atomic reference count; a count of 0 after Release means the owner deletes itself.
class AtomicRefCount {
  public:
    ULONG AddRef() noexcept { return static_cast<ULONG>(InterlockedIncrement(&n_)); }
    ULONG Release() noexcept { return static_cast<ULONG>(InterlockedDecrement(&n_)); }

  private:
    LONG volatile n_ = 0;
};

// new (nothrow) that also turns a throwing constructor into null: objects cross interfaces.
template <class Object, class... Args>
Object* NewNoThrow(Args&&... args) noexcept {
    try {
        return new (std::nothrow) Object(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

// A complete object: T with an atomic reference count, deleted when the count drops to zero,
// holding one module lock count for its whole life. Made with reference count 0.
template <class T>
class ComObject final : public T {
  public:
    template <class... Args>
    explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return QueryThrough<T>(this, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.Release();
        if (n == 0) delete this;
        return n;
    }

    // A new object with reference count 0, or null when memory or construction failed.
    template <class... Args>
    static ComObject* Make(Args&&... args) noexcept {
        return NewNoThrow<ComObject>(std::forward<Args>(args)...);
    }

    // Public so that an object never handed out can be discarded with delete.
    ~ComObject() override = default;

  private:
    ModuleLockHold moduleLock_;
    AtomicRefCount refs_;
};

// The aggregated form of T: every IUnknown call made through one of T's interfaces goes to the
// outer object.
template <class T>
class ComContainedObject final : public T {
  public:
    template <class... Args>
    explicit ComContainedObject(IUnknown* outer, Args&&... args)
        : T(std::forward<Args>(args)...), outer_(outer) {}
    ~ComContainedObject() override = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return outer_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

  private:
    IUnknown* outer_;  // not counted: the outer object owns the aggregate
};

// The non-delegating inner object of an aggregate: its own IUnknown and reference count; other
// identifiers are looked up in T's table and reached through the contained object.
template <class T>
class ComAggObject final : public IUnknown {
  public:
    template <class... Args>
    explicit ComAggObject(IUnknown* outer, Args&&... args)
        : contained_(outer, std::forward<Args>(args)...) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return QueryThrough<T>(&contained_, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.Release();
        if (n == 0) delete this;
        return n;
    }

    template <class... Args>
    static ComAggObject* Make(IUnknown* outer, Args&&... args) noexcept {
        return NewNoThrow<ComAggObject>(outer, std::forward<Args>(args)...);
    }

    T* inner() noexcept { return &contained_; }

  private:
    virtual ~ComAggObject() = default;
    ModuleLockHold moduleLock_;
    ComContainedObject<T> contained_;
    AtomicRefCount refs_;
};

// The one creation path: makes a T, answers riid into *ppv (which takes the first reference),
// and deletes the object again when that fails.
template <class T, class... Args>
HRESULT CreateComObject(REFIID riid, void** ppv, Args&&... args) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComObject<T>* obj = ComObject<T>::Make(std::forward<Args>(args)...);
    if (!obj) return E_OUTOFMEMORY;
    obj->AddRef();
    const HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
}

// The aggregated creation path: makes the aggregate of T inside outer and hands out its
// non-delegating IUnknown, which takes the first reference.
template <class T, class... Args>
HRESULT CreateAggregatedComObject(IUnknown* outer, void** ppv, Args&&... args) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!outer) return E_INVALIDARG;
    ComAggObject<T>* agg = ComAggObject<T>::Make(outer, std::forward<Args>(args)...);
    if (!agg) return E_OUTOFMEMORY;
    return agg->QueryInterface(IID_IUnknown, ppv);
}

}  // namespace zel
