// The result enumerators: one template over the enumerator interface, the record type and its
// copy policy, instantiated for the four record kinds. An enumerator holds a range of records and a
// cursor and hands out copies; the decoders give it their arrays without a copy.
//
//   zel::ZelSignalEnum* e = nullptr;
//   HRESULT hr = zel::ZelSignalEnum::Create(&e);
//   if (SUCCEEDED(hr)) hr = e->InitRange(first, last, nullptr, EnumFlag_TakeOwnership);
//   if (SUCCEEDED(hr)) hr = e->QueryInterface(IID_IEnumZelIOSignal, reinterpret_cast<void**>(pp));
//   if (FAILED(hr)) delete e;  // also frees an array already taken over
#pragma once

#include "enum/ZelRecordArray.h"
#include "com/ZelComObject.h"
#include "platform/ZelHolders.h"
#include "service/types/ZelIOSystem.h"

#include <cstddef>
#include <cstring>
#include <utility>

// Copy flags of InitRange: bit 1 makes a deep copy (only for the exact value EnumFlag_Copy), bit 2
// makes the enumerator the owner of the array and every string in it.
inline constexpr ULONG EnumFlag_NoCopy = 0;
inline constexpr ULONG EnumFlag_TakeOwnership = 2;
inline constexpr ULONG EnumFlag_Copy = 3;

namespace zel::detail {

inline constexpr ULONG kEnumCopyBit = 1;
inline constexpr ULONG kEnumOwnBit = 2;

// Up to the first NUL, not by the length prefix; null stays null.
inline BSTR CopyRecordString(BSTR s) noexcept {
    return s ? SysAllocString(s) : nullptr;
}

// The copy policy of a record whose only owned resources are the listed string members.
template <class T, BSTR T::*... Strings>
struct RecordCopyPolicy {
    // dst is raw storage: what it held is overwritten, not released. A string that cannot be
    // duplicated fails the copy with E_OUTOFMEMORY and leaves dst zeroed: a record that lost a
    // string is never passed on as if it were whole.
    static HRESULT copy(T* dst, const T* src) noexcept {
        std::memcpy(static_cast<void*>(dst), src, sizeof(T));
        bool lost = false;
        ((dst->*Strings = CopyRecordString(src->*Strings),
          lost = lost || (src->*Strings && !(dst->*Strings))),
         ...);
        if (!lost) return S_OK;
        clear(dst);
        return E_OUTOFMEMORY;
    }
    // Releases the strings and leaves the fields as they are.
    static void destroy(T* r) noexcept { (SysFreeString(r->*Strings), ...); }
    // For arrays a decoder still owns: released and zeroed.
    static void clear(T* r) noexcept {
        destroy(r);
        std::memset(static_cast<void*>(r), 0, sizeof(T));
    }
};

}  // namespace zel::detail

struct _ZelCopyZelIOSignalObject
    : zel::detail::RecordCopyPolicy<ZelIOSignalObject, &ZelIOSignalObject::name> {};
struct _ZelCopyZelIOSignalObjectEx
    : zel::detail::RecordCopyPolicy<ZelIOSignalObjectEx, &ZelIOSignalObjectEx::name,
                                    &ZelIOSignalObjectEx::unit> {};
struct _ZelCopyZelIOUnitObject
    : zel::detail::RecordCopyPolicy<ZelIOUnitObject, &ZelIOUnitObject::name, &ZelIOUnitObject::type,
                                    &ZelIOUnitObject::bus, &ZelIOUnitObject::address> {};
struct _ZelCopyZelIOBusObject
    : zel::detail::RecordCopyPolicy<ZelIOBusObject, &ZelIOBusObject::name, &ZelIOBusObject::type> {
};

// Decides each compare-exchange of Sort. Records keep the order of the controller's answer, so it
// never asks for an exchange, whatever they hold.
template <class T>
struct _ZelCmp {
    static bool exchange(const T& /*earlier*/, const T& /*later*/) noexcept { return false; }
};

// The filter policy parameter. Filter only records its mode, so no operation consults it.
template <class T>
struct _ZelFilter {};

namespace zel {

// Batcher's merge exchange over n records: exchange(a[i], a[i + d]) decides each pair.
template <class T, class Cmp>
void MergeExchangeSort(T* a, size_t n) noexcept {
    if (n < 2) return;
    size_t t = 0;  // smallest t with 2^t >= n
    while ((size_t{1} << t) < n) ++t;
    const size_t top = size_t{1} << (t - 1);
    for (size_t p = top; p > 0; p >>= 1) {
        size_t q = top;
        size_t r = 0;
        size_t d = p;
        for (;;) {
            for (size_t i = 0; i + d < n; ++i)
                if ((i & p) == r && Cmp::exchange(a[i], a[i + d])) std::swap(a[i], a[i + d]);
            if (q == p) break;
            d = q - p;
            q >>= 1;
            r = p;
        }
    }
}

// The free-threaded model: each object carries a critical section of its own, made with the
// object and deleted with it.
struct MultiThreadModel {
    class ObjectRoot {
      public:
        ObjectRoot() noexcept { InitializeCriticalSection(&cs_); }
        ~ObjectRoot() { DeleteCriticalSection(&cs_); }
        ObjectRoot(const ObjectRoot&) = delete;
        ObjectRoot& operator=(const ObjectRoot&) = delete;

