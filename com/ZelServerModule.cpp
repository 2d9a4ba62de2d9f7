/*
 * Serves class objects from a module's class table and runs the registry scripts of its classes.
 * Init has to come before the first GetClassObject, because it sets up the lock that guards
 * creation, and Term has to come after the last. A class object is made on first request, then
 * kept in its table row until Term. Registration goes through RunScripts in both directions, with
 * the module's own path filled into each script.
 */
#include "com/ZelServerModule.h"

#include "platform/ZelHolders.h"

namespace zel {
namespace {

// Leaves the critical section on scope exit, so the early return for short memory in
// GetClassObject unlocks too.
class CriticalSectionLock {
  public:
    explicit CriticalSectionLock(CRITICAL_SECTION* cs) noexcept : cs_(cs) {
        EnterCriticalSection(cs_);
    }
    ~CriticalSectionLock() { LeaveCriticalSection(cs_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  private:
    CRITICAL_SECTION* cs_;
};

}  // namespace

void ServerModule::Init(HMODULE instance) noexcept {
    instance_ = instance;
    InitializeCriticalSection(&classLock_);
}

void ServerModule::Term() noexcept {
    // Each row gives up the one reference it holds. The exchange empties the row first, and the
    // temporary ComPtr then releases what was there.
    for (std::size_t i = 0; i < classCount_; ++i)
        ComPtr<IClassFactory>::Attach(
            classes_[i].object.exchange(nullptr, std::memory_order_acq_rel));
    DeleteCriticalSection(&classLock_);
}

HRESULT ServerModule::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    for (std::size_t i = 0; i < classCount_; ++i) {
        ClassEntry& row = classes_[i];
        if (!IsEqualCLSID(clsid, *row.clsid)) continue;
        // The usual path takes no lock: this acquire load pairs with the release store below, so a
        // non-null pointer means a fully constructed factory.
        IClassFactory* factory = row.object.load(std::memory_order_acquire);
        if (!factory) {
            CriticalSectionLock lock(&classLock_);
            // Looked up again under the lock, as another thread may have made the factory between
            // the first load and entering. Without this, two could be made and one lost.
            factory = row.object.load(std::memory_order_acquire);
            if (!factory) {
                factory = ClassFactory::Make(row.create);
                if (!factory) {
                    *ppv = nullptr;
                    return E_OUTOFMEMORY;
                }
                row.object.store(factory, std::memory_order_release);
            }
        }
        // The caller's reference comes from QueryInterface; the row keeps its own, so a refused
        // riid leaves the factory in place for the next request.
        return factory->QueryInterface(riid, ppv);
    }
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ServerModule::CanUnloadNow() noexcept {
    return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT ServerModule::RunScripts(bool unregister) noexcept {
    return Guard([&]() -> HRESULT {
        OleString path;
        HRESULT hr = GetModulePath(instance_, &path);
        if (FAILED(hr)) return hr;
        // Holds a bare pointer into path, which therefore must stay unchanged until the last
        // script has run.
        const Replacement module{OLESTR("MODULE"), path.c_str()};
        for (std::size_t i = 0; i < classCount_; ++i) {
            const char* script = nullptr;
            std::size_t size = 0;
            if (!FindModuleResource(instance_, OLESTR("REGISTRY"), classes_[i].registryScript,
                                    &script, &size))
                return E_FAIL;
            hr = RunRegistryScript(std::string_view(script, size),
                                   unregister ? RegistryMode::Unregister : RegistryMode::Register,
                                   &module, 1);
            // The first failure ends the run, and the scripts of earlier rows are not rolled back.
            if (FAILED(hr)) return hr;
        }
        if (unregister) return S_OK;
        for (std::size_t i = 0; i < typeLibCount_; ++i) {
            hr = RegisterModuleTypeLib(path.c_str(), typeLibs_[i]);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

HRESULT ServerModule::RegisterServer() noexcept {
    return RunScripts(false);
}

// The type library stays registered. A failure to remove the entries is reported: only entries that
// are gone, or were never there, count as success.
HRESULT ServerModule::UnregisterServer() noexcept {
    return RunScripts(true);
}

HRESULT GetModulePath(HMODULE module, OleString* path) noexcept {
    return Guard([&]() -> HRESULT {
        for (DWORD size = 260;; size *= 2) {
            path->resize(size);
            const DWORD n = GetModuleFileNameW(module, path->data(), size);
            if (n == 0) {
                const DWORD err = GetLastError();
                return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
            }
            // A result equal to size means the path was cut off, so the buffer doubles: 260, 520
            // and so on up to 33280, the last attempt.
            if (n < size) {
                path->resize(n);
                return S_OK;
            }
            if (size >= 32768) return E_FAIL;  // longer than any path the loader accepts
        }
    });
}

}  // namespace zel
