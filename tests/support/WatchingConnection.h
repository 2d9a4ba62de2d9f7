// A connection that watches as a test scripts it, and a class object that makes such
// connections: the test's class gives StartWatch and StopWatch (and StartWatch2 where it offers
// IZelConnectionWatch2); Execute answers an empty success and Subscribe and Unsubscribe are not
// offered.
//
//   class CScripted : public zeltest::WatchingConnection { ... StartWatch, StopWatch ... };
//   zel::CreateComObject<zeltest::WatchingFactory<CScripted>>(IID_IClassFactory, ...);
#pragma once

#include "com/ZelComObject.h"
#include "connection/ZelConnectionWatch.h"

#include <type_traits>

namespace zeltest {

// Watch: IZelConnectionWatch, or IZelConnectionWatch2 for a connection that offers both.
template <class Watch>
class WatchingConnectionOf : public IZelConnection, public Watch {
  public:
    virtual ~WatchingConnectionOf() = default;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        using T = WatchingConnectionOf;
        if constexpr (std::is_same_v<Watch, IZelConnectionWatch2>)
            if (IsEqualIID(riid, IID_IZelConnectionWatch2)) return zel::CastTo<T, Watch>(this);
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
using WatchingConnection = WatchingConnectionOf<IZelConnectionWatch>;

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
