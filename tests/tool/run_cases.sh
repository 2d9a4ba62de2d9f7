#!/usr/bin/env bash
# Runs the zelio tool end to end against the embedded virtual controller and against zelio-sim on
# loopback, case by case from cases.txt, and compares what it prints with expected/.
#   run_cases.sh ZELIO ZELIO_SIM CASES_DIR [EMULATOR]
# With ZELIO_UPDATE_EXPECTED=1 the "exact" cases write what they got into expected/ instead (read
# the diff before committing it).
# A case line:  name | exit status | stream to check (out, err, both) | how (exact, contains:TEXT) | args
# In args, @TCP@ stands for a controller that zelio-sim serves, @BIG@ for one serving a generated
# cell of 20,000 signals, @DOWN@ for one that nothing listens for and @SILENT@ for one that accepts
# connections but never answers.
set -uo pipefail
zelio=$1
sim=$2
cases_dir=$3
emulator=${4:-}
work=$(mktemp -d)
pids=()
# Stops the listeners: asked first, then made to. A listener left running under Wine would keep the
# Wine prefix's services, and with them the test runner's output pipe, alive.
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
trap 'stop_listeners; rm -rf "$work"' EXIT

run() { if [ -n "$emulator" ]; then "$emulator" "$@"; else "$@"; fi; }
sim_cmd=("$sim")
[ -n "$emulator" ] && sim_cmd=("$emulator" "$sim")

# Starts a program in the background that prints the loopback address it listens on; sets $port.
start_listener() {
    local log=$1
    shift
    # Started directly, so that $! is the listener itself and not a subshell around it.
    "$@" </dev/null >"$log" 2>"$log.err" &
    pids+=($!)
    port=""
    for _ in $(seq 1 300); do
        port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$log" | head -n 1 | cut -d: -f2)
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    echo "$* did not say where it listens:" >&2
    cat "$log" "$log.err" >&2
    exit 1
}

start_listener "$work/sim.out" "${sim_cmd[@]}" --listen 127.0.0.1:0
sim_port=$port
start_listener "$work/big.out" "${sim_cmd[@]}" --listen 127.0.0.1:0 --generate 20000
big_port=$port
# Accepts connections and never answers.
start_listener "$work/silent.out" python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("127.0.0.1:%d" % s.getsockname()[1], flush=True)
time.sleep(900)'
silent_port=$port
# A port nothing listens on: bind one and close it.
down_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export ZELIO_CONTROLLERS="tcp=tcp://127.0.0.1:$sim_port;big=tcp://127.0.0.1:$big_port;down=tcp://127.0.0.1:$down_port;silent=tcp://127.0.0.1:$silent_port"
export HOME="$work/home"  # no per-user settings from the machine running the tests
mkdir -p "$HOME"

passed=0
failed=0
while IFS= read -r line; do
    case "$line" in ''|'#'*) continue ;; esac
    IFS='|' read -r name status stream how args <<<"$line"
    name=$(echo "$name" | xargs); status=$(echo "$status" | xargs); stream=$(echo "$stream" | xargs)
    how=$(echo "$how" | sed 's/^ *//; s/ *$//')
    args=${args//@TCP@//tcp/IOSYSTEM}
    args=${args//@DOWN@//down/IOSYSTEM}
    args=${args//@BIG@//big/IOSYSTEM}
    args=${args//@SILENT@//silent/IOSYSTEM}
    eval "set -- $args"
    run "$zelio" "$@" >"$work/out" 2>"$work/err"
    rc=$?
    tr -d '\r' <"$work/out" >"$work/out.n"
    tr -d '\r' <"$work/err" >"$work/err.n"
    case "$stream" in
        out) got="$work/out.n" ;;
        err) got="$work/err.n" ;;
        *) cat "$work/out.n" "$work/err.n" >"$work/both.n"; got="$work/both.n" ;;
    esac
    ok=1
    why=""
    if [ "$rc" != "$status" ]; then ok=0; why="exit status $rc, expected $status"; fi
    if [ $ok = 1 ]; then
        case "$how" in
            exact)
                if [ "${ZELIO_UPDATE_EXPECTED:-}" = 1 ]; then cp "$got" "$cases_dir/expected/$name"; fi
                if ! diff -u "$cases_dir/expected/$name" "$got" >"$work/diff"; then ok=0; why="output differs"; fi ;;
            same-as:*)
                if ! diff -u "$work/saved.${how#same-as:}" "$got" >"$work/diff"; then ok=0; why="output differs from ${how#same-as:}"; fi ;;
            contains:*)
                if ! grep -qF -- "${how#contains:}" "$got"; then ok=0; why="no '${how#contains:}' in the output"; fi ;;
        esac
    fi
    cp "$got" "$work/saved.$name"
    if [ $ok = 1 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED $name: $why (zelio $args)"
        [ -s "$work/diff" ] && head -n 40 "$work/diff"
        echo "--- stdout"; head -n 20 "$work/out.n"; echo "--- stderr"; head -n 20 "$work/err.n"
    fi
    : >"$work/diff"
done <"$cases_dir/cases.txt"

# Progress goes to standard error only when that is a terminal: once under a pseudo-terminal made
# by script(1), once redirected. The win32 lane has no terminal to give the program.
if [ -z "$emulator" ] && command -v script >/dev/null; then
    big_args=(--url /big/IOSYSTEM signals --page-size 50 --csv)
    ZELIO_PROGRESS_AFTER_MS=0 script -qec "$(printf '%q ' "$zelio" "${big_args[@]}") >/dev/null" /dev/null \
        >"$work/tty.txt" 2>&1
    if grep -q "records, " "$work/tty.txt"; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAILED progress-tty: no progress on a terminal"; head -c 400 "$work/tty.txt"; fi
    ZELIO_PROGRESS_AFTER_MS=0 "$zelio" "${big_args[@]}" >"$work/big.csv" 2>"$work/big.err"
    if [ ! -s "$work/big.err" ] && [ "$(wc -l <"$work/big.csv")" = 20001 ]; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAILED progress-redirected: stderr $(wc -c <"$work/big.err") bytes, $(wc -l <"$work/big.csv") lines"; fi
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
