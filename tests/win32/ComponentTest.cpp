// ZelIOSystem.dll where it is used: registered by regsvr32 and loaded, created and unloaded by the
// platform's component runtime.
#include "service/types/ZelIOSystem.h"
#include "tests/module/ComChecks.h"
#include "tests/module/RegistrationEntries.h"
#include "tests/module/RegistryView.h"
#include "tests/win32/Win32Support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zel::ComPtr;

// The clsid points at the global constant, so one class can stand behind several names: each has a
// plain ProgID and one ending in ".1", and both must resolve to it.
struct ProgId {
    const char* name;
    const CLSID* clsid;
};
const ProgId kProgIds[] = {
    {"ZelIOSystem.ZelIOSystem", &CLSID_ZelIOSystem},
    {"ZelIOSystem.ZelIOSystem.1", &CLSID_ZelIOSystem},
    {"ZelIOSystem.ZelIOSystem2", &CLSID_ZelIOSystem2},
    {"ZelIOSystem.ZelIOSystem2.1", &CLSID_ZelIOSystem2},
};

const CLSID* const kClasses[] = {&CLSID_ZelIOSystem, &CLSID_ZelIOSystem2};

// Registration is done once for the whole suite, while the load state is checked before each test.
// A test that unregisters the module must therefore register it again, and one that creates
// objects must release them before it ends.
class Component : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A single-threaded apartment: the runtime frees unused libraries there without delay.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(zeltest::Regsvr32(OLESTR("/s")), 0u);
    }
    static void TearDownTestSuite() {
        // The result is ignored here, since the tests have already run; COM is closed last.
        zeltest::Regsvr32(OLESTR("/u /s"));
        CoUninitialize();
    }
    // The runtime's own check, without the grace period it gives modules whose objects may live
    // in any apartment ("Both"): unloads the module when its DllCanUnloadNow allows it.
    static void FreeUnusedLibraries() { CoFreeUnusedLibrariesEx(0, 0); }

    // Every test starts with the module unloaded, as far as the runtime is concerned.
    void SetUp() override {
        // An earlier test may have released its objects without asking the runtime to unload, so
        // the module can still be loaded at this point although nothing uses it.
        FreeUnusedLibraries();
        ASSERT_FALSE(zeltest::ModuleLoaded());
    }

    // A failed creation is recorded without ending the test, and the pointer comes back empty. A
    // caller that goes on to use the object has to assert on it first.
    static ComPtr<IUnknown> Create(const CLSID& clsid, REFIID iid = IID_IZelIOSystem) {
        ComPtr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.put_void()),
                  S_OK);
        return object;
    }
};

TEST_F(Component, Regsvr32WritesTheClassEntries) {
    EXPECT_EQ(zeltest::RegisteredClassEntries(),
              zeltest::ExpectedClassEntries(ZEL_IOSYSTEM_MODULE));
    for (const CLSID* clsid : kClasses)
        EXPECT_EQ(zeltest::ReadString("CLSID\\" + zeltest::Braced(*clsid) + "\\InprocServer32",
                                      "ThreadingModel"),
                  "Both");
    EXPECT_EQ(zeltest::ReadString(zeltest::TypeLibKey() + "\\1.0"), "ZelIOSystem 1.0 Type Library");
    EXPECT_FALSE(zeltest::ModuleLoaded()) << "regsvr32 loaded it in its own process";
}

// The module's resources, read as data: the registry script, the type library and the strings.
TEST_F(Component, ModuleCarriesItsResources) {
    // Mapping the file as data runs none of its code and needs no registration; only the resource
    // functions are used on this handle.
    HMODULE data = LoadLibraryExW(zeltest::ModuleFile().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    HRSRC script = FindResourceW(data, MAKEINTRESOURCEW(101), OLESTR("REGISTRY"));
    ASSERT_NE(script, nullptr);
    // Resource data has no terminating zero, so the length comes from SizeofResource. The text is
    // copied into the string and no longer depends on the mapping.
    const std::string text(static_cast<const char*>(LockResource(LoadResource(data, script))),
                           SizeofResource(data, script));
    EXPECT_NE(text.find("InprocServer32 = s '%MODULE%'"), std::string::npos);
    EXPECT_NE(FindResourceW(data, MAKEINTRESOURCEW(1), OLESTR("TYPELIB")), nullptr);
    const std::pair<UINT, const char*> strings[] = {{100, "ZelIOSystem"},
                                                    {102, "ZelSignalSearch Class"}};
    for (const auto& [id, expected] : strings) {
        OLECHAR buffer[64] = {};
        const int n = LoadStringW(data, id, buffer, 64);
        // LoadStringW returns the number of characters, or 0 when the string is missing. A missing
        // string thus becomes empty text and fails the comparison under its id.
        EXPECT_EQ(zeltest::Utf8(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), expected) << id;
    }
    FreeLibrary(data);
}

TEST_F(Component, ProgIdsNameTheClasses) {
    for (const ProgId& p : kProgIds) {
        SCOPED_TRACE(p.name);
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(CLSIDFromProgID(zeltest::Ole(p.name).c_str(), &clsid), S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, *p.clsid));
    }
}

