// Every DLL and program of the distribution carries a VERSIONINFO resource: the product, the
// project's version in both forms and a description that names the lane.
#include "tests/win32/Win32Support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Looks up one string of the 040904B0 table. For string values VerQueryValueW counts the
// terminating null in the length, so one is taken off; the zero check keeps that subtraction from
// wrapping. A missing string comes back empty and so fails the caller's comparison.
std::string StringValue(const std::vector<BYTE>& info, const char* name) {
    const zeltest::OleString path =
        zeltest::Ole((std::string("\\StringFileInfo\\040904B0\\") + name).c_str());
    void* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), path.c_str(), &text, &length) || !text || length == 0)
        return "";
    return zeltest::Utf8(static_cast<const OLECHAR*>(text), length - 1);
}

TEST(VersionInfo, EveryFileCarriesTheProductAndItsVersion) {
    const zeltest::OleString module = zeltest::ModuleFile();
    // Keeps the trailing backslash. Without any backslash, npos + 1 wraps to 0 and the folder is
    // empty.
    const zeltest::OleString bin = module.substr(0, module.find_last_of(OLESTR("\\")) + 1);
    // The lane follows the test's own pointer size, so the files beside it must be of the same
    // bitness.
    const char* const lane = sizeof(void*) == 8 ? "(win64)" : "(win32)";
    for (const char* file :
         {"ZelIOSystem.dll", "ZelConnection.dll", "zelio.exe", "zelio-sim.exe"}) {
        SCOPED_TRACE(file);
        const zeltest::OleString path = bin + zeltest::Ole(file);
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        ASSERT_GT(size, 0u);
        std::vector<BYTE> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
        // Points into info, so it is valid only as long as that buffer and is not freed.
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        // Major sits in the high word and minor in the low: 2.3 would give 0x00020003.
        EXPECT_EQ(fixed->dwFileVersionMS, (DWORD{ZEL_VERSION_MAJOR} << 16) | ZEL_VERSION_MINOR);
        EXPECT_EQ(fixed->dwFileVersionLS, DWORD{ZEL_VERSION_PATCH} << 16);
        EXPECT_EQ(StringValue(info, "ProductName"), "ZelIOSystem");
        EXPECT_EQ(StringValue(info, "FileVersion"), ZEL_VERSION);
        EXPECT_EQ(StringValue(info, "OriginalFilename"), file);
        EXPECT_NE(StringValue(info, "FileDescription").find(lane), std::string::npos);
    }
}

}  // namespace
