#!/usr/bin/env bash
# Runs a program of the win64 lane: wine-run.sh with a 64-bit prefix and Wine's 64-bit loader.
export ZEL_WINE_ARCH=win64
exec "$(dirname "$0")/wine-run.sh" "$@"
