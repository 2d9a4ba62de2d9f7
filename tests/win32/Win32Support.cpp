#include "tests/win32/Win32Support.h"

namespace zeltest {

OleString ModuleFile() {
    return Ole(ZEL_IOSYSTEM_MODULE);
}

DWORD Regsvr32(const OleString& switches) {
    OleString command =
        OLESTR("regsvr32.exe ") + switches + OLESTR(" \"") + ModuleFile() + OLESTR("\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return static_cast<DWORD>(-1);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

bool ModuleLoaded() {
    return GetModuleHandleW(OLESTR("ZelIOSystem.dll")) != nullptr;
}

}  // namespace zeltest