        void Lock() noexcept { EnterCriticalSection(&cs_); }
        void Unlock() noexcept { LeaveCriticalSection(&cs_); }

      private:
        CRITICAL_SECTION cs_;
    };
};

// Holds an object's lock for one scope.
template <class Root>
class ObjectLockScope {
  public:
    explicit ObjectLockScope(Root& root) noexcept : root_(root) { root_.Lock(); }
    ~ObjectLockScope() { root_.Unlock(); }
    ObjectLockScope(const ObjectLockScope&) = delete;
    ObjectLockScope& operator=(const ObjectLockScope&) = delete;

  private:
    Root& root_;
};

}  // namespace zel

// The range, the cursor and the operations of the enumerator interface, without locking. Clone
// needs the complete object and lives in ZelEnum.
template <class Interface, const IID* piid, class T, class CopyPolicy, class CmpPolicy,
          class FilterPolicy>
class ZelEnumImpl : public Interface {
  public:
    // Called once, right after Create. EnumFlag_Copy copies every record into a new array (and can
    // fail: E_OUTOFMEMORY, or the failure of a copy, leaving no range); any other flags use the
    // caller's array in place and cannot fail. owner is kept alive as long as this enumerator.
    HRESULT InitRange(T* first, T* last, IUnknown* owner, ULONG flags) noexcept {
        if (flags == EnumFlag_Copy) {
            const size_t n = static_cast<size_t>(last - first);
            pBegin = pCurrent = zel::AllocRecordArray<T>(n);
            if (!pBegin) return E_OUTOFMEMORY;
            for (const T* src = first; src != last; ++src, ++pCurrent) {
                const HRESULT hr = CopyPolicy::copy(pCurrent, src);
                if (FAILED(hr)) {
                    for (T* p = pBegin; p != pCurrent; ++p) CopyPolicy::destroy(p);
                    zel::FreeRecordArrayMemory(pBegin);
                    pBegin = pEnd = pCurrent = nullptr;
                    return hr;
                }
            }
            pEnd = pBegin + n;
        } else {
            pBegin = first;
            pEnd = last;
        }
        if (owner != pOwner.get()) pOwner = zel::ComPtr<IUnknown>(owner);
        pCurrent = pBegin;
        this->flags = flags;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RemNext(ULONG cElems, T* prgElems,
                                      ULONG* pcFetched) noexcept override {
        if (!prgElems || (cElems != 1 && !pcFetched)) return E_POINTER;
        if (!pBegin || !pEnd || !pCurrent) return E_FAIL;
        T* const start = pCurrent;
        ULONG fetched = 0;
        for (; fetched < cElems && pCurrent != pEnd; ++fetched, ++pCurrent) {
            const HRESULT hr = CopyPolicy::copy(&prgElems[fetched], pCurrent);
            if (FAILED(hr)) {
                // Nothing is handed out (the records written are released and zeroed, so that
                // a caller freeing its array frees nothing twice) and nothing is passed over.
                for (ULONG i = 0; i < fetched; ++i) CopyPolicy::clear(&prgElems[i]);
                pCurrent = start;
                if (pcFetched) *pcFetched = 0;
                return hr;
            }
        }
        if (pcFetched) *pcFetched = fetched;
        return fetched < cElems ? S_FALSE : S_OK;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG cElems) noexcept override {
        if (cElems > static_cast<size_t>(pEnd - pCurrent)) {
            pCurrent = pEnd;
            return S_FALSE;
        }
        pCurrent += cElems;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() noexcept override {
        pCurrent = pBegin;
        return S_OK;
    }

    // The mode selects nothing; the network runs, and Cmp decides that nothing moves.
    HRESULT STDMETHODCALLTYPE Sort(INT /*mode*/) noexcept override {
        zel::MergeExchangeSort<T, CmpPolicy>(pBegin, static_cast<size_t>(pEnd - pBegin));
        return S_OK;
    }

    // Only recorded: every operation goes on serving the whole range.
    HRESULT STDMETHODCALLTYPE Filter(INT mode) noexcept override {
        filterMode = mode;
        bFiltered = TRUE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnFilter() noexcept override {
        bFiltered = FALSE;
        return S_OK;
    }

    virtual ~ZelEnumImpl() {
        if (flags & zel::detail::kEnumOwnBit) {
            for (T* p = pBegin; p != pEnd; ++p) CopyPolicy::destroy(p);
            zel::FreeRecordArrayMemory(pBegin);
        }
        // pOwner goes last, after the records that may belong to it.
    }

  protected:
    ZelEnumImpl() noexcept = default;

    zel::ComPtr<IUnknown> pOwner;
    T* pBegin = nullptr;
    T* pEnd = nullptr;
    T* pCurrent = nullptr;
    ULONG flags = 0;
    LONG filterMode = 0;
    BOOL bFiltered = FALSE;
};

// The enumerator object: the range and cursor of ZelEnumImpl, the object's own lock around every
// cursor move (callers may share one enumerator between threads), and IZelEnumInternal. The
// complete object is zel::ComObject<ZelEnum>.
template <class Interface, const IID* piid, class T, class CopyPolicy, class CmpPolicy,
          class FilterPolicy, class ThreadModel>
class ZelEnum : public ZelEnumImpl<Interface, piid, T, CopyPolicy, CmpPolicy, FilterPolicy>,
                public ThreadModel::ObjectRoot,
                public IZelEnumInternal {
    using Impl = ZelEnumImpl<Interface, piid, T, CopyPolicy, CmpPolicy, FilterPolicy>;
    using LockScope = zel::ObjectLockScope<typename ThreadModel::ObjectRoot>;

  public:
    using Object = zel::ComObject<ZelEnum>;

    // A new object with reference count 0 and no range; it holds one module lock count until it
    // is destroyed. Discard it with delete until a QueryInterface has handed it out.
    static HRESULT Create(Object** out) noexcept {
        if (!out) return E_POINTER;
        *out = Object::Make();
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const zel::InterfaceEntry<ZelEnum> kMap[] = {
            {piid, zel::CastTo<ZelEnum, Interface>},
            {&IID_IZelEnumInternal, zel::CastTo<ZelEnum, IZelEnumInternal>}};
        return zel::FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE RemNext(ULONG cElems, T* prgElems,
                                      ULONG* pcFetched) noexcept override {
        LockScope lock(*this);
        return Impl::RemNext(cElems, prgElems, pcFetched);
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG cElems) noexcept override {
        LockScope lock(*this);
        return Impl::Skip(cElems);
    }

    HRESULT STDMETHODCALLTYPE Reset() noexcept override {
        LockScope lock(*this);
        return Impl::Reset();
    }

    // An independent enumerator over a copy of the whole range, its cursor at the same index.
    HRESULT STDMETHODCALLTYPE Clone(Interface** ppenum) noexcept override {
        if (!ppenum) return E_POINTER;
        *ppenum = nullptr;
        Object* clone = nullptr;
        HRESULT hr = Create(&clone);
        if (FAILED(hr)) return hr;
        {
            LockScope lock(*this);
            // A copy keeps its source alive; otherwise the source's owner is kept.
            IUnknown* owner = (this->flags & zel::detail::kEnumCopyBit)
                                  ? static_cast<IUnknown*>(static_cast<Interface*>(this))
                                  : this->pOwner.get();
            hr = clone->InitRange(this->pBegin, this->pEnd, owner, EnumFlag_Copy);
            if (SUCCEEDED(hr)) clone->pCurrent = clone->pBegin + (this->pCurrent - this->pBegin);
        }
        if (SUCCEEDED(hr)) hr = clone->QueryInterface(*piid, reinterpret_cast<void**>(ppenum));
        if (FAILED(hr)) delete clone;
        return hr;
    }

    // The whole array, in place: neither the cursor nor the filter plays a part.
    HRESULT STDMETHODCALLTYPE GetElements(ULONG* pCount, void** ppFirst) noexcept override {
        if (pCount) *pCount = static_cast<ULONG>(this->pEnd - this->pBegin);
        if (ppFirst) *ppFirst = this->pBegin;
        return S_OK;
    }

  protected:
    ZelEnum() noexcept = default;
};

namespace zel {

template <class Interface, const IID* piid, class T, class Copy>
using ZelEnumOf =
    ComObject<ZelEnum<Interface, piid, T, Copy, _ZelCmp<T>, _ZelFilter<T>, MultiThreadModel>>;

using ZelSignalEnum = ZelEnumOf<IEnumZelIOSignal, &IID_IEnumZelIOSignal, ZelIOSignalObject,
                                _ZelCopyZelIOSignalObject>;
using ZelSignalExEnum = ZelEnumOf<IEnumZelIOSignalEx, &IID_IEnumZelIOSignalEx, ZelIOSignalObjectEx,
                                  _ZelCopyZelIOSignalObjectEx>;
using ZelUnitEnum =
    ZelEnumOf<IEnumZelIOUnit, &IID_IEnumZelIOUnit, ZelIOUnitObject, _ZelCopyZelIOUnitObject>;
using ZelBusEnum =
    ZelEnumOf<IEnumZelIOBus, &IID_IEnumZelIOBus, ZelIOBusObject, _ZelCopyZelIOBusObject>;

}  // namespace zel
