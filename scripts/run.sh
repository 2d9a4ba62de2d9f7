#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the tool, and runs zelio against
# the embedded virtual controller on the bundled sample cell.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target zelio zelio-sim ZelIOSystem ZelConnection -- -j "$(nproc)" >/dev/null
bin=build/native/bin

show() {
    echo
    echo "\$ zelio $*"
    "$bin/zelio" "$@" || echo "(exit status $?)"  # blocked: 3 when a signal is blocked
}
show signals --unit Gripper
show blocked
show buses
echo
echo "The tool is $(pwd)/$bin/zelio; 'zelio --help' lists its commands."
