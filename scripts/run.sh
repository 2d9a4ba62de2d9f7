#!/usr/bin/env bash
# The main job: installs what is missing, builds both lanes and says where the modules are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for p in native win32; do
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$(nproc)"
done
echo "native modules: $(pwd)/build/native/bin"
echo "win32 modules:  $(pwd)/build/win32/bin"
