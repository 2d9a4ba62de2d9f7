#!/usr/bin/env bash
# The 32- and 64-bit modules registered side by side in one 64-bit prefix: the 64-bit regsvr32 and
# the 32-bit one under syswow64 each register their own; a client of each bitness is served by
# the modules of its bitness; the type library is registered for win32 and win64; unregistering
# one bitness leaves the other working.
#   side_by_side.sh WIN64_BUILD WIN32_BUILD SOURCE_DIR RUNNER
set -euo pipefail
build64=$(cd "$1" && pwd)
build32=$2
source=$3
runner=$4

# The 32-bit side, from the win32 lane's build.
if [ ! -f "$build32/build.ninja" ]; then
    (cd "$source" && cmake --preset win32 >/dev/null)
fi
cmake --build "$build32" --target ZelIOSystem ZelConnection registered_search_signals >/dev/null

export WINEPREFIX=$build64/side-by-side/wineprefix
winpath() { echo "Z:${1//\//\\}"; }
run() { "$runner" "$@"; }
reg64() { run 'C:\windows\system32\regsvr32.exe' /s "$@"; }
reg32() { run 'C:\windows\syswow64\regsvr32.exe' /s "$@"; }
modules() { for m in ZelIOSystem ZelConnection; do winpath "$1/bin/$m.dll"; done; }

failures=0
check() {  # check WHAT COMMAND...: the command must succeed
    local what=$1
    shift
    if "$@" >"$WINEPREFIX.out" 2>&1; then echo "ok: $what"; else
        echo "FAILED: $what"; cat "$WINEPREFIX.out"; failures=$((failures + 1)); fi
}
refuse() {  # refuse WHAT COMMAND...: the command must fail, as an unregistered client does
    local what=$1
    shift
    if "$@" >"$WINEPREFIX.out" 2>&1; then echo "FAILED: $what"; failures=$((failures + 1))
    elif grep -q 0x80040154 "$WINEPREFIX.out"; then echo "ok: $what"; else
        echo "FAILED: $what (not 'class not registered')"; cat "$WINEPREFIX.out"; failures=$((failures + 1)); fi
}
searches() { run "$1/bin/registered_search_signals.exe" && grep -q "^digital outputs" "$WINEPREFIX.out"; }
client64() { searches "$build64"; }
client32() { searches "$build32"; }
typelib() {  # typelib VIEW: the type library's entries as that view's reg.exe lists them
    run 'C:\windows\system32\reg.exe' query 'HKCR\TypeLib\{DFC67B57-C479-4945-B411-48FBE15C85ED}\1.0\409' /s "$@"
}
both_platforms() {  # each platform's entry names the module of that bitness
    typelib 2>&1 | tr -d '\r' >"$WINEPREFIX.tlb" || true
    grep -iA1 '409\\win32$' "$WINEPREFIX.tlb" | grep -qF "$(winpath "$build32/bin/ZelIOSystem.dll")" &&
        grep -iA1 '409\\win64$' "$WINEPREFIX.tlb" | grep -qF "$(winpath "$build64/bin/ZelIOSystem.dll")"
}

# From a prefix where neither bitness is registered.
for m in $(modules "$build64"); do reg64 /u "$m" || true; done
for m in $(modules "$build32"); do reg32 /u "$m" || true; done

for m in $(modules "$build64"); do check "64-bit regsvr32 $m" reg64 "$m"; done
for m in $(modules "$build32"); do check "32-bit regsvr32 $m" reg32 "$m"; done
check "64-bit client served" client64
check "32-bit client served" client32
check "type library registered for win32 and win64" both_platforms

for m in $(modules "$build32"); do check "32-bit regsvr32 /u $m" reg32 /u "$m"; done
check "64-bit client served without the 32-bit registration" client64
refuse "32-bit client refused without its registration" client32

for m in $(modules "$build32"); do check "32-bit regsvr32 again $m" reg32 "$m"; done
for m in $(modules "$build64"); do check "64-bit regsvr32 /u $m" reg64 /u "$m"; done
check "32-bit client served without the 64-bit registration" client32
refuse "64-bit client refused without its registration" client64

for m in $(modules "$build32"); do reg32 /u "$m" || true; done
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
