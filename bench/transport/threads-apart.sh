#!/usr/bin/env bash
# Eight threads on one object against one, with zelio-sim in a process of its own: the server on
# cores 0-5, the benchmark on cores 6-13, so neither takes the other's time.
#   bench/transport/threads-apart.sh BUILD_DIR [benchmark options]
set -euo pipefail
build=${1:?build folder, e.g. build/native}
shift
port=$((20000 + $$ % 20000))
taskset -c 0-5 "$build/bin/zelio-sim" --listen "127.0.0.1:$port" --generate 20000 --seed 3 \
    --threads 6 >/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
ZEL_BENCH_CONTROLLER="tcp://127.0.0.1:$port" taskset -c 6-13 "$build/bin/ZelTransportBench" \
    --benchmark_filter=ThreadsOnOneObject "$@"
