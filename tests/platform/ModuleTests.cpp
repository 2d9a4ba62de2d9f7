// Classes served by a module that the registry names, and module file names; the same cases run
// against the real component runtime on win32.
#include "platform/ZelHolders.h"
#include "platform/ZelPlatformTesting.h"
#include "tests/platform/RegistryKeys.h"
#include "tests/platform/TestModule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zel::ComPtr;
using zel::testing::CreateKey;
using zel::testing::Key;
using zel::testing::OleString;
using zel::testing::SetText;

// Loads a class from a module file by way of registry entries, and reads module paths back with
// GetModuleFileNameW. The fixture writes the class's InprocServer32 key, naming a module in the
// test program's own folder, and a ProgID that leads to the same class. Tests create objects
// through the runtime and ask them for CreatedSinceLoad, which shows whether the module stayed
// loaded or was loaded afresh. The file name tests at the end need neither the registry entries
// nor COM initialization.
const OLECHAR* const kProgId = OLESTR("ZelPlatformTest.Module");

// Turns each char into one OLECHAR without decoding, so it suits ASCII names only.
OleString Widen(const char* text) {
    return OleString(text, text + std::char_traits<char>::length(text));
}

// Builds the string from the returned length, so a failed call, which returns 0, gives an empty
// path.
OleString ProgramPath() {
    OLECHAR buf[1024];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
    return OleString(buf, n);
}

// The folder of a path, with its separator.
OleString FolderOf(const OleString& path) {
    // Accepts both separators, so it works on either platform: "/a/b" gives "/a/", and a name
    // without a separator gives an empty folder.
    const size_t slash = path.find_last_of(OLESTR("/\\"));
    return slash == OleString::npos ? OleString() : path.substr(0, slash + 1);
}

// The size test comes first because the subtraction would wrap around for a tail longer than the
// text.
bool EndsWith(const OleString& s, const OleString& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 40 elements hold the 38 characters of a GUID's text and its NUL.
OleString GuidText(REFGUID g) {
    OLECHAR text[40];
    StringFromGUID2(g, text, 40);
    return text;
}

class RegisteredModuleTest : public ::testing::Test {
  protected:
    // A single-threaded apartment, so that the runtime unloads an unused module at once.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        Register(FolderOf(ProgramPath()) + Widen(ZEL_TEST_MODULE_FILE));
        Key progId;
        ASSERT_EQ(ERROR_SUCCESS,
                  CreateKey((OleString(kProgId) + OLESTR("\\CLSID")).c_str(), progId));
        ASSERT_EQ(ERROR_SUCCESS,
                  SetText(progId.get(), nullptr, GuidText(CLSID_ZelPlatformTestClass)));
    }
    // Runs after the test body's holders are destroyed, so no object from the test keeps the
    // module in use when unused libraries are freed. That has to happen before COM is left.
    void TearDown() override {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey_.c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
        CoFreeUnusedLibraries();
        CoUninitialize();
    }

    // Can be called again in a test: the key is then opened rather than created, and the new path
    // replaces the old one.
    void Register(const OleString& modulePath) {
        Key server;
        ASSERT_EQ(ERROR_SUCCESS,
                  CreateKey((classKey_ + OLESTR("\\InprocServer32")).c_str(), server));
        ASSERT_EQ(ERROR_SUCCESS, SetText(server.get(), nullptr, modulePath));
        ASSERT_EQ(ERROR_SUCCESS,
                  SetText(server.get(), OLESTR("ThreadingModel"), OLESTR("Apartment")));
    }

    // Creates an object into probe and returns the module's count. A failed creation gives -1,
    // which matches no expected count and avoids a call through a null pointer.
    static LONG CreatedSinceLoad(ComPtr<IZelModuleProbe>& probe) {
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ZelPlatformTestClass, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IZelModuleProbe, probe.put_void()));
        return probe ? probe->CreatedSinceLoad() : -1;
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so it spans each
    // registry write and delete of the fixture.
    zel::testing::ScopedRegistry registry_;
    const OleString classKey_ = OLESTR("CLSID\\") + GuidText(CLSID_ZelPlatformTestClass);
};

