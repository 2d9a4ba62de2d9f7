#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix beside the build, quietly, without the
# Mono and Gecko installers. The first run makes the prefix, under a lock so parallel tests wait;
# later runs find it warm. ZEL_WINE_ARCH picks the lane: win32 (default) or win64, whose prefix
# runs 64-bit programs with Wine's 64-bit loader and 32-bit ones beside them.
set -euo pipefail
exe=$1
shift
build_dir=${ZEL_WINE_BUILD_DIR:-$(cd "$(dirname "$exe")/.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=${ZEL_WINE_ARCH:-win32}
case $WINEARCH in
    win32) loader=/usr/lib/wine/wine ;;
    win64) loader=/usr/lib/wine/wine64 ;;
    *) echo "wine-run: unknown ZEL_WINE_ARCH '$WINEARCH'" >&2; exit 2 ;;
esac
if [ ! -f "$WINEPREFIX/.zel-ready" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/.zel-ready" ]; then
        "$loader" wineboot -i >/dev/null 2>&1 || true
        wineserver -w || true
        touch "$WINEPREFIX/.zel-ready"
    fi
    exec 9>&-
fi
exec "$loader" "$exe" "$@"
