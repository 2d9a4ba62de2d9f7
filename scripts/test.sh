#!/usr/bin/env bash
# Installs what is missing, builds every lane and variant, and runs all their tests.
#   scripts/test.sh              all of them: native, asan, tsan, fuzz, win32, win64
#   scripts/test.sh native win32 only those
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native asan tsan fuzz win32 win64)
jobs=$(nproc)

failed=()
times=()
for p in "${presets[@]}"; do
    start=$SECONDS
    echo "=== $p: configure and build" >&2
    if ! cmake --preset "$p" >/dev/null || ! cmake --build --preset "$p" -j "$jobs"; then
        failed+=("$p (build)")
        continue
    fi
    echo "=== $p: test" >&2
    if ! ctest --preset "$p" -j "$jobs"; then
        failed+=("$p (tests)")
    fi
    times+=("$p $((SECONDS - start)) s")
done
printf '=== time per lane: %s\n' "${times[@]}" >&2

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "all lanes passed: ${presets[*]}" >&2
