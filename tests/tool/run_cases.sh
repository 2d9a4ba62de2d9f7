#!/usr/bin/env bash
# Runs the zelio tool end to end against the embedded virtual controller and against zelio-sim on
# loopback, case by case from cases.txt, and compares what it prints with expected/.
#   run_cases.sh ZELIO ZELIO_SIM CASES_DIR [EMULATOR]
# With ZELIO_UPDATE_EXPECTED=1 the "exact" cases write what they got into expected/ instead (read
# the diff before committing it).
# A case line:  name | exit status | stream to check (out, err, both) | how | args
# how: exact (against expected/NAME), sorted (the same, in any line order: controllers answer in
# parallel), same-as:CASE, contains:TEXT, lacks:TEXT, empty, json (one non-empty JSON array),
# json:EXPR (a Python expression over the document d that holds), lines:EXPR (over the list l of
# lines; json is imported).
# In args, @TCP@ stands for a controller that zelio-sim serves (@TCPPORT@ for its port), @BIG@ for
# one serving a generated cell of 20,000 signals, @CUT@ for the same through a relay that breaks
# the connection after 100,000 bytes, @ANIM@ for one whose inputs move every 50 ms, @FLAKY@ for
# the same through a relay that breaks its first connection after 0.7 s (and no later one),
# @FLAKY2@ and @FLAKY3@ for more such relays, @DOWN@ for one that nothing listens for and @SILENT@ for one
# that accepts connections but never answers (@DOWNPORT@ for its port), @EMBEDDED@ for a settings file that names embedded
# controllers (ro: read only; kept: its cell kept in a state file), @CASES@ for this folder.
# Leading NAME=value words set the environment.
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
start_listener "$work/anim.out" "${sim_cmd[@]}" --listen 127.0.0.1:0 --animate 50
anim_port=$port
# Relays to the animated cell and breaks the first connection after a while: a watch that loses
# its controller and resumes.
flaky_relay='
import socket, sys, threading, time
target = ("127.0.0.1", int(sys.argv[1]))
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("127.0.0.1:%d" % s.getsockname()[1], flush=True)
def pump(a, b):
    try:
        for data in iter(lambda: a.recv(65536), b""): b.sendall(data)
    except OSError: pass
    close(a, b)
def close(*socks):
    for x in socks:
        try: x.shutdown(socket.SHUT_RDWR)
        except OSError: pass
first = True
while True:
    c, _ = s.accept(); u = socket.create_connection(target)
    threading.Thread(target=pump, args=(c, u), daemon=True).start()
    threading.Thread(target=pump, args=(u, c), daemon=True).start()
    if first: threading.Timer(0.7, close, args=(c, u)).start()
    first = False'
start_listener "$work/flaky.out" python3 -c "$flaky_relay" "$anim_port"
flaky_port=$port
start_listener "$work/flaky2.out" python3 -c "$flaky_relay" "$anim_port"
flaky2_port=$port
start_listener "$work/flaky3.out" python3 -c "$flaky_relay" "$anim_port"
flaky3_port=$port
# Accepts connections and never answers.
start_listener "$work/silent.out" python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("127.0.0.1:%d" % s.getsockname()[1], flush=True)
time.sleep(900)'
silent_port=$port
# Relays to the big cell and breaks both connections after 100,000 bytes of answers: a controller
# lost in the middle of a listing.
start_listener "$work/cut.out" python3 -c '
import socket, sys, threading
target = ("127.0.0.1", int(sys.argv[1]))
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("127.0.0.1:%d" % s.getsockname()[1], flush=True)
def pump(a, b, limit):
    sent = 0
    try:
        while limit is None or sent < limit:
            data = a.recv(65536)
            if not data: break
            if limit is not None: data = data[:limit - sent]  # cut inside an answer
            b.sendall(data); sent += len(data)
    except OSError: pass
    for x in (a, b):
        try: x.shutdown(socket.SHUT_RDWR)
        except OSError: pass
while True:
    c, _ = s.accept(); u = socket.create_connection(target)
    threading.Thread(target=pump, args=(c, u, None), daemon=True).start()
    threading.Thread(target=pump, args=(u, c, 100000), daemon=True).start()' "$big_port"
