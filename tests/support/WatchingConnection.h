// A connection that watches as a test scripts it, and a class object that makes such
// connections: the test's class gives StartWatch and StopWatch; Execute answers an empty success
// and Subscribe and Unsubscribe are not offered.
//
//   class CScripted : public zeltest::WatchingConnection { ... StartWatch, StopWatch ... };
//   zel::CreateComObject<zeltest::WatchingFactory<CScripted>>(IID_IClassFactory, ...);
#pragma once

#include "com/ZelComObject.h"
#include "connection/ZelConnectionWatch.h"

namespace zeltest {

class WatchingConnection : public IZelConnection, public IZelConnectionWatch {
  public:
    virtual ~WatchingConnection() = default;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        using T = WatchingConnection;
        static const zel::InterfaceEntry<T> kMap[] = {
            {&IID_IZelConnection, zel::CastTo<T, IZelConnection>},
            {&IID_IZelConnectionWatch, zel::CastTo<T, IZelConnectionWatch>}};
        return zel::FindInterface(this, kMap, riid);
    }
    HRESULT STDMETHODCALLTYPE Execute(ZelInParams*, ZelOutParams* out, BSTR, BSTR, BSTR,
                                      BSTR) override {
        out->status = S_OK;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams*, ZelOutParams*, ZelEventParams*,
                                        ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams*, ZelOutParams*, ULONG) override {
        return E_NOTIMPL;
    }
};

template <class Connection>
class WatchingFactory : public IClassFactory, public IZelConnectionFactory {
  public:
    virtual ~WatchingFactory() = default;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        using T = WatchingFactory;
        static const zel::InterfaceEntry<T> kMap[] = {
            {&IID_IClassFactory, zel::CastTo<T, IClassFactory>},
            {&IID_IZelConnectionFactory, zel::CastTo<T, IZelConnectionFactory>}};
        return zel::FindInterface(this, kMap, riid);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return static_cast<IClassFactory*>(this)->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateConnection(ZelInParams*, ZelOutParams* out, BSTR, REFIID riid,
                                               void** ppv) override {
        out->status = S_OK;
        return zel::CreateComObject<Connection>(riid, ppv);
    }
};

}  // namespace zeltest
