/*
 * Derives both module paths from ZEL_IOSYSTEM_MODULE and runs regsvr32 as a child process,
 * blocking until it ends.
 */
#include "tests/win32/Win32Support.h"

namespace zeltest {

OleString ModuleFile() {
    return Ole(ZEL_IOSYSTEM_MODULE);
}

OleString ConnectionModuleFile() {
    const OleString file = ModuleFile();
    return file.substr(0, file.find_last_of(OLESTR("\\")) + 1) + OLESTR("ZelConnection.dll");
}

DWORD Regsvr32(const OleString& switches, const OleString& module) {
    // The quotes keep a module path with spaces one argument.
    OleString command = OLESTR("regsvr32.exe ") + switches + OLESTR(" \"") + module + OLESTR("\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, hence the mutable string's data().
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return static_cast<DWORD>(-1);
    WaitForSingleObject(process.hProcess, INFINITE);
    // Stays -1 if the exit code cannot be read.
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
