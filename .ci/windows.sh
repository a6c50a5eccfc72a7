#!/usr/bin/env bash
# CI, Windows part: cross-builds gifplugin.dll, Ra10Der64A.dll, gifplug.exe and the tests with
# MinGW-w64 and runs that suite under Wine. Runs after scripts/run-tests.sh, whose native build
# (BUILD_DIR, default build) gives the gifplug that gifplug.exe must agree with.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-objdump >/dev/null || need+=(binutils-mingw-w64-x86-64)
command -v wine >/dev/null || need+=(wine)
command -v wineserver >/dev/null || need+=(wine64)
[ -d /usr/src/googletest ] || need+=(googletest)
command -v cmake >/dev/null || need+=(cmake)
source scripts/install-missing.sh

build=${BUILD_DIR:-build}
winBuild=${WIN_BUILD_DIR:-build-win}
native="$(cd "$build" && pwd)/bin/gifplug"
if [ ! -x "$native" ]; then
  echo "no native gifplug at $native: run scripts/run-tests.sh first" >&2
  exit 1
fi

# The native suite checks the cross-built DLL's tables only where MinGW-w64 was there when it was
# configured; on a fresh machine it came just now.
cmake "$build" >/dev/null
ctest --test-dir "$build" -R '^windows_dll_interface$' --no-tests=error --output-on-failure

cmake -S . -B "$winBuild" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DGIFPLUG_WERROR=ON -DGIFPLUG_NATIVE_GIFPLUG="$native" ${WIN_CMAKE_ARGS:-}
cmake --build "$winBuild" -j"$(nproc)"
ctest --test-dir "$winBuild" --output-on-failure -j"$(nproc)"
echo "Windows build and tests under Wine: ${SECONDS} s"
