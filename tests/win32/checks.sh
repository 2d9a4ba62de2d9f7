# The package tests' checks, sourced by each: a check runs its command with the output in
# $work/out, says ok or FAILED (then shows that output) and counts failures in $failures.
failures=0
check() {  # check WHAT COMMAND...: the command succeeds
    local what=$1
    shift
    if "$@" >"$work/out" 2>&1; then echo "ok: $what"; else
        echo "FAILED: $what"; cat "$work/out"; failures=$((failures + 1)); fi
}
refuse() {  # refuse WHAT COMMAND...: the command fails
    local what=$1
    shift
    if "$@" >"$work/out" 2>&1; then echo "FAILED: $what"; cat "$work/out"; failures=$((failures + 1)); else
        echo "ok: $what"; fi
}

# wine_work DIR: DIR as an empty work folder with a fresh Wine prefix of its own, whose server
# ends with the script.
wine_work() {
    work=$1
    export WINEPREFIX=$work/wineprefix
    trap 'wineserver -k 2>/dev/null || true' EXIT
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
    mkdir -p "$work"
}

# A Unix path as Wine names it (the Unix root is drive Z:), and a Windows program run by $runner.
winpath() { echo "Z:${1//\//\\}"; }
run() { "$runner" "$@"; }

# Our registration in the registry now, every view, one line per value (tests/win32/our_keys.py).
our_keys() {
    rm -f "$work/export.reg"
    run 'C:\windows\regedit.exe' /E "$(winpath "$work/export.reg")" 'HKEY_LOCAL_MACHINE\Software\Classes'
    python3 "$(dirname "${BASH_SOURCE[0]}")/our_keys.py" "$work/export.reg"
}
