#!/usr/bin/env bash
# Installs from Debian's packages whatever the build and the tests need and is not there yet.
# Quick when everything is present: it only asks dpkg.
set -euo pipefail

packages=(
  g++ clang cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev
  nlohmann-json3-dev libcli11-dev libasio-dev libssl-dev libmosquitto-dev mosquitto
  dpkg-dev perl make
  g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine32:i386 wine64 libwine-dev
  wixl msitools osslsigncode openssl
  clang-format python3 bsdutils
  libmosquitto-dev mosquitto mosquitto-clients nanopb protobuf-compiler openssl
  chromium
)
# Node.js for the browser test, from Debian unless a node is already there (another packaging of
# it would conflict with Debian's npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# playwright-core, at the locked version, beside the browser test; it drives the chromium above and
# never downloads a browser of its own.
install_playwright() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/web/browser"
  if [ ! -f "$dir/node_modules/playwright-core/package.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "setup: installing playwright-core into $dir/node_modules" >&2
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts >/dev/null
  fi
}
trap install_playwright EXIT

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
