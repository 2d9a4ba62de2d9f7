#!/usr/bin/env bash
# Both MSIs in one 64-bit prefix: each bitness's script host is served by its own modules; removing
# the 64-bit package leaves the 32-bit one serving (the keys both write stay while one is
# installed); removing that too leaves no key of ours in either view.
#   msi_side_by_side.sh WIN64_BUILD WIN32_BUILD SOURCE_DIR RUNNER
set -euo pipefail
build64=$(cd "$1" && pwd)
build32=$2
source=$3
runner=$4

source "$(dirname "$0")/checks.sh"
wine_work "$build64/msi-side-by-side"

# The 32-bit package from the win32 lane's build, brought up to date first.
if [ ! -f "$build32/build.ninja" ]; then
    (cd "$source" && cmake --preset win32 >/dev/null)
fi
cmake --build "$build32" >/dev/null
for b in "$build64" "$build32"; do
    cpack --config "$b/CPackConfig.cmake" -B "$work/$(basename "$b")" >"$work/cpack.log" 2>&1 || {
        cat "$work/cpack.log"; exit 1; }
done
msi64=$(ls "$work"/win64/ZelIOSystem-*.msi)
msi32=$(ls "$work"/win32/ZelIOSystem-*.msi)

msiexec() {  # msiexec win64|win32 /i|/x MSI: that bitness's msiexec
    local dir=system32
    [ "$1" = win32 ] && dir=syswow64
    run "C:\\windows\\$dir\\msiexec.exe" "$2" "$(winpath "$3")" /qn
}
served() {  # served system32|syswow64: that script host creates and uses the class
    run "C:\\windows\\$1\\cscript.exe" //nologo "$(winpath "$source/tests/win32/msi_check.vbs")" 36
}
none() { [ -z "$(our_keys)" ]; }

check "msiexec /i of the 64-bit package" msiexec win64 /i "$msi64"
check "msiexec /i of the 32-bit package" msiexec win32 /i "$msi32"
check "a 64-bit script served" served system32
check "a 32-bit script served" served syswow64
check "msiexec /x of the 64-bit package" msiexec win64 /x "$msi64"
refuse "no 64-bit script served" served system32
check "a 32-bit script still served" served syswow64
check "msiexec /x of the 32-bit package" msiexec win32 /x "$msi32"
refuse "no 32-bit script served" served syswow64
check "no key of ours in either view" none

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
wineserver -w
rm -rf "$work"
echo "all passed"
