#!/usr/bin/env bash
# The distribution as a user meets it: the lane's zip made by CPack, unzipped into a fresh Wine
# prefix, registered with its register.cmd per machine, then zelio.exe signals and two clients
# built only against the zip's headers (the C++ example search, and a C client on the header widl
# generates); unregister.cmd, which takes the type libraries too and fails when one stays; then
# register.cmd user and unregister.cmd user, per user only. The symbols come in a zip of their own
# that puts each binary's debug file beside it.
#   zip_package.sh BUILD_DIR SOURCE_DIR RUNNER CXX CC OBJDUMP
set -euo pipefail
build=$(cd "$1" && pwd)
source=$2
runner=$3
cxx=$4
cc=$5
objdump=$6

source "$(dirname "$0")/checks.sh"
wine_work "$build/zip-test"

cpack --config "$build/CPackConfig.cmake" -B "$work/pack" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
zip=$(ls "$work"/pack/ZelIOSystem-*-"$(basename "$build")".zip)
(cd "$work" && cmake -E tar xf "$zip")
root=$work/$(basename "$zip" .zip)
mkdir "$work/symbols"
(cd "$work/symbols" && cmake -E tar xf "${zip%.zip}-symbols.zip")
symbols=$work/symbols/$(basename "$zip" .zip)

cmd() { run 'C:\windows\system32\cmd.exe' /c "$(winpath "$root/$1")" "${@:2}"; }
reg() { run 'C:\windows\system32\reg.exe' query "$@"; }

# The image has a debug link naming FILE.debug. The link's name ends a text run, but the bytes
# before it in the image may read as text too, so only its end is anchored. (No grep -q: under
# pipefail the writer it stops reading from would fail the pipe.)
links_debug() {
    "$objdump" -h "$1" | grep '\.gnu_debuglink' >/dev/null &&
        strings -a "$1" | grep "$(basename "$1" | sed 's/\./\\./g')\.debug\$" >/dev/null
}

# What the zip holds, stripped, with the debug information in the symbols zip.
for f in LICENSE README.md register.cmd unregister.cmd bin/ZelIOSystem.tlb bin/ZelIOSystemAutomation.tlb \
         share/zelio/cells/sample.json doc/api.md doc/automation.md include/zelio/service/types/ZelIOSystem.h \
         include/zelio/service/types/ZelIOWriteWatch.h include/zelio/client/ZelClient.h \
         include/zelio/automation/ZelAutomation.h include/zelio/connection/ZelConnection.h \
         include/zelio/connection/ZelConnectionWatch.h include/zelio/ZelIOSystem_h.h \
         include/zelio/ZelIOSystem_i.c include/zelio/ZelIOSystemExt_h.h include/zelio/ZelIOSystemExt_i.c \
         examples/CMakeLists.txt examples/c_client.c examples/automation_search.vbs; do
    check "the zip holds $f" test -s "$root/$f"
done
check "the README is the Windows one" bash -c "head -1 '$root/README.md' | grep -q '^# ZelIOSystem .* for Windows'"
refuse "no debug file in the zip" bash -c "find '$root' -name '*.debug' | grep ."
for f in ZelIOSystem.dll ZelConnection.dll zelio.exe zelio-sim.exe; do
    check "$f is stripped" bash -c "! '$objdump' -h '$root/bin/$f' | grep -q '\\.debug_info'"
    check "$f.debug holds its debug information" bash -c "'$objdump' -h '$symbols/bin/$f.debug' | grep -q '\\.debug_info'"
    check "$f links its debug file" links_debug "$root/bin/$f"
done

# Clients built against the unzipped headers alone; the example's fallback folder does not
# exist, so only the registration can serve it.
inc=$root/include/zelio
check "the example builds against the zip's headers" "$cxx" -std=c++20 -O1 -I"$inc" -DZEL_MODULE_DIR='"Z:/nonexistent"' \
    -DZEL_SERVER_MODULE='"ZelIOSystem.dll"' -DZEL_CONNECTION_MODULE='"ZelConnection.dll"' \
    "$source/examples/search_signals.cpp" -o "$work/search_signals.exe" -static -lole32 -loleaut32 -luuid
