#!/usr/bin/env bash
# The MQTT broker of the third-party tests, as a ctest fixture:
#   broker.sh start BROKER DIR   starts BROKER on a free loopback port, writes the port to DIR/port
#   broker.sh stop DIR           ends the broker that start left in DIR/pid
# Without a configuration file the broker listens on loopback only and lets anonymous clients in.
set -euo pipefail
case $1 in
start)
    broker=$2 dir=$3
    mkdir -p "$dir"
    rm -f "$dir/port" "$dir/pid"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$broker" -p "$port" </dev/null >"$dir/broker.log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port" >"$dir/port"
            exit 0
        fi
        kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
        sleep 0.1
    done
    echo "broker.sh: $broker did not listen on port $port:" >&2
    cat "$dir/broker.log" >&2
    exit 1
    ;;
stop)
    dir=$2
    [ -f "$dir/pid" ] || exit 0
    pid=$(cat "$dir/pid")
    rm -f "$dir/pid" "$dir/port"
    kill "$pid" 2>/dev/null || exit 0
    # It closes its sessions first; the port is free once it has gone.
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || exit 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    ;;
*)
    echo "usage: broker.sh start BROKER DIR | stop DIR" >&2
    exit 2
    ;;
esac
