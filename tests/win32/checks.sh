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
