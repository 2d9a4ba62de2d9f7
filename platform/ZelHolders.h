// RAII holders for the platform's resources: strings, variants, counted interface pointers and
// the system's handles and descriptors.
// None of them throws: they live on both sides of interfaces that must not let exceptions out.
#pragma once

#include "platform/ZelPlatform.h"

#include <new>
#include <utility>

namespace zel {

// Owns one BSTR (null allowed).
class Bstr {
  public:
    Bstr() noexcept = default;
    explicit Bstr(BSTR owned) noexcept : s_(owned) {}
    ~Bstr() { SysFreeString(s_); }
    Bstr(Bstr&& o) noexcept : s_(o.release()) {}
    Bstr& operator=(Bstr&& o) noexcept {
        reset(o.release());
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    // A copy of text up to its first NUL; null text gives a null holder.
    static Bstr Copy(const OLECHAR* text) noexcept {
        return Bstr(text ? SysAllocString(text) : nullptr);
    }

    BSTR get() const noexcept { return s_; }
    UINT length() const noexcept { return SysStringLen(s_); }
    explicit operator bool() const noexcept { return s_ != nullptr; }
    BSTR release() noexcept { return std::exchange(s_, nullptr); }
    void reset(BSTR owned = nullptr) noexcept {
        if (owned != s_) SysFreeString(std::exchange(s_, owned));
    }
    // Frees the current string and hands out the address for an [out] BSTR*.
    BSTR* put() noexcept {
        reset();
        return &s_;
    }

  private:
    BSTR s_ = nullptr;
};

// Owns one VARIANT; cleared on destruction.
class Variant {
  public:
    Variant() noexcept { VariantInit(&v_); }
    ~Variant() { VariantClear(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    // Takes ownership of the string.
    static Variant FromBstr(BSTR owned) noexcept {
        Variant v;
        v.v_.vt = VT_BSTR;
        v.v_.bstrVal = owned;
        return v;
    }
    Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }

    VARIANT* get() noexcept { return &v_; }
    const VARIANT* get() const noexcept { return &v_; }
    void clear() noexcept { VariantClear(&v_); }

  private:
    VARIANT v_;
};

// A counted interface pointer. put() releases before handing out the address.
template <class T>
class ComPtr {
  public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Adds a reference to p.
    explicit ComPtr(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(const ComPtr& o) noexcept {
        ComPtr(o).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        ComPtr(std::move(o)).swap(*this);
        return *this;
    }

    // Takes over a reference the caller already holds.
    static ComPtr Attach(T* p) noexcept {
        ComPtr c;
        c.p_ = p;
        return c;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T** put() noexcept {
        reset();
        return &p_;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    template <class U>
    HRESULT As(REFIID iid, ComPtr<U>* out) const noexcept {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(iid, out->put_void());
    }
    // Whether the object answers iid: a marker interface, say, that promises something of it.
    bool Offers(REFIID iid) const noexcept {
        ComPtr<IUnknown> answer;
        return p_ && SUCCEEDED(p_->QueryInterface(iid, answer.put_void())) && answer;
    }

  private:
    T* p_ = nullptr;
};

// Owns one system resource: Traits gives its Type, the Invalid() value of an empty holder and
// Close(), which lets a valid one go (platform/ZelHandles.h names the usual ones).
template <class Traits>
class Unique {
  public:
    using Type = typename Traits::Type;

    Unique() noexcept = default;
    explicit Unique(Type owned) noexcept : h_(owned) {}
    ~Unique() { reset(); }
    Unique(Unique&& o) noexcept : h_(o.release()) {}
    Unique& operator=(Unique&& o) noexcept {
        reset(o.release());
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;

    Type get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != Traits::Invalid(); }
    Type release() noexcept { return std::exchange(h_, Traits::Invalid()); }
    void reset(Type owned = Traits::Invalid()) noexcept {
        const Type old = std::exchange(h_, owned);
        if (old != Traits::Invalid() && old != owned) Traits::Close(old);
    }
    // Lets the current one go and hands out the address for a call that makes a new one.
    Type* put() noexcept {
        reset();
        return &h_;
    }

  private:
    Type h_ = Traits::Invalid();
};

// The exception firewall of every interface method: nothing is thrown across an interface.
template <class F>
HRESULT Guard(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace zel
