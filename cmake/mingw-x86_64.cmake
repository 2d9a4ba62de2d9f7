# The win64 lane: 64-bit Windows, cross-compiled with mingw-w64 (posix threads), run under Wine's
# 64-bit loader in a 64-bit prefix (which also runs 32-bit programs beside them).
set(ZEL_MINGW_CPU x86_64)
set(ZEL_WINE_RUNNER wine64-run.sh)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
