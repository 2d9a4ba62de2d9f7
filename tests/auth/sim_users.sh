#!/bin/bash
# zelio-sim without users refuses any address beyond loopback, and reads its users file first.
set -u
sim=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

expect_refusal() {  # expected-text args...
    local want=$1; shift
    out=$("$sim" "$@" 2>&1) && fail "zelio-sim $* started"
    [[ $out == *"$want"* ]] || fail "zelio-sim $*: $out"
}

expect_refusal "without users (--users) only loopback" --listen 0.0.0.0:0
expect_refusal "without users (--users) only loopback" --listen 127.0.0.1:0 --listen '[::]:0'
expect_refusal "cannot read the users file" --users "$dir/none" --listen 127.0.0.1:0
printf 'alice read file:alice.secret\n' >"$dir/users"
printf 'alice-secret-0123456789\n' >"$dir/alice.secret"
chmod 644 "$dir/alice.secret"
expect_refusal "others may read it" --users "$dir/users" --listen 127.0.0.1:0

# --new-secret makes a private file whatever the mask, with 64 hexadecimal digits, that a users
# file takes as it is; it never replaces a file.
(umask 000 && "$sim" --new-secret "$dir/new.secret" >/dev/null) || fail "--new-secret"
[ "$(stat -c %a "$dir/new.secret")" = 600 ] || fail "mode $(stat -c %a "$dir/new.secret")"
grep -Eqx '[0-9a-f]{64}' "$dir/new.secret" || fail "secret: $(cat "$dir/new.secret")"
before=$(cat "$dir/new.secret")
expect_refusal "File exists" --new-secret "$dir/new.secret"
[ "$(cat "$dir/new.secret")" = "$before" ] || fail "--new-secret replaced a secret"
printf 'alice read file:new.secret\n' >"$dir/users"
"$sim" --users "$dir/users" --listen 127.0.0.1:0 >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do grep -q '^zelio-sim listening' "$dir/out" && break; sleep 0.05; done
kill -TERM $pid; wait $pid
grep -q '^zelio-sim listening' "$dir/out" || fail "the new secret was not taken: $(cat "$dir/out")"
echo ok
