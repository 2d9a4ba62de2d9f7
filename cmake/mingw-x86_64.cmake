# The win64 lane: 64-bit Windows, cross-compiled with mingw-w64 (posix threads), run under Wine's
# 64-bit loader in a 64-bit prefix (which also runs 32-bit programs beside them).
set(ZEL_MINGW_CPU x86_64)
set(ZEL_WINE_RUNNER wine64-run.sh)
# widl writes 64-bit type libraries; Wine's 64-bit DLLs hold the stdole2.tlb they import.
set(ZEL_WIDL_TARGET --win64)
set(ZEL_WINE_DLL_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
