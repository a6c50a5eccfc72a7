#!/usr/bin/env bash
# Builds the threads benchmark (Release) and runs it on cores 0-7: natively from build-threads/,
# or with --windows cross-built with MinGW-w64 into build-threads-win/ and run under Wine.
# Further arguments go to the program (gifthreads --help lists them). BUILD_DIR picks the build
# folder, JOBS the build's parallel jobs, BENCH_CPUS the cores (default 0-7).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
source scripts/bench-setup.sh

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
