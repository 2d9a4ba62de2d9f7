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
echo ok