TEST_F(RegisteredModuleTest, LoadsTheModuleAndUnloadsItOnlyWhenItAllows) {
    ComPtr<IZelModuleProbe> first, second;
    EXPECT_EQ(1, CreatedSinceLoad(first));
    EXPECT_EQ(2, CreatedSinceLoad(second)) << "the loaded module is kept and used again";

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_ZelPlatformTestClass, CLSCTX_INPROC_SERVER, nullptr,
                                     IID_IClassFactory, factory.put_void()));
    // The factory is taken and dropped before the unload checks, so they also cover a module whose
    // class object has been handed out.
    factory.reset();

    second.reset();
    CoFreeUnusedLibraries();
    // Asks the surviving object instead of creating another, so the count stays at 2 if the module
    // was kept.
    EXPECT_EQ(2, first->CreatedSinceLoad()) << "a live object keeps its module";

    first.reset();
    CoFreeUnusedLibraries();
    ComPtr<IZelModuleProbe> afterReload;
    // A fresh load starts counting again and gives 1; had the module stayed, this third creation
    // would give 3.
    EXPECT_EQ(1, CreatedSinceLoad(afterReload)) << "unused, the module went and loads anew";
}

TEST_F(RegisteredModuleTest, ProgIdNamesTheClass) {
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, CLSIDFromProgID(kProgId, &clsid));
    EXPECT_EQ(CLSID_ZelPlatformTestClass, clsid);
    clsid = GUID_NULL;
    EXPECT_EQ(S_OK, CLSIDFromString(kProgId, &clsid)) << "text that is no GUID is a ProgID";
    EXPECT_EQ(CLSID_ZelPlatformTestClass, clsid);
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(OLESTR("ZelPlatformTest.Unknown"), &clsid));
}

TEST_F(RegisteredModuleTest, MissingModuleFailsCleanly) {
    // Replaces the working path from SetUp, so the class is still registered but its file cannot
    // be found.
    Register(FolderOf(ProgramPath()) + OLESTR("NoSuchModule.dll"));
    void* out = reinterpret_cast<void*>(uintptr_t(0xDEADBEEF));
    EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_ZelPlatformTestClass, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IUnknown, &out)));
    EXPECT_EQ(nullptr, out);
}

TEST(ModuleFileNameTest, NamesTheProgramAndCutsLikeWindows) {
    const OleString path = ProgramPath();
    EXPECT_TRUE(EndsWith(path, Widen(ZEL_TEST_PROGRAM_FILE))) << path.size();
    EXPECT_TRUE(path[0] == OLECHAR('/') || path[1] == OLECHAR(':')) << "an absolute path";

    OLECHAR small[8];
    // A return value equal to the buffer size signals a cut name. The error code is read next,
    // before another call can change it.
    EXPECT_EQ(8u, GetModuleFileNameW(nullptr, small, 8));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    // Current Windows ends the cut name with a NUL in the last place, Wine does not: callers
    // must use no more than the first nSize - 1 characters.
    EXPECT_EQ(path.substr(0, 7), OleString(small, 7));
}

TEST(ModuleFileNameTest, AnAddressInsideAModuleNamesThatModule) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "a Windows module handle is no address";
    OLECHAR buf[1024];
    // Passes the address of a library function as the module handle, so the answer must be the
    // library holding that function and not the program.
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(&SysAllocString), buf, 1024);
    const OleString path(buf, n);
    // The file the loader found: the library's versioned name (libZelPlatform.so.1).
    EXPECT_NE(OleString::npos, path.find(OLESTR("/libZelPlatform.so"))) << path.size();
    EXPECT_EQ(OLECHAR('/'), path[0]);
}

}  // namespace
