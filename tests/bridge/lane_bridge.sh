#!/usr/bin/env bash
# lane_bridge.sh ZELIO ZELIO_SIM PORT_FILE SECONDS [EMULATOR]: zelio bridge as this lane builds it
# (under Wine on the Windows lanes) against the native broker of the mqtt_broker fixture, whose
# port is in PORT_FILE: every signal's state retained, the controller up, a command and its reply,
# and the bridge's goodbye when it stops after SECONDS.
set -uo pipefail
zelio=$1 sim=$2 port_file=$3 seconds=$4 emulator=${5:-}
broker=$(cat "$port_file")
work=$(mktemp -d)
pids=()
cleanup() {
    [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
    sleep 0.5
    [ ${#pids[@]} -gt 0 ] && kill -9 "${pids[@]}" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    echo "--- bridge stderr"; cat "$work/bridge.err" 2>/dev/null | tail -n 20
    exit 1
}
run=()
[ -n "$emulator" ] && run=("$emulator")

"${run[@]}" "$sim" --listen 127.0.0.1:0 </dev/null >"$work/sim.out" 2>&1 &
pids+=($!)
sim_port=""
for _ in $(seq 1 300); do
    sim_port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$work/sim.out" | head -n 1 | cut -d: -f2)
    [ -n "$sim_port" ] && break
    sleep 0.1
done
[ -n "$sim_port" ] || fail "zelio-sim did not say where it listens"

# A topic root of this run's own: runs that share the fixture's broker do not meet.
root="lane$$"
export ZELIO_CONTROLLERS="cell=tcp://127.0.0.1:$sim_port"
"${run[@]}" "$zelio" --url /cell/IOSYSTEM --json bridge --broker "mqtt://127.0.0.1:$broker" \
    --root "$root" --node lane --interval 1 --duration "$seconds" --allow-write 'do_*' \
    </dev/null >"$work/bridge.out" 2>"$work/bridge.err" &
bridge=$!
pids+=($bridge)

# The sample cell's 36 signals, retained for a subscriber that comes late.
mosquitto_sub -p "$broker" -t "$root/cell/signals/#" -C 36 -W 60 -F '%t %r' >"$work/signals" ||
    fail "not every signal's state arrived ($(wc -l <"$work/signals") of 36)"
[ "$(sort -u "$work/signals" | wc -l)" = 36 ] || fail "36 messages, not 36 signals"
mosquitto_sub -p "$broker" -t "$root/cell/state" -C 1 -W 10 | grep -q '"state":"up"' ||
    fail "the controller's state is not up"

# A command and its reply.
mosquitto_sub -p "$broker" -t "$root/cell/reply/do_lamp_fault" -C 1 -W 20 >"$work/reply" &
sub=$!
sleep 0.5
mosquitto_pub -p "$broker" -t "$root/cell/write/do_lamp_fault" -m '{"value": 1, "id": "lane"}'
wait $sub || fail "no reply to the command"
grep -q '"ok":true' "$work/reply" && grep -q '"id":"lane"' "$work/reply" ||
    fail "the reply is not the write's: $(cat "$work/reply")"

# It stops by itself, saying goodbye: the bridge's state offline, retained.
for _ in $(seq 1 $((seconds * 10 + 300))); do
    kill -0 $bridge 2>/dev/null || break
    sleep 0.1
done
wait $bridge
status=$?
[ $status = 0 ] || fail "the bridge ended with status $status"
mosquitto_sub -p "$broker" -t "$root/\$bridge/lane" -C 1 -W 10 | grep -q '"state":"offline"' ||
    fail "no goodbye on $root/\$bridge/lane"
# Retained states stay behind on the shared broker otherwise.
mosquitto_sub -p "$broker" -t "$root/#" -W 1 --remove-retained >/dev/null 2>&1
echo "passed"
