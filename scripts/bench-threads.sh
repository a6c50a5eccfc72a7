#!/usr/bin/env bash
# Builds the threads benchmark (Release) and runs it on cores 0-7: natively from build-threads/,
# or with --windows cross-built with MinGW-w64 into build-threads-win/ and run under Wine.
# Further arguments go to the program (gifthreads --help lists them). BUILD_DIR picks the build
# folder, JOBS the build's parallel jobs, BENCH_CPUS the cores (default 0-7).
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v taskset >/dev/null || need+=(util-linux)
if [ $windows = 1 ]; then
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
  command -v wine >/dev/null || need+=(wine)
  command -v wineserver >/dev/null || need+=(wine64)
else
  command -v g++ >/dev/null || need+=(g++)
  # The benchmark's folder also builds gifbench, which needs both peers.
  [ -f /usr/include/gif_lib.h ] || need+=(libgif-dev)
  [ -f /usr/include/stb/stb_image.h ] || need+=(libstb-dev)
fi
command -v make >/dev/null || need+=(make)
source scripts/install-missing.sh

cpus=${BENCH_CPUS:-0-7}
corpus=tests/corpus
if [ $windows = 1 ]; then
  build=${BUILD_DIR:-build-threads-win}
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DGIFPLUG_BENCH=ON -DGIFPLUG_TESTS=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j"${JOBS:-4}" --target gifthreads >/dev/null
  "$build/wine-run" --start
  trap '"$build/wine-run" --stop' EXIT
  # Wine takes the corpus folder by its Unix path through its Z: drive.
  taskset -c "$cpus" "$build/wine-run" "$build/bin/gifthreads.exe" --corpus "Z:$(pwd)/$corpus" "$@"
else
  build=${BUILD_DIR:-build-threads}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DGIFPLUG_BENCH=ON -DGIFPLUG_TESTS=OFF \
    ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j"${JOBS:-4}" --target gifthreads >/dev/null
  exec taskset -c "$cpus" "$build/bin/gifthreads" --corpus "$corpus" "$@"
fi
