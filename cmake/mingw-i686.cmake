# The win32 lane: 32-bit Windows, cross-compiled with mingw-w64 (posix threads), run under Wine.
set(ZEL_MINGW_CPU i686)
set(ZEL_WINE_RUNNER wine-run.sh)
# widl writes 32-bit type libraries; Wine's 32-bit DLLs hold the stdole2.tlb they import.
set(ZEL_WIDL_TARGET --win32)
set(ZEL_WINE_DLL_DIR /usr/lib/i386-linux-gnu/wine/i386-windows)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
