// An in-process component module: its class table, the class objects made from it, the module's
// start and end, and its registration. Every module of ours is built from these pieces:
//
//   // MyModule.cpp
//   namespace {
//   zel::ClassEntry g_classes[] = {
//       {&CLSID_Thing, &zel::CreateInstance<CThing>, IDR_THING},  // IDR_THING: REGISTRY id
//   };
//   constexpr zel::TypeLibInfo kLib{&LIBID_ThingLib, 1, 0, 0x409, OLESTR("Thing 1.0 Library")};
//   constinit zel::ServerModule g_module(g_classes, kLib);
//   }
//   zel::ServerModule& zel::ThisModule() noexcept { return g_module; }
//
//   # CMakeLists.txt: the framework, the entry and the four exports, the .rc and .def on win32,
//   # the registry scripts embedded on native
//   zel_add_component_module(Thing SOURCES MyModule.cpp RC Thing.rc DEF Thing.def
//                            RC_DEPENDS Thing.rgs REGISTRY 101 Thing.rgs)
//
// A module without a type library passes a TypeLibInfo with a null libid.
#pragma once

#include "com/ZelComObject.h"
#include "com/ZelRegistrar.h"
#include "platform/ZelPlatform.h"

#include <atomic>
#include <cstddef>

namespace zel {

using CreateFn = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv) noexcept;

// Plain creation without an outer object, otherwise the aggregate (riid is then IUnknown).
template <class T>
HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept {
    if (outer) return CreateAggregatedComObject<T>(outer, ppv);
    return CreateComObject<T>(riid, ppv);
}

// The class object of one class: answers IUnknown and IClassFactory. It is made with the one
// reference its class table holds, which does not count in the module lock count; every further
// reference does (the count is raised as the reference count rises to 2 and lowered as it falls
// back to 1).
class ClassFactory final : public IClassFactory {
  public:
    // Null when memory is short.
    static ClassFactory* Make(CreateFn create) noexcept;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

  private:
    explicit ClassFactory(CreateFn create) noexcept : create_(create) {}
    ~ClassFactory() = default;

    CreateFn create_;
    LONG volatile refs_ = 1;
};

// One row of a module's class table. The row keeps its class object, once made, until the
// module ends.
struct ClassEntry {
    const CLSID* clsid;
    CreateFn create;
    UINT registryScript;  // id of the "REGISTRY" resource that registers the class
    std::atomic<IClassFactory*> object{nullptr};
};

// A type library of the module. On win32 its TYPELIB resource is registered and the other fields
// are only its description; on native the registry entries of the library are written from them.
struct TypeLibInfo {
    const GUID* libid;
    WORD major;
    WORD minor;
    LCID lcid;
    const OLECHAR* helpString;
    UINT resource = 1;  // the TYPELIB resource
};

class ServerModule {
  public:
    template <std::size_t N>
    constexpr ServerModule(ClassEntry (&classes)[N], const TypeLibInfo& typeLib) noexcept
        : classes_(classes),
          classCount_(N),
          typeLib_(typeLib),
          typeLibs_(&typeLib_),
          typeLibCount_(typeLib.libid ? 1 : 0) {}
    // A module with several type libraries, registered in this order.
    template <std::size_t N, std::size_t M>
    constexpr ServerModule(ClassEntry (&classes)[N], const TypeLibInfo (&typeLibs)[M]) noexcept
        : classes_(classes),
          classCount_(N),
          typeLib_{nullptr, 0, 0, 0, nullptr},
          typeLibs_(typeLibs),
          typeLibCount_(M) {}
    ServerModule(const ServerModule&) = delete;
    ServerModule& operator=(const ServerModule&) = delete;

    // Start and end of the module (process attach and detach, or load and unload).
    void Init(HMODULE instance) noexcept;
    void Term() noexcept;

    // The four exported functions.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept;
    HRESULT CanUnloadNow() noexcept;
    HRESULT RegisterServer() noexcept;
    HRESULT UnregisterServer() noexcept;

#ifdef _WIN32
    // The type information of iid from the module's own type libraries (registered or not).
    HRESULT TypeInfo(REFIID iid, ITypeInfo** info) noexcept;
    // Removes the registration of each of the module's type libraries (module at path).
    HRESULT UnregisterTypeLibs(const OLECHAR* path) noexcept;
#endif

  private:
    HRESULT RunScripts(bool unregister) noexcept;

    ClassEntry* classes_;
    std::size_t classCount_;
    TypeLibInfo typeLib_;  // the one library of the first constructor
    const TypeLibInfo* typeLibs_;
    std::size_t typeLibCount_;
    HMODULE instance_ = nullptr;
    CRITICAL_SECTION classLock_{};  // guards the first creation of a class object
};

// Defined by each module: its one ServerModule.
ServerModule& ThisModule() noexcept;

// The full path of the module that holds address (on win32: the module handle).
HRESULT GetModulePath(HMODULE module, OleString* path) noexcept;

// Registers the type library of the module at path (see TypeLibInfo).
HRESULT RegisterModuleTypeLib(const OLECHAR* path, const TypeLibInfo& typeLib) noexcept;

// The bytes of a resource of the module: on win32 from its resources, on native from those that
// zel_module_resources embedded. False when there is none.
bool FindModuleResource(HMODULE module, const OLECHAR* type, UINT id, const char** data,
                        std::size_t* size) noexcept;

}  // namespace zel

// The module's exports (named in the .def file on win32).
STDAPI DllCanUnloadNow(void) ZEL_MODULE_EXPORT;
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) ZEL_MODULE_EXPORT;
STDAPI DllRegisterServer(void) ZEL_MODULE_EXPORT;
STDAPI DllUnregisterServer(void) ZEL_MODULE_EXPORT;
#ifdef _WIN32
STDAPI DllInstall(BOOL install, LPCWSTR cmdLine) ZEL_MODULE_EXPORT;
#endif
