#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds examples/ against the installed package the
# way an application would, and runs the example against the embedded virtual controller.
#   run_example.sh BUILD_DIR SOURCE_DIR EMULATOR [CMAKE_ARG...]
# EMULATOR is empty for native programs; the CMake arguments (compilers, flags, toolchain) make the
# example the same kind of program as the build it uses.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$2
emulator=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
cmake -S "$source/examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" "$@" \
    >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/example" >"$work/build.log" || { cat "$work/build.log"; exit 1; }

export HOME="$work/home" ZEL_REGISTRY="$work/registry" ZEL_WINE_BUILD_DIR="$build"
mkdir -p "$HOME"
exe=$work/example/search_signals
[ -f "$exe" ] || exe=$exe.exe
if [ -n "$emulator" ]; then "$emulator" "$exe" >"$work/out" 2>&1; else "$exe" >"$work/out" 2>&1; fi || {
    cat "$work/out"; exit 1; }
cat "$work/out"
grep -q "^digital inputs" "$work/out" && grep -q "^digital outputs" "$work/out"
echo "1 passed, 0 failed"
