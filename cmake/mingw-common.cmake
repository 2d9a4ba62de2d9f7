# What both Windows lanes' toolchains share: mingw-w64 with posix threads for ZEL_MINGW_CPU, its
# own root for libraries and headers, programs run under Wine through ZEL_WINE_RUNNER, and widl for
# ZEL_WIDL_TARGET importing from ZEL_WINE_DLL_DIR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZEL_MINGW_CPU})

set(triple ${ZEL_MINGW_CPU}-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
# The IDL compiler of the same platform, so that the type libraries' records match the headers
# the DLLs are built from; -I finds the IDL files it imports, -L the stdole2.tlb it links.
set(ZEL_WIDL ${triple}-widl)
set(ZEL_WIDL_FLAGS ${ZEL_WIDL_TARGET} -I/usr/include/wine/wine/windows -L${ZEL_WINE_DLL_DIR})

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/${ZEL_WINE_RUNNER})
