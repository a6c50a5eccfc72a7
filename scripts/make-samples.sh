#!/usr/bin/env bash
# Rebuilds samples/ with the project's own tools: rings.gif, a four-frame looping animation that
# gifplug builds one appended frame at a time, and rings-still.bmp, its first frame as a BMP.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${GIFPLUG:-build/bin/gifplug}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -f samples/rings.gif
for frame in 0 1 2 3; do
  python3 scripts/make_sample_bmp.py "$frame" "$work/frame$frame.bmp"
  comment=()
  [ "$frame" = 3 ] && comment=(--comment "rings: four frames made by gifplug")
  "$tool" save --quiet --append --delay 15 "${comment[@]}" "$work/frame$frame.bmp" samples/rings.gif
done
cp "$work/frame0.bmp" samples/rings-still.bmp
