#!/usr/bin/env bash
# zelio-sim's command line: --version, a refused --listen, and many listeners from several
# --listen options and a range, each announced, all stopped cleanly by SIGTERM.
#   sim_cli.sh ZELIO_SIM
set -uo pipefail
sim=$1
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$sim" --version | grep -Eq '^zelio-sim [0-9]+\.[0-9]+' || fail "--version"

"$sim" --listen 127.0.0.1:6000-5999 2>"$work/err"
[ $? -eq 2 ] || fail "a downward range is not a usage error"
grep -q -- '--listen needs HOST:PORT' "$work/err" || fail "no reason for the refused --listen"

"$sim" --listen 127.0.0.2-127.0.0.4:0 --listen 127.0.0.1:0 --generate 5 >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    [ "$(grep -c '^zelio-sim listening on ' "$work/out")" -ge 4 ] && break
    sleep 0.05
done
hosts=$(sed -n 's/^zelio-sim listening on \(127\.0\.0\.[0-9]*\):[1-9][0-9]*$/\1/p' "$work/out" | tr '\n' ' ')
[ "$hosts" = "127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.1 " ] || fail "listeners announced: $(cat "$work/out")"
port=$(sed -n 's/^zelio-sim listening on 127\.0\.0\.3:\([0-9]*\)$/\1/p' "$work/out")
# Something listens there: the connect succeeds.
(exec 3<>"/dev/tcp/127.0.0.3/$port") || fail "nothing listens on 127.0.0.3:$port"
kill -TERM "$pid"
wait "$pid"
status=$?
pid=
[ $status -eq 0 ] || fail "exit status $status after SIGTERM"
tail -n 1 "$work/out" | grep -qx 'zelio-sim stopped' || fail "no clean stop: $(cat "$work/out")"
echo "zelio-sim command line: all cases passed"
