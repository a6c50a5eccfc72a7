#!/usr/bin/env bash
# Builds the benchmark (Release, build-bench/), makes its input images once into
# build-bench/bench-images/, and runs it pinned to one core. Installs what a fresh Debian machine
# lacks when run as root. Arguments go to the benchmark program (gifbench --help lists them).
# With --windows first, cross-builds it with MinGW-w64 instead (build-bench-win/: the plug-in's
# DLL and Wuffs, the peers that have a MinGW build) and runs it under Wine, on the same inputs.
# BENCH_CPU picks the core (default: the last one), BUILD_DIR the build folder (WIN_BUILD_DIR the
# Windows one), JOBS the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
[ -x /usr/bin/convert ] || need+=(imagemagick)
source scripts/bench-setup.sh

build=${BUILD_DIR:-build-bench}
run=()
if [ $windows = 1 ]; then
  program=${WIN_BUILD_DIR:-build-bench-win}
  cmake -S . -B "$program" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DGIFPLUG_BENCH=ON -DGIFPLUG_TESTS=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$program" -j"${JOBS:-$(nproc)}" --target gifbench >/dev/null
  run=("$program/wine-run")
  program=$program/bin/gifbench.exe
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DGIFPLUG_BENCH=ON -DGIFPLUG_TESTS=OFF \
    ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target gifbench >/dev/null
  program=$build/bin/gifbench
fi

images=$build/bench-images
mkdir -p "$images"
convert=/usr/bin/convert
plasma=(-seed 7 -size 4000x3000 plasma:fractal)

# Sets the screen descriptor's colour resolution (bits 4-6 of byte 10) to the global table's size
# field (bits 0-2), as giflib writes it, so that the file loads at the depth of its table.
match_colour_resolution() {
  local flags
  flags=$(od -An -tu1 -j10 -N1 "$1")
  flags=$(( (flags & 0x8F) | ((flags & 7) << 4) ))
  printf "\\$(printf %03o "$flags")" | dd of="$1" bs=1 seek=10 conv=notrunc status=none
}

# Makes $images/NAME.gif with the convert arguments that follow, unless it is there already;
# with --match-colour-resolution first, then sets its colour resolution as above.
make_image() {
  local match=0
  if [ "$1" = --match-colour-resolution ]; then
    match=1
    shift
  fi
  local name=$1
  shift
  [ -s "$images/$name.gif" ] && return 0
  echo "making $name.gif" >&2
  "$convert" "$@" "$images/$name.tmp.gif"
  [ $match = 0 ] || match_colour_resolution "$images/$name.tmp.gif"
  mv "$images/$name.tmp.gif" "$images/$name.gif"
}

make_image photo256 "${plasma[@]}" +dither -colors 256
make_image dither256 "${plasma[@]}" -colors 256
make_image --match-colour-resolution c16 "${plasma[@]}" +dither -colors 16
make_image --match-colour-resolution c2 "${plasma[@]}" +dither -colors 2
make_image interlaced256 "${plasma[@]}" +dither -colors 256 -interlace GIF
# 100 full 500 x 500 frames, each with its own palette and disposed to the background, so that
# every frame stands alone and none is composed onto the ones before it.
make_image anim100 -seed 7 -size 5000x5000 plasma:fractal -crop 500x500 +repage \
  +dither -colors 256 -set dispose Background -set delay 4 -loop 0
# The same picture at fewer pixels, for the time-per-pixel line (4000 x 3000 is photo256).
make_image photo256-1mp -seed 7 -size 1000x1000 plasma:fractal +dither -colors 256
make_image photo256-4mp -seed 7 -size 2000x2000 plasma:fractal +dither -colors 256
# Graphics: a smooth picture in 48 flat colours, and 64-colour blocks of 10 x 10 pixels.
make_image flat48 -seed 7 -size 1000x750 plasma:fractal -blur 0x6 +dither -colors 48 -scale 400%
make_image blocks64 -seed 7 -size 400x300 plasma:fractal +dither -colors 64 -scale 1000%
for corpusFile in wuffs-harvesters pillow-test-colors imagegif-interlaced mdx-issue201-xmp-comment \
                  imagegif-bench-test; do
  cp -f "tests/corpus/$corpusFile.gif" "$images/$corpusFile.gif"
done

cpu=${BENCH_CPU:-$(( $(nproc) - 1 ))}
if [ $windows = 0 ]; then
  exec taskset -c "$cpu" "$program" --images "$images" "$@"
fi
# Wine's server runs beside the pinned program, started first so that its start is not timed;
# the program's lines end with CR LF there.
"${run[0]}" --start
trap '"${run[0]}" --stop' EXIT
taskset -c "$cpu" "${run[0]}" "$program" --images "$images" "$@" | tr -d '\r'
