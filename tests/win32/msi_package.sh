#!/usr/bin/env bash
# The lane's MSI as an administrator meets it, in a fresh Wine prefix of its own: msiexec /i with
# bin on PATH; the files in Program Files, an entry in Apps & features, the classes served to a
# script and to the C example built from the installed headers; the registration compared with
# what regsvr32 writes for the same files; a rebuild of the same version and a newer version each
# replace the installed one, an older one is refused; msiexec /x leaves nothing behind.
#   msi_package.sh BUILD_DIR SOURCE_DIR RUNNER CC LANE
set -euo pipefail
build=$(cd "$1" && pwd)
source=$2
runner=$3
cc=$4
lane=$5

source "$(dirname "$0")/checks.sh"
wine_work "$build/msi-test"

# The package three times: as built, rebuilt, and as a newer version.
pack() {  # pack DIR [CPACK ARG...]: the MSI CPack makes there
    cpack --config "$build/CPackConfig.cmake" -B "$work/$1" "${@:2}" >"$work/$1.log" 2>&1 || {
        cat "$work/$1.log" >&2; exit 1; }
    ls "$work/$1"/ZelIOSystem-*.msi
}
msi=$(pack pack)
rebuilt=$(pack rebuilt)
newer=$(pack newer -D CPACK_ZEL_MSI_VERSION=99.0.0)

msiexec() { run 'C:\windows\system32\msiexec.exe' "$1" "$(winpath "$2")" /qn "${@:3}"; }
reg() { run 'C:\windows\system32\reg.exe' query "$@"; }
run 'C:\windows\system32\cmd.exe' /c exit >/dev/null  # makes the prefix
dir=$WINEPREFIX/drive_c/Program\ Files/ZelIOSystem
bin='C:\Program Files\ZelIOSystem\bin\'

# The products Apps & features lists under our name, with their versions.
products() {
    reg 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | tr -d '\r' |
        awk '/DisplayName/ && $NF == "ZelIOSystem" {p = 1} /DisplayVersion/ && p {print $NF; p = 0}' | sort
}
machine_path() {
    reg 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH | tr -d '\r'
}
on_path() { machine_path | grep -qiF "$bin"; }
served() { run 'C:\windows\system32\cscript.exe' //nologo "$(winpath "$source/tests/win32/msi_check.vbs")" 36; }
is() {  # is WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || { echo "$1: expected '$2', found '$3'"; return 1; }
}

check "msiexec /i with ADDTOPATH=1" msiexec /i "$msi" ADDTOPATH=1
for f in bin/ZelIOSystem.dll bin/ZelConnection.dll bin/zelio.exe bin/zelio-sim.exe bin/ZelIOSystem.tlb \
         bin/ZelIOSystemAutomation.tlb README.md LICENSE doc/automation.md examples/automation_search.vbs \
         examples/c_client.c include/zelio/ZelIOSystem_h.h include/zelio/automation/ZelAutomation.h; do
    check "installed $f" test -s "$dir/$f"
done
refuse "no register.cmd in the installation" test -e "$dir/register.cmd"
refuse "no debug files in the installation" bash -c "find '$dir' -name '*.debug' | grep ."
check "Apps & features lists it once" is "products" 1.0.0 "$(products)"
check "bin is on the machine's PATH" on_path
check "zelio runs from PATH" bash -c "'$runner' 'C:\\windows\\system32\\cmd.exe' /c 'zelio signals --count' | tr -d '\\r' | grep -qx 36"

# The classes serve a script and the C example, which cannot load the modules by itself.
check "the automation class serves a script" served
check "the installed automation example" bash -c "'$runner' 'C:\\windows\\system32\\cscript.exe' //nologo \
    '$(winpath "$dir/examples/automation_search.vbs")' | tr -d '\\r' >'$work/vbs.out' &&
    grep -qx 'signals: 36' '$work/vbs.out' && grep -qx done '$work/vbs.out'"
inc=$dir/include/zelio
check "the C example builds from the installed headers" "$cc" -O1 -I"$inc" -DZEL_MODULE_DIR='"Z:/nonexistent"' \
    "$dir/examples/c_client.c" "$inc/ZelIOSystem_i.c" -o "$work/c_client.exe" -static -lole32 -loleaut32 -luuid
check "the C example served" bash -c "'$runner' '$work/c_client.exe' | tr -d '\\r' | grep -qx 'signals: 36'"

# The installer's registration is what the modules themselves write for the installed files.
our_keys >"$work/installed.keys"
check "the installation registered something" test -s "$work/installed.keys"
for m in ZelConnection.dll ZelIOSystem.dll; do
    run 'C:\windows\system32\regsvr32.exe' /s "C:\\Program Files\\ZelIOSystem\\bin\\$m"
done
our_keys >"$work/regsvr32.keys"
check "the MSI writes every key regsvr32 writes" diff "$work/regsvr32.keys" "$work/installed.keys"

check "a rebuild of the same version" msiexec /i "$rebuilt"
check "the rebuild replaced it" is "products" 1.0.0 "$(products)"
check "a newer version" msiexec /i "$newer"
check "the newer version replaced it" is "products" 99.0.0 "$(products)"
check "the newer one serves" served
refuse "an older version is refused" msiexec /i "$msi"
check "the newer version stays" is "products" 99.0.0 "$(products)"

check "msiexec /x" msiexec /x "$newer"
refuse "the folder is gone" test -e "$dir"
check "no product left" is "products" "" "$(products)"
check "no key of ours left" is "keys" "" "$(our_keys)"
refuse "bin is off PATH" on_path
refuse "nothing under Software\\ZelIOSystem" reg 'HKLM\Software\ZelIOSystem'
refuse "the script is not served" served
refuse "the C example is not served" run "$work/c_client.exe"

# Without ADDTOPATH, PATH stays as it was.
before=$(machine_path)
check "msiexec /i without ADDTOPATH" msiexec /i "$msi"
check "PATH unchanged" is "PATH" "$before" "$(machine_path)"
check "msiexec /x again" msiexec /x "$msi"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
wineserver -w
rm -rf "$work"
echo "all passed ($lane)"