cut_port=$port
# A port nothing listens on: bind one and close it.
down_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export ZELIO_CONTROLLERS="tcp=tcp://127.0.0.1:$sim_port;anim=tcp://127.0.0.1:$anim_port;flaky=tcp://127.0.0.1:$flaky_port;flaky2=tcp://127.0.0.1:$flaky2_port;flaky3=tcp://127.0.0.1:$flaky3_port;big=tcp://127.0.0.1:$big_port;down=tcp://127.0.0.1:$down_port;silent=tcp://127.0.0.1:$silent_port;cut=tcp://127.0.0.1:$cut_port"
export HOME="$work/home"  # no per-user settings from the machine running the tests
export TZ=UTC             # local times in tables read the same everywhere
unset ZELIO_URL NO_COLOR XDG_CONFIG_HOME ZELIO_CONFIG ZELIO_TRACE ZELIO_STATE_FILES
mkdir -p "$HOME"
printf '[controllers]\nro = sim\nkept = sim\n[grants]\nro = read\n[state-files]\nkept = kept.state\n' \
    >"$work/embedded.ini"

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
    args=${args//@CUT@//cut/IOSYSTEM}
    args=${args//@ANIM@//anim/IOSYSTEM}
    args=${args//@FLAKY@//flaky/IOSYSTEM}
    args=${args//@FLAKY2@//flaky2/IOSYSTEM}
    args=${args//@FLAKY3@//flaky3/IOSYSTEM}
    args=${args//@TCPPORT@/$sim_port}
    args=${args//@DOWNPORT@/$down_port}
    args=${args//@EMBEDDED@/$work/embedded.ini}
    args=${args//@CASES@/$cases_dir}
    eval "set -- $args"
    vars=()
    while [ $# -gt 0 ] && [[ $1 =~ ^[A-Z_]+= ]]; do vars+=("$1"); shift; done
    env "${vars[@]}" ${emulator:+"$emulator"} "$zelio" "$@" >"$work/out" 2>"$work/err"
    rc=$?
    # Under a loaded machine Wine now and then fails to start a program at all: status 1 and not a
    # byte written. zelio never fails without saying why, so that is the emulator's: try once more.
    if [ -n "$emulator" ] && [ "$rc" = 1 ] && [ "$rc" != "$status" ] && [ ! -s "$work/out" ] &&
        [ ! -s "$work/err" ]; then
        env "${vars[@]}" "$emulator" "$zelio" "$@" >"$work/out" 2>"$work/err"
        rc=$?
    fi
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
            sorted)
                if [ "${ZELIO_UPDATE_EXPECTED:-}" = 1 ]; then sort "$got" >"$cases_dir/expected/$name"; fi
                if ! diff -u "$cases_dir/expected/$name" <(sort "$got") >"$work/diff"; then ok=0; why="output differs"; fi ;;
            json)
                if ! python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert isinstance(d, list) and d' "$got" 2>"$work/diff"; then
                    ok=0; why="not one complete JSON array"; fi ;;
            json:*)
                if ! python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert eval(sys.argv[2]), sys.argv[2]' "$got" "${how#json:}" 2>"$work/diff"; then
                    ok=0; why="JSON check failed"; fi ;;
            lines:*)
                if ! python3 -c 'import json, sys; l = open(sys.argv[1]).read().splitlines(); assert eval(sys.argv[2]), sys.argv[2]' "$got" "${how#lines:}" 2>"$work/diff"; then
                    ok=0; why="line check failed"; fi ;;
            empty)
                if [ -s "$got" ]; then ok=0; why="output not empty"; fi ;;
            lacks:*)
                if grep -qF -- "${how#lacks:}" "$got"; then ok=0; why="'${how#lacks:}' in the output"; fi ;;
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
    if grep -qE "[0-9]+ of 20000 records \([0-9]+%\), [0-9]+ pages" "$work/tty.txt"; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAILED progress-tty: no progress on a terminal"; head -c 400 "$work/tty.txt"; fi
    ZELIO_PROGRESS_AFTER_MS=0 "$zelio" "${big_args[@]}" >"$work/big.csv" 2>"$work/big.err"
    if [ ! -s "$work/big.err" ] && [ "$(wc -l <"$work/big.csv")" = 20001 ]; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAILED progress-redirected: stderr $(wc -c <"$work/big.err") bytes, $(wc -l <"$work/big.csv") lines"; fi
fi


# Cases on native programs only: signals, terminals and the generated shell scripts.
check() {  # check NAME CONDITION-COMMAND... : counts the case
    local name=$1
    shift
    if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED $name"; fi
}
if [ -z "$emulator" ]; then
    # Stopped in the middle, --json is still one complete document, and the exit status is 130.
    for sig in INT TERM; do
        "$zelio" --url /big/IOSYSTEM signals --json --page-size 20 >"$work/int.json" 2>"$work/int.err" &
        zpid=$!
        for _ in $(seq 1 100); do [ "$(wc -c <"$work/int.json")" -gt 2000 ] && break; sleep 0.02; done
        kill -"$sig" "$zpid"
        wait "$zpid"
        rc=$?
        check "interrupt-$sig-status" test "$rc" = 130
        check "interrupt-$sig-json" python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert 0 < len(d) < 20000, len(d)' "$work/int.json"
    done
    # Into a pipe read slowly: the pages that run ahead of the writer wait, the next request waits
    # for room, and every record still comes once and in order.
    "$zelio" --url /big/IOSYSTEM signals --page-size 20 --csv >"$work/fast.csv"
    "$zelio" --url /big/IOSYSTEM signals --page-size 20 --csv | python3 -c '
import sys, time
for chunk in iter(lambda: sys.stdin.buffer.read(4096), b""):
    time.sleep(0.001)
    sys.stdout.buffer.write(chunk)' >"$work/slow.csv"
    check slow-reader cmp -s "$work/fast.csv" "$work/slow.csv"
    check slow-reader-all test "$(wc -l <"$work/slow.csv")" = 20001
    # Completion scripts: bash offers the commands and a command's options; zsh's parses.
    "$zelio" --completion bash >"$work/zelio.bash"
    check completion-bash-syntax bash -n "$work/zelio.bash"
    complete_words() {  # complete_words WORD... : what bash offers for the last word
        bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zelio; echo "${COMPREPLY[*]}"' _ "$work/zelio.bash" "$@"
    }
    check completion-bash-commands test "$(complete_words zelio un)" = "units unblock-all"
    check completion-bash-options test "$(complete_words zelio signals --ty)" = "--type --type2"
    check completion-bash-values test "$(complete_words zelio --time l)" = "local"
    # --url offers the configured controllers (zelio --controllers), a type list goes on after a comma.
    complete_on_path() { PATH="$(dirname "$zelio"):$PATH" complete_words "$@"; }
    check completion-bash-urls test "$(complete_on_path zelio --url /t)" = "/tcp/IOSYSTEM"
    check completion-bash-types test "$(complete_words zelio signals -t di,a)" = "di,ai di,ao"
    check completion-bash-types-watch test "$(complete_words zelio watch --type g)" = "gi go"
    "$zelio" --completion fish >"$work/zelio.fish"
    check completion-fish-url grep -q "^complete -c zelio -l url -x -a '(zelio --controllers" "$work/zelio.fish"
    check completion-fish-command grep -q "^complete -c zelio -n '__fish_seen_subcommand_from watch' -l changes -r" "$work/zelio.fish"
    if command -v fish >/dev/null; then check completion-fish-syntax fish -n "$work/zelio.fish"; fi
    "$zelio" --completion zsh >"$work/_zelio"
    check completion-zsh grep -q '^#compdef zelio' "$work/_zelio"
    if command -v zsh >/dev/null; then check completion-zsh-syntax zsh -n "$work/_zelio"; fi
    # The man page, as the build generated it beside the program.
    man_page=$(dirname "$zelio")/../share/man/man1/zelio.1
    check man-built test -s "$man_page"
    check man-exit-status grep -q '^\.SH EXIT STATUS' "$man_page"
    check man-environment grep -q '^\.B ZELIO_CONTROLLERS' "$man_page"
    check man-command grep -q '^\.SS blocked' "$man_page"
    check man-examples grep -q '^\.SH EXAMPLES' "$man_page"
    check man-see-also grep -q '^\.SH SEE ALSO' "$man_page"
    check man-write-operands grep -qF '.SS write \fINAME\fR \fIVALUE\fR' "$man_page"
    check man-read-operands grep -qF '.SS read \fINAME...\fR' "$man_page"
    check man-watch-formats grep -qF 'one array of those records, complete however the watch ends' "$man_page"
    # Colour on a terminal only, and not with NO_COLOR.
    if command -v script >/dev/null; then
        script -qec "$(printf '%q ' "$zelio" buses)" /dev/null >"$work/colour.txt" 2>&1
        check colour-terminal grep -q $'\x1b\[1m' "$work/colour.txt"
        NO_COLOR=1 script -qec "$(printf '%q ' "$zelio" buses)" /dev/null >"$work/nocolour.txt" 2>&1
        check colour-no-color bash -c '! grep -q $'"'"'\x1b'"'"' "$1"' _ "$work/nocolour.txt"
        "$zelio" buses >"$work/pipe.txt"
        check colour-pipe bash -c '! grep -q $'"'"'\x1b'"'"' "$1"' _ "$work/pipe.txt"
    fi
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
