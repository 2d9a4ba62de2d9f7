# The win32 lane: 32-bit Windows, cross-compiled with mingw-w64 (posix threads), run under Wine.
set(ZEL_MINGW_CPU i686)
set(ZEL_WINE_RUNNER wine-run.sh)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
