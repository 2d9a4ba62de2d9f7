// Conformance helpers for component objects, reporting failures at the caller's line:
//
//   check_interface(object, IID_IZelIOSystem, true);   // answered, and the reference is balanced
//   check_interface(object, IID_IZelBase, false);      // E_NOINTERFACE with the out-pointer nulled
//
// Out-pointers are poisoned before each call, so a method that leaves them untouched is caught.
#pragma once

#include "platform/ZelHolders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zeltest {

inline void* const kPoison = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xdeadbeef));

// The object's reference count, read through AddRef and Release.
inline ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

inline void CheckInterface(const char* file, int line, IUnknown* object, REFIID iid,
                           bool supported) {
    const ULONG before = RefCount(object);
    void* out = kPoison;
    const HRESULT hr = object->QueryInterface(iid, &out);
    if (supported) {
        if (hr != S_OK || !out || out == kPoison) {
            ADD_FAILURE_AT(file, line) << "interface not answered: hr " << std::hex << hr;
            return;
        }
        static_cast<IUnknown*>(out)->Release();
    } else {
        if (hr != E_NOINTERFACE)
            ADD_FAILURE_AT(file, line) << "expected E_NOINTERFACE, got " << std::hex << hr;
        if (out) ADD_FAILURE_AT(file, line) << "out-pointer not nulled";
        if (SUCCEEDED(hr) && out && out != kPoison) static_cast<IUnknown*>(out)->Release();
    }
    const ULONG after = RefCount(object);
    if (after != before)
        ADD_FAILURE_AT(file, line) << "reference not balanced: " << before
                                   << " references before the query, " << after << " after";
}
#define check_interface(object, iid, supported) \
    ::zeltest::CheckInterface(__FILE__, __LINE__, (object), (iid), (supported))

// The IUnknown pointer of the object (its identity); the reference is released again.
inline IUnknown* Identity(IUnknown* object) {
    zel::ComPtr<IUnknown> unknown;
    if (FAILED(object->QueryInterface(IID_IUnknown, unknown.put_void()))) return nullptr;
    return unknown.get();
}

// A sentinel outer object for aggregation: counts what reaches it and forwards queries for
// anything but IUnknown to the inner object it was given.
class SentinelOuter final : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        queried.push_back(riid);
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (!inner) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    IUnknown* inner = nullptr;  // not counted: the test owns it
    LONG refs = 1;              // the test's own reference; the object lives on the stack
    int queries = 0;
    std::vector<IID> queried;
};

}  // namespace zeltest
