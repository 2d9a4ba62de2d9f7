// Events of an automation object: a connection-point container with one connection point for a
// source dispinterface, whose sinks are called through IDispatch, and the class's type
// information (IProvideClassInfo) for hosts that find the source interface there. Sinks are
// dispatch objects, so only Windows has them; elsewhere an event source has nothing to connect
// and Fire calls no one.
//
//   class CThing : ..., public zel::EventSource {
//       CThing() : EventSource(DIID__IThingEvents, CLSID_Thing) {}
//       IUnknown* LookupInterface(REFIID riid) noexcept {
//           if (IUnknown* p = zel::FindInterface(this, kMap, riid)) return p;
//           return LookupEvents(riid);
//       }
//   };
#pragma once

#include "platform/ZelHolders.h"

#ifdef _WIN32
#include <ocidl.h>

#include <mutex>
#include <utility>
#include <vector>
#endif

namespace zel {

#ifdef _WIN32

class EventSource : public IConnectionPointContainer, public IProvideClassInfo {
  public:
    EventSource(const IID& events, const CLSID& clsid) noexcept
        : point_(static_cast<IConnectionPointContainer*>(this), events), clsid_(clsid) {}
    virtual ~EventSource() = default;

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ppTI) override;

    // Calls member id of every connected sink with args, given first to last. Sinks that fail
    // do not stop the others.
    void Fire(DISPID id, VARIANT* args, UINT count) noexcept;

  protected:
    // The container and class-information interfaces for their identifiers, else null.
    IUnknown* LookupEvents(REFIID riid) noexcept;

  private:
    // Lives inside its container and counts its references there.
    class Point final : public IConnectionPoint {
      public:
        Point(IConnectionPointContainer* owner, const IID& iid) noexcept
            : owner_(owner), iid_(iid) {}

        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
        HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
        HRESULT STDMETHODCALLTYPE
        GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
        HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
        HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
        HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

        std::vector<ComPtr<IUnknown>> Sinks();

      private:
        IConnectionPointContainer* owner_;
        const IID& iid_;
        std::mutex lock_;
        std::vector<std::pair<DWORD, ComPtr<IUnknown>>> sinks_;
        DWORD nextCookie_ = 1;
    };

    Point point_;
    const CLSID& clsid_;
};

#else

class EventSource {
  public:
    EventSource(const IID&, const CLSID&) noexcept {}
    virtual ~EventSource() = default;
    void Fire(LONG, VARIANT*, UINT) noexcept {}

  protected:
    IUnknown* LookupEvents(REFIID) noexcept { return nullptr; }
};

#endif

}  // namespace zel