TEST_F(Component, CreationLoadsTheModuleThroughInprocServer32) {
    ComPtr<IUnknown> first = Create(CLSID_ZelIOSystem);
    ASSERT_TRUE(first);
    EXPECT_TRUE(zeltest::ModuleLoaded());
    check_interface(first.get(), IID_IZelIOUnitSearch, true);
    check_interface(first.get(), IID_IZelIOUnitSearch2, false);
    ComPtr<IUnknown> second = Create(CLSID_ZelIOSystem2);
    ASSERT_TRUE(second);
    check_interface(second.get(), IID_IZelIOUnitSearch2, true);
    check_interface(second.get(), IID_IZelBase, false);

    // The class refuses this interface although creation itself would work, and the output pointer
    // must stay empty, so nothing is left to release.
    ComPtr<IUnknown> refused;
    EXPECT_EQ(CoCreateInstance(CLSID_ZelIOSystem, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IZelIOBusSearch2, refused.put_void()),
              E_NOINTERFACE);
    EXPECT_FALSE(refused);
}

TEST_F(Component, AggregatedCreationThroughTheRuntime) {
    for (const CLSID* clsid : kClasses) {
        zeltest::SentinelOuter outer;
        ComPtr<IUnknown> refused;
        // COM lets an aggregate be created only through IUnknown: the outer object needs the inner
        // one's own IUnknown to control its lifetime. Asking for another interface has to fail.
        EXPECT_EQ(CoCreateInstance(*clsid, &outer, CLSCTX_INPROC_SERVER, IID_IZelIOSystem,
                                   refused.put_void()),
                  CLASS_E_NOAGGREGATION);
        // A raw pointer, because this reference counts on the inner object itself and its final
        // Release is checked by hand below.
        IUnknown* inner = nullptr;
        ASSERT_EQ(CoCreateInstance(*clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)),
                  S_OK);
        outer.inner = inner;
        ComPtr<IZelIOUnitSearch> units;
        ASSERT_EQ(inner->QueryInterface(IID_IZelIOUnitSearch, units.put_void()), S_OK);
        // The outer object starts at 1. Querying the inner one for a further interface adds its
        // reference to the outer, giving 2, and dropping units brings it back to 1.
        EXPECT_EQ(outer.refs, 2) << "the reference went to the outer object";
        EXPECT_EQ(zeltest::Identity(units.get()), static_cast<IUnknown*>(&outer));
        units.reset();
        EXPECT_EQ(outer.refs, 1);
        // The inner object goes last, after every interface obtained through it; 0 proves that
        // nothing else held it.
        EXPECT_EQ(inner->Release(), 0u);
    }
    FreeUnusedLibraries();
    EXPECT_FALSE(zeltest::ModuleLoaded()) << "the aggregates kept the module";
}

// Each row keeps the module loaded through one reason; once it is given back the runtime unloads.
TEST_F(Component, FreeUnusedLibrariesUnloadsOnlyWhenTheModuleAllows) {
    // With both flags false an object is the holder. classObject takes a class factory instead,
    // and lockServer, which needs that factory, turns its reference into a server lock.
    const struct {
        const char* what;
        bool lockServer;
        bool classObject;
    } holders[] = {
        {"object", false, false},
        {"class object reference", false, true},
        {"LockServer(TRUE)", true, true},
    };
    for (const auto& h : holders) {
        SCOPED_TRACE(h.what);
        ComPtr<IUnknown> object;
        ComPtr<IClassFactory> factory;
        if (h.classObject) {
            ASSERT_EQ(CoGetClassObject(CLSID_ZelIOSystem2, CLSCTX_INPROC_SERVER, nullptr,
                                       IID_IClassFactory, factory.put_void()),
                      S_OK);
        } else {
            object = Create(CLSID_ZelIOSystem2);
        }
        if (h.lockServer) {
            ASSERT_EQ(factory->LockServer(TRUE), S_OK);
            // Dropping the factory leaves the lock count as the sole reason to stay loaded;
            // otherwise this row would only repeat the one before it.
            factory.reset();
        }
        FreeUnusedLibraries();
        EXPECT_TRUE(zeltest::ModuleLoaded());

        if (h.lockServer) {
            // The lock belongs to the module and not to the factory that set it, so a newly
            // obtained factory can undo it.
            ASSERT_EQ(CoGetClassObject(CLSID_ZelIOSystem2, CLSCTX_INPROC_SERVER, nullptr,
                                       IID_IClassFactory, factory.put_void()),
                      S_OK);
            ASSERT_EQ(factory->LockServer(FALSE), S_OK);
        }
        // Whichever pointer the row used is released here, and resetting the empty one does
        // nothing. Both must be gone before the runtime is asked again.
        factory.reset();
        object.reset();
        FreeUnusedLibraries();
        EXPECT_FALSE(zeltest::ModuleLoaded());
    }
}

TEST_F(Component, Regsvr32UnregisterRemovesTheClassesAndKeepsTheTypeLibrary) {
    ASSERT_EQ(zeltest::Regsvr32(OLESTR("/u /s")), 0u);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), "");
    for (const ProgId& p : kProgIds) {
        CLSID clsid = GUID_NULL;
        EXPECT_TRUE(FAILED(CLSIDFromProgID(zeltest::Ole(p.name).c_str(), &clsid))) << p.name;
    }
    ComPtr<IUnknown> object;
    // The error must be the one for an unknown class, which shows that the runtime found no entry
    // rather than a module that failed to load.
    EXPECT_EQ(CoCreateInstance(CLSID_ZelIOSystem, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               object.put_void()),
              REGDB_E_CLASSNOTREG);
    ComPtr<ITypeLib> typeLib;
    EXPECT_EQ(LoadRegTypeLib(LIBID_ZELIOSYSTEMLib, 1, 0, 0x409, typeLib.put()), S_OK);
    // Once more: the same result.
    EXPECT_EQ(zeltest::Regsvr32(OLESTR("/u /s")), 0u);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), "");
    // Back for the tests that follow.
    ASSERT_EQ(zeltest::Regsvr32(OLESTR("/s")), 0u);
}

}  // namespace
