// The uninstall scopes, regsvr32 /u /n /i:machine and /u /n /i:user: the module's entries go with
// both type libraries; a library that was never registered is no failure; an entry that cannot be
// removed fails the call instead of counting as removed.
#include "automation/ZelAutomation.h"
#include "com/ZelRegistrar.h"
#include "service/types/ZelIOSystem.h"
#include "tests/module/RegistrationEntries.h"
#include "tests/module/RegistryView.h"
#include "tests/win32/Win32Support.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

// Each library's entry for this module's platform.
std::string PlatformEntry(const GUID& libid) {
    return "TypeLib\\" + zeltest::Braced(libid) +
           (sizeof(void*) == 8 ? "\\1.0\\409\\win64" : "\\1.0\\409\\win32");
}
const GUID* const kLibraries[] = {&LIBID_ZELIOSYSTEMLib, &LIBID_ZelIOSystemAutomationLib};

struct Scope {
    const char* name;
    const OLECHAR* install;
    const OLECHAR* uninstall;
    bool perUser;
};
void PrintTo(const Scope& scope, std::ostream* os) {
    *os << scope.name;
}
const Scope kScopes[] = {
    {"machine", OLESTR("/n /i:machine /s"), OLESTR("/u /n /i:machine /s"), false},
    {"user", OLESTR("/n /i:user /s"), OLESTR("/u /n /i:user /s"), true},
};

// The registry as the scope's registration sees it.
class View {
  public:
    explicit View(const Scope& scope) {
        if (scope.perUser) perUser_.emplace();
    }

  private:
    std::optional<zel::PerUserClasses> perUser_;
};

class TypeLibRemoval : public ::testing::TestWithParam<Scope> {
  protected:
    void SetUp() override { ASSERT_EQ(zeltest::Regsvr32(GetParam().uninstall), 0u); }
    void TearDown() override {
        {
            View view(GetParam());
            for (const GUID* lib : kLibraries) zeltest::DeleteTree(PlatformEntry(*lib) + "\\kept");
        }
        EXPECT_EQ(zeltest::Regsvr32(GetParam().uninstall), 0u);
    }
};

TEST_P(TypeLibRemoval, RemovesBothLibrariesWithTheClasses) {
    ASSERT_EQ(zeltest::Regsvr32(GetParam().install), 0u);
    {
        View view(GetParam());
        for (const GUID* lib : kLibraries) ASSERT_TRUE(zeltest::KeyExists(PlatformEntry(*lib)));
    }
    EXPECT_EQ(zeltest::Regsvr32(GetParam().uninstall), 0u);
    View view(GetParam());
    for (const GUID* lib : kLibraries)
        EXPECT_FALSE(zeltest::KeyExists(PlatformEntry(*lib))) << PlatformEntry(*lib);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), "");
}

TEST_P(TypeLibRemoval, NothingRegisteredIsRemovedWithoutFailure) {
    EXPECT_EQ(zeltest::Regsvr32(GetParam().uninstall), 0u);
}

// A subkey keeps the platform's removal from deleting the library's entry, as missing rights
// would; the call must say so.
TEST_P(TypeLibRemoval, AnEntryThatStaysFailsTheRemoval) {
    for (const GUID* lib : kLibraries) {
        SCOPED_TRACE(PlatformEntry(*lib));
        ASSERT_EQ(zeltest::Regsvr32(GetParam().install), 0u);
        {
            View view(GetParam());
            zeltest::WriteKey(PlatformEntry(*lib) + "\\kept", "x");
        }
        EXPECT_NE(zeltest::Regsvr32(GetParam().uninstall), 0u);
        View view(GetParam());
        zeltest::DeleteTree(PlatformEntry(*lib) + "\\kept");
    }
}

INSTANTIATE_TEST_SUITE_P(Scopes, TypeLibRemoval, ::testing::ValuesIn(kScopes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
