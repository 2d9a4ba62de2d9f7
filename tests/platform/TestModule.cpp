// The test module: DllGetClassObject and DllCanUnloadNow over one class and a live-object count.
#include "tests/platform/LiveObject.h"
#include "tests/platform/TestModule.h"

#include <atomic>

namespace {

std::atomic<LONG> g_live{0};  // objects plus server locks: the module stays while it is not 0
std::atomic<LONG> g_created{0};

class Probe final : public zel::testing::LiveObject<IZelModuleProbe> {
  public:
    Probe() : LiveObject(g_live, IID_IZelModuleProbe) { ++g_created; }
    LONG STDMETHODCALLTYPE CreatedSinceLoad() override { return g_created.load(); }
};

// A static class object: it lives as long as the module and does not hold it.
class Factory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Probe* p = new Probe;
        const HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        lock ? ++g_live : --g_live;
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) ZEL_MODULE_EXPORT;
STDAPI DllCanUnloadNow(void) ZEL_MODULE_EXPORT;

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    *ppv = nullptr;
    if (rclsid != CLSID_ZelPlatformTestClass) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow(void) {
    return g_live.load() == 0 ? S_OK : S_FALSE;
}