check "the C client builds against the zip's headers" "$cc" -O1 -I"$inc" "$source/tests/win32/ZipCClient.c" \
    "$inc/ZelIOSystem_i.c" -o "$work/c_client.exe" -static -lole32 -loleaut32 -luuid
example() { run "$work/search_signals.exe" && grep -q "^digital outputs" "$work/out"; }
printf '#include "automation/ZelAutomation.h"\n#include "client/ZelClient.h"\n#include "connection/ZelConnectionWatch.h"\n#include "service/types/ZelIOWriteWatch.h"\nint main() { return 0; }\n' >"$work/headers.cpp"
check "the headers the docs name build" "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$inc" "$work/headers.cpp"
check "the type library files" bash -c "'$cc' -O1 -municode -I'$inc' '$source/tests/win32/ZipTypeLibs.c' '$inc/ZelIOSystem_i.c' \
    '$inc/ZelIOSystemExt_i.c' -o '$work/typelibs.exe' -static -loleaut32 -lole32 -luuid && '$runner' '$work/typelibs.exe' '$(winpath "$root/bin")'"

clsid='{1EAA78AA-D1BE-4EFC-A84A-DEBCF23EDECC}'
connection='{34CFDFCA-4D2C-48E2-BADD-A13B55BD6672}'
names_module() {  # names_module HIVE CLSID FILE: the class's InprocServer32 is the unzipped FILE
    reg "$1\\Software\\Classes\\CLSID\\$2\\InprocServer32" | tr -d '\r' | grep -qiF "$(winpath "$root/bin/$3")"
}

refuse "register.cmd refuses an unknown scope" cmd register.cmd everyone
mv "$root/bin/ZelConnection.dll" "$work/ZelConnection.dll"
refuse "register.cmd fails without a module" cmd register.cmd
mv "$work/ZelConnection.dll" "$root/bin/ZelConnection.dll"
check "register.cmd" cmd register.cmd
check "zelio.exe signals" bash -c "'$runner' '$root/bin/zelio.exe' signals | grep -q di_emergency_stop"
check "the example search" example
check "the C client" run "$work/c_client.exe"
libraries=('{DFC67B57-C479-4945-B411-48FBE15C85ED}' '{72F675AB-BE80-48F0-8E3E-822F79D14C20}')
platform=$([ "$(basename "$build")" = win64 ] && echo win64 || echo win32)
check "unregister.cmd" cmd unregister.cmd
refuse "the example without the registration" example
for lib in "${libraries[@]}"; do
    refuse "the machine's type library $lib is gone" reg "HKLM\\Software\\Classes\\TypeLib\\$lib"
done
# A library entry that cannot go (a subkey keeps it, as missing rights would) fails the script.
kept="HKLM\\Software\\Classes\\TypeLib\\${libraries[1]}\\1.0\\409\\$platform\\kept"
check "register.cmd again" cmd register.cmd
run 'C:\windows\system32\reg.exe' add "$kept" /f >/dev/null
refuse "unregister.cmd fails when a type library stays" cmd unregister.cmd
cp "$work/out" "$work/unregister.out"
check "it names the module" grep -q "ZelIOSystem.dll could not be removed" "$work/unregister.out"
run 'C:\windows\system32\reg.exe' delete "$kept" /f >/dev/null
check "unregister.cmd then" cmd unregister.cmd

check "register.cmd user" cmd register.cmd user
check "the server class is the user's" names_module HKCU "$clsid" ZelIOSystem.dll
check "the connection class is the user's" names_module HKCU "$connection" ZelConnection.dll
refuse "the machine has no class" reg "HKLM\\Software\\Classes\\CLSID\\$clsid"
check "unregister.cmd user" cmd unregister.cmd user
refuse "the user's classes are gone" reg "HKCU\\Software\\Classes\\CLSID\\$clsid"
for lib in "${libraries[@]}"; do
    refuse "the user's type library $lib is gone" reg "HKCU\\Software\\Classes\\TypeLib\\$lib"
done

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
# The prefix goes once its server has written it out and ended.
wineserver -w
rm -rf "$work"
echo "all passed"
