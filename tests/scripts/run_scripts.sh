#!/usr/bin/env bash
# Runs the automation scripts in Wine's own script host against the registered DLLs: on the
# embedded virtual controller and on zelio-sim over loopback. The expected counts come from the
# zelio tool, which searches through the custom interfaces.
#   run_scripts.sh BIN_DIR EMULATOR SCRIPT...
# A script passes when it prints its closing "done" line and no "FAIL" line: Wine's host ends a
# script silently (and with status 0) at an error nobody catches.
set -uo pipefail
bin=$1
emulator=$2
shift 2
scripts=("$@")
export ZEL_WINE_BUILD_DIR=${ZEL_WINE_BUILD_DIR:-$(cd "$bin/.." && pwd)}
work=$(mktemp -d)
pids=()
stop_listeners() {
    [ ${#pids[@]} -gt 0 ] || return 0
    kill "${pids[@]}" 2>/dev/null
    for _ in $(seq 1 30); do
        kill -0 "${pids[@]}" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "${pids[@]}" 2>/dev/null
    wait 2>/dev/null
}
unregister() {
    "$emulator" regsvr32 /u /s "$(winepath_of "$bin/ZelIOSystem.dll")" >/dev/null 2>&1
    "$emulator" regsvr32 /u /s "$(winepath_of "$bin/ZelConnection.dll")" >/dev/null 2>&1
}
trap 'stop_listeners; unregister; rm -rf "$work"' EXIT

# Wine maps the Unix root to drive Z:.
winepath_of() { echo "Z:$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" | tr / '\\'; }

for dll in ZelIOSystem.dll ZelConnection.dll; do
    if ! "$emulator" regsvr32 /s "$(winepath_of "$bin/$dll")"; then
        echo "regsvr32 $dll failed" >&2
        exit 1
    fi
done

# zelio-sim on a free loopback port, and a port nothing listens on (a stopped controller).
"$emulator" "$bin/zelio-sim.exe" --listen 127.0.0.1:0 </dev/null >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
port=""
for _ in $(seq 1 300); do
    port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$work/sim.out" | head -n 1 | cut -d: -f2)
    [ -n "$port" ] && break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "zelio-sim did not say where it listens" >&2
    cat "$work/sim.out" "$work/sim.err" >&2
    exit 1
fi
down=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ZELIO_CONTROLLERS="cell1=tcp://127.0.0.1:$port;down=tcp://127.0.0.1:$down"

# The number of records zelio finds with these arguments.
count() {
    "$emulator" "$bin/zelio.exe" --url "$url" "$@" --count --csv | tr -d '\r' | tail -n 1 | tr -d ' '
}

status=0
for url in /sim/IOSYSTEM /cell1/IOSYSTEM; do
    expect=(
        "signals=$(count signals)"
        "di=$(count signals --name 'di_*')"
        "analog=$(count signals --type ai,ao)"
        "two=$(count signals --name 'd?_*' --name2 '*_s*')"
        "blocked=$(count signals --blocked yes)"
        "units=$(count units)"
        "buses=$(count buses)"
    )
    for script in "${scripts[@]}"; do
        name=$(basename "$script")
        out=$("$emulator" cscript //nologo "$(winepath_of "$script")" "$url" "${expect[@]}" 2>&1 | tr -d '\r')
        echo "== $name on $url (expected ${expect[*]}):"
        echo "$out"
        if grep -q '^FAIL' <<<"$out" || ! grep -q '^done ' <<<"$out"; then
            echo "== $name on $url failed"
            status=1
        fi
    done
done
exit $status
