#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the layout, builds examples/ against the
# installed package the way an application would (the client layer, the raw interfaces, on Windows
# a C client from the widl header), checks that the installed headers build as C++17 and C++20,
# and runs the examples against the embedded virtual controller.
#   run_example.sh BUILD_DIR SOURCE_DIR EMULATOR [CMAKE_ARG...]
# EMULATOR is empty for native programs; the CMake arguments (compilers, flags, toolchain) make the
# examples the same kind of program as the build they use.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$2
emulator=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
passed=0
fail() { echo "FAILED $*"; exit 1; }
pass() { passed=$((passed + 1)); }

# Nothing the machine's user registered or configured may serve the examples.
export HOME="$work/home" ZEL_REGISTRY="$work/registry" ZEL_WINE_BUILD_DIR="$build"
mkdir -p "$HOME"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
if [ -z "$emulator" ]; then
    # Linux layout: the platform library with its versioned SONAME and the modules in lib/.
    soname=$(readelf -d "$prefix/lib/libZelPlatform.so.1" | grep -o 'SONAME.*\[.*\]' || true)
    [[ $soname == *"[libZelPlatform.so.1]"* ]] || fail "layout: SONAME of lib/libZelPlatform.so.1: $soname"
    for f in lib/libZelPlatform.so lib/libZelIOSystem.so lib/libZelConnection.so lib/pkgconfig/ZelIOSystem.pc \
             bin/zelio share/man/man1/zelio.1 share/bash-completion/completions/zelio include/zelio/client/ZelClient.h; do
        [ -e "$prefix/$f" ] || fail "layout: no $f"
    done
    pass
    # The installed tool finds the installed modules by itself.
    env -u LD_LIBRARY_PATH "$prefix/bin/zelio" signals --count >"$work/count" || fail "installed zelio"
    [ "$(cat "$work/count")" = 36 ] || fail "installed zelio counted $(cat "$work/count")"
    pass
fi

cmake -S "$source/examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$@" \
    >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/example" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
pass

# The contract, client, extension and automation headers the docs name, as an application's
# C++17 and C++20 sources include them.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$work/example/CMakeCache.txt"; }
compiler=$(cache CMAKE_CXX_COMPILER)
read -ra flags <<<"$(cache CMAKE_CXX_FLAGS) $(cache CMAKE_EXE_LINKER_FLAGS)"
printf '#include "client/ZelClient.h"\n#include "connection/ZelConnection.h"\n#include "service/types/ZelIOSystem.h"\n#include "service/types/ZelIOWriteWatch.h"\n#include "connection/ZelConnectionWatch.h"\n#include "automation/ZelAutomation.h"\nint main() { return 0; }\n' >"$work/headers.cpp"
for std in c++17 c++20; do
    "$compiler" -std=$std -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/zelio" "$work/headers.cpp" \
        || fail "the headers as $std"
    pass
done
# pkg-config: the client example built by hand, with the flags the package gives; it finds the
# modules through the run path of libZelPlatform, whose dlopen a sanitizer runtime takes over.
if [ -z "$emulator" ] && command -v pkg-config >/dev/null && [[ ${flags[*]} != *-fsanitize* ]]; then
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    # shellcheck disable=SC2046
    "$compiler" "${flags[@]}" -std=c++17 "$source/examples/client_search.cpp" -o "$work/pc_client" \
        $(pkg-config --cflags --libs ZelIOSystem) -Wl,-rpath,"$prefix/lib" || fail "pkg-config build"
    "$work/pc_client" >"$work/pc.out" 2>&1 || { cat "$work/pc.out"; fail "pkg-config client"; }
    grep -q '^blocked: yes' "$work/pc.out" || fail "pkg-config client output"
    pass
fi

run() {  # run PROGRAM: its output in $work/out
    local exe=$work/example/$1
    [ -f "$exe" ] || exe=$exe.exe
    if [ -n "$emulator" ]; then "$emulator" "$exe" >"$work/out" 2>&1; else "$exe" >"$work/out" 2>&1; fi || {
        cat "$work/out"; fail "$1"; }
    tr -d '\r' <"$work/out" >"$work/out.n"
}
run search_signals
grep -q "^digital inputs" "$work/out.n" && grep -q "^digital outputs" "$work/out.n" || fail "search_signals output"
pass
run client_search
grep -q "^digital inputs" "$work/out.n" && grep -q "^  do_lamp_ready" "$work/out.n" && grep -q "^blocked: yes" "$work/out.n" \
    || { cat "$work/out.n"; fail "client_search output"; }
pass
run client_watch
grep -q "^go_weld_schedule on Welder: 12 (physical 12), unblocked" "$work/out.n" \
    && grep -q "^is ao_wire_speed_ref = 2.5" "$work/out.n" && grep -Eq "^(is|changed) do_lamp_fault = 1" "$work/out.n" \
    || { cat "$work/out.n"; fail "client_watch output"; }
pass
if [ -f "$work/example/c_client.exe" ]; then
    run c_client
    grep -q "^signals: 36" "$work/out.n" || { cat "$work/out.n"; fail "c_client output"; }
    pass
fi
echo "$passed passed, 0 failed"
