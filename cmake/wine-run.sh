#!/usr/bin/env bash
# Runs a win32 program under Wine with a private prefix beside the build, quietly, without the
# Mono and Gecko installers. The first run makes the prefix, under a lock so parallel tests wait.
set -euo pipefail
exe=$1
shift
build_dir=${ZEL_WINE_BUILD_DIR:-$(cd "$(dirname "$exe")/.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win32
if [ ! -f "$WINEPREFIX/.zel-ready" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/.zel-ready" ]; then
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w || true
        touch "$WINEPREFIX/.zel-ready"
    fi
    exec 9>&-
fi
exec wine "$exe" "$@"
