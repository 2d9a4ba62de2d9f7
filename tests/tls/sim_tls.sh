#!/bin/bash
# zelio-sim's TLS options: a self-signed development certificate made once (the key owner-only),
# kept for the next start with the same fingerprint, and the mistakes refused at the start.
set -u
sim=$1
dir=$(mktemp -d)
pid=
trap 'kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Starts zelio-sim in $dir with the arguments, waits for its fingerprint line, stops it; prints
# the fingerprint.
fingerprint() {
    (cd "$dir" && exec "$sim" --listen 127.0.0.1:0 "$@" >"$dir/out" 2>&1) &
    pid=$!
    for _ in $(seq 50); do
        grep -q "certificate fingerprint" "$dir/out" 2>/dev/null && break
        sleep 0.1
    done
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    grep -o 'fingerprint SHA256:[0-9a-f:]*' "$dir/out" | cut -d' ' -f2
}

expect_refusal() {  # expected-text args...
    local want=$1
    shift
    out=$(cd "$dir" && "$sim" --listen 127.0.0.1:0 "$@" 2>&1) && fail "zelio-sim $* started"
    [[ $out == *"$want"* ]] || fail "zelio-sim $*: $out"
}

first=$(fingerprint --tls-self-signed)
[[ $first =~ ^SHA256:([0-9a-f]{2}:){31}[0-9a-f]{2}$ ]] || fail "no fingerprint: $(cat "$dir/out")"
grep -q "made the self-signed certificate zelio-sim.crt" "$dir/out" || fail "not made: $(cat "$dir/out")"
[[ $(stat -c %a "$dir/zelio-sim.key") == 600 ]] || fail "the key's mode is $(stat -c %a "$dir/zelio-sim.key")"
second=$(fingerprint --tls-self-signed)
[[ $second == "$first" ]] || fail "a second start made another certificate: $second"
grep -q "made the self-signed" "$dir/out" && fail "made again: $(cat "$dir/out")"
# The files named are served as they are.
third=$(fingerprint --tls-cert zelio-sim.crt --tls-key zelio-sim.key)
[[ $third == "$first" ]] || fail "--tls-cert served another certificate: $third"

expect_refusal "--tls-cert and --tls-key go together" --tls-cert zelio-sim.crt
expect_refusal "cannot use the certificate file none.crt" --tls-cert none.crt --tls-key zelio-sim.key
fingerprint --tls-self-signed --tls-cert other.crt --tls-key other.key >/dev/null
[[ -s $dir/other.key ]] || fail "no second certificate made: $(cat "$dir/out")"
expect_refusal "does not belong to the certificate" --tls-cert zelio-sim.crt --tls-key other.key
echo ok
