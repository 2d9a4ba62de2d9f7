// A counted heap object for the tests' classes: it answers IUnknown and one interface, and keeps
// a counter of live objects that its maker reads (what a module's DllCanUnloadNow looks at).
#pragma once

#include "platform/ZelPlatform.h"

#include <atomic>

namespace zel::testing {

template <class I>
class LiveObject : public I {
  public:
    LiveObject(std::atomic<LONG>& live, REFIID iid) : live_(live), iid_(iid) { ++live_; }
    LiveObject(const LiveObject&) = delete;
    LiveObject& operator=(const LiveObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != iid_) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<I*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = --refs_;
        if (n == 0) delete this;
        return ULONG(n);
    }

  protected:
    virtual ~LiveObject() { --live_; }

  private:
    std::atomic<LONG> refs_{1};
    std::atomic<LONG>& live_;
    const IID iid_;
};

}  // namespace zel::testing
