// Registration for one user without administrator rights: regsvr32 /n /i:user puts both modules'
// classes, ProgIDs and type library under the user's own classes key and nothing under the
// machine's; the classes are then created and work as usual; /u /n /i:user takes exactly those
// away.
#include "com/ZelRegistrar.h"
#include "connection/ZelConnection.h"
#include "service/types/ZelIOSystem.h"
#include "tests/module/RegistrationEntries.h"
#include "tests/module/RegistryView.h"
#include "tests/win32/Win32Support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kConnectionClass = "CLSID\\" + zeltest::Braced(CLSID_ZelConnectionFactory);
const std::string kTypeLibFile =
    zeltest::TypeLibKey() + (sizeof(void*) == 8 ? "\\1.0\\409\\win64" : "\\1.0\\409\\win32");

// Our keys as the user's classes key holds them, and as the machine's does.
struct Entries {
    std::string classes, connection, typeLib;
};
Entries UserEntries() {
    zel::PerUserClasses perUser;
    EXPECT_EQ(perUser.status(), S_OK);
    return {zeltest::RegisteredClassEntries(), zeltest::DumpTree(kConnectionClass),
            zeltest::ReadString(kTypeLibFile).value_or("")};
}
bool MachineHasClasses() {
    for (const GUID* clsid :
         {&CLSID_ZelIOSystem, &CLSID_ZelIOSystem2, &CLSID_ZelConnectionFactory}) {
        HKEY key = nullptr;
        const std::wstring path =
            L"Software\\Classes\\CLSID\\" + zeltest::Ole(zeltest::Braced(*clsid).c_str());
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegCloseKey(key);
            return true;
        }
    }
    return false;
}

class PerUser : public ::testing::Test {
  protected:
    // From a prefix where neither module is registered per machine.
    static void SetUpTestSuite() {
        for (const zeltest::OleString& m : Modules())
            ASSERT_EQ(zeltest::Regsvr32(OLESTR("/u /s"), m), 0u);
        ASSERT_FALSE(MachineHasClasses());
    }
    static std::vector<zeltest::OleString> Modules() {
        return {zeltest::ModuleFile(), zeltest::ConnectionModuleFile()};
    }
};

TEST_F(PerUser, RegistersUnderTheUsersClassesAndRemovesExactlyThose) {
    for (const zeltest::OleString& m : Modules())
        ASSERT_EQ(zeltest::Regsvr32(OLESTR("/n /i:user /s"), m), 0u);
    const Entries registered = UserEntries();
    EXPECT_EQ(registered.classes, zeltest::ExpectedClassEntries(ZEL_IOSYSTEM_MODULE));
    EXPECT_NE(registered.connection.find("InprocServer32 = " +
                                         zeltest::Utf8(zeltest::ConnectionModuleFile().c_str(),
                                                       zeltest::ConnectionModuleFile().size())),
              std::string::npos)
        << registered.connection;
    EXPECT_EQ(registered.typeLib, ZEL_IOSYSTEM_MODULE);
    EXPECT_FALSE(MachineHasClasses());

    // Removing them leaves the machine's registration of the same module as it was.
    ASSERT_EQ(zeltest::Regsvr32(OLESTR("/s")), 0u);
    const std::string machine = zeltest::RegisteredClassEntries();
    ASSERT_EQ(machine, zeltest::ExpectedClassEntries(ZEL_IOSYSTEM_MODULE));
    for (const zeltest::OleString& m : Modules())
        ASSERT_EQ(zeltest::Regsvr32(OLESTR("/u /n /i:user /s"), m), 0u);
    const Entries removed = UserEntries();
    EXPECT_EQ(removed.classes, "");
    EXPECT_EQ(removed.connection, "");
    EXPECT_EQ(removed.typeLib, "");
    EXPECT_EQ(zeltest::RegisteredClassEntries(), machine);
    EXPECT_EQ(zeltest::ReadString(kTypeLibFile), ZEL_IOSYSTEM_MODULE);
    EXPECT_EQ(zeltest::Regsvr32(OLESTR("/u /s")), 0u);
}

TEST_F(PerUser, DllInstallRefusesAnUnknownCommandLine) {
    HMODULE module = LoadLibraryW(zeltest::ModuleFile().c_str());
    ASSERT_NE(module, nullptr);
    using Install = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
    const auto install =
        reinterpret_cast<Install>(reinterpret_cast<void*>(GetProcAddress(module, "DllInstall")));
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install(TRUE, L"everyone"), E_INVALIDARG);
    EXPECT_EQ(install(FALSE, L"users"), E_INVALIDARG);
    EXPECT_EQ(UserEntries().classes, "") << "a refused call registers nothing";
    FreeLibrary(module);
}

}  // namespace
