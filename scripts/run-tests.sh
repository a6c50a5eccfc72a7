#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole native test suite. Installs the
# test-only packages a fresh Debian machine lacks (giflib for the comparisons, binutils for the
# export check) when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
[ -f /usr/include/gif_lib.h ] || need+=(libgif-dev)
[ -d /usr/src/googletest ] || need+=(googletest libgtest-dev)
command -v nm >/dev/null || need+=(binutils)
command -v cmake >/dev/null || need+=(cmake)
source scripts/install-missing.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DGIFPLUG_WERROR=ON ${CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
