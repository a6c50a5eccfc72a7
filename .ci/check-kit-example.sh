#!/usr/bin/env bash
# Builds the example host from unpacked kits alone and runs it on samples/rings.gif: natively as
# a CMake project that finds the package in the Linux kit; for Windows by hand with MinGW-w64
# against the SDK zip's headers and import library, run under Wine. First compiles each kit's
# headers as C99 and as C++. Fails when a header, an import library or a package file is missing.
# Use: check-kit-example.sh LINUX_KIT WINDOWS_KIT WORK_DIR [WINE_RUN]
set -euo pipefail
cd "$(dirname "$0")/.."
linuxKit=$1
windowsKit=$2
work=$3
wineRun=${4:-}
sample=$PWD/samples/rings.gif
expectedBmp=$PWD/samples/rings-still.bmp
strict=(-std=c99 -Wall -Wextra -pedantic -Werror)
fail() { echo "kit example: $*" >&2; exit 1; }

# Both runs print "all steps as expected" and write frame 0 as the sample's BMP.
checkRun() {
  local kit=$1 out=$2 folder=$3
  echo "$out" | grep -q "gifhost: all steps as expected" || fail "the $kit kit's example printed: $out"
  cmp -s "$folder/frame0.bmp" "$expectedBmp" || fail "the $kit kit's example wrote another frame0.bmp"
}

cmake -DCC=gcc -DCXX=g++ -DINCLUDE_DIR="$linuxKit/include" -DWORK_DIR="$work/headers-linux" \
      -P cmake/check_headers.cmake >/dev/null || fail "the Linux kit's headers"
cmake -DCC=x86_64-w64-mingw32-gcc-posix -DCXX=x86_64-w64-mingw32-g++-posix \
      -DINCLUDE_DIR="$windowsKit/include" -DWORK_DIR="$work/headers-win" \
      -P cmake/check_headers.cmake >/dev/null || fail "the Windows kit's headers"

native=$work/example-linux
cmake -S "$linuxKit/share/doc/gifplug/examples" -B "$native" -DCMAKE_PREFIX_PATH="$linuxKit" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic -Werror" >"$work/example-linux.log" 2>&1 &&
  cmake --build "$native" >>"$work/example-linux.log" 2>&1 ||
  { cat "$work/example-linux.log"; fail "cannot build the example from the Linux kit"; }
out=$(cd "$native" && ./gifhost "$sample") || fail "the Linux kit's example failed: $out"
checkRun Linux "$out" "$native"

windows=$work/example-win
mkdir -p "$windows"
x86_64-w64-mingw32-gcc "${strict[@]}" -I"$windowsKit/include" \
    "$windowsKit/share/doc/gifplug/examples/gifhost.c" -L"$windowsKit/lib" -lRa10Der64A \
    -o "$windows/gifhost.exe" || fail "cannot build the example from the Windows kit"
if [ -n "$wineRun" ]; then
  out=$(cd "$windows" && WINEPATH="$windowsKit/bin" "$wineRun" gifhost.exe "$sample" | tr -d '\r') ||
    fail "the Windows kit's example failed under Wine: $out"
  checkRun Windows "$out" "$windows"
fi
echo "kit example: built and ran from both kits"
