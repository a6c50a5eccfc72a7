#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for FUZZ_SECONDS (default 60) from its seed corpus and what earlier runs of this build
# found; fails when any of them finds a crash, a leak or a sanitizer report. Installs clang and its
# runtimes when run as root on a fresh Debian machine.
#   FUZZ_BUILD_DIR   build folder (default build-fuzz)
#   FUZZ_SECONDS     seconds per target
#   FUZZ_TARGETS     which targets (default: info load save append fault diff)
#   FUZZ_JOBS        parallel fuzzing processes per target (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-dev)
[ -f /usr/include/gif_lib.h ] || need+=(libgif-dev)
[ -d /usr/src/googletest ] || need+=(googletest libgtest-dev)
command -v cmake >/dev/null || need+=(cmake)
source scripts/install-missing.sh

build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-info load save append fault diff}
jobs=${FUZZ_JOBS:-1}

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DGIFPLUG_FUZZ=ON -DGIFPLUG_WERROR=ON >/dev/null
programs=()
for target in $targets; do programs+=("fuzz_$target"); done
cmake --build "$build" -j"$(nproc)" --target "${programs[@]}" fuzz_seeds

# The targets' own folders (and libFuzzer's, with -fork) live in the system's temporary folder;
# one of the build's, emptied first, keeps what a crashed or killed process leaves there.
export TMPDIR="$PWD/$build/fuzz-tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

failed=()
for target in $targets; do
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts"
  log="$build/fuzz-logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=2048
           -print_final_stats=1 -artifact_prefix="$artifacts/$target-")
  case "$target" in
    info|load|append|diff) options+=(-dict=fuzz/gif.dict) ;;
  esac
  if [ "$jobs" -gt 1 ]; then
    options+=(-fork="$jobs" -ignore_crashes=0)
  fi
  status=0
  "$build/bin/fuzz_$target" "${options[@]}" "$corpus" "$build/fuzz-seeds/$target" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # -fork prints no final statistics: its last progress line counts the executions.
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  echo "fuzz_$target: ${runs:-?} executions, ${coverage:-no coverage line}, corpus $(ls "$corpus" | wc -l) inputs, exit $status"
  if [ "$status" != 0 ]; then
    failed+=("$target")
    grep -E 'ERROR|SUMMARY|check failed|left behind|left allocated|Test unit written' "$log" | head -20 >&2 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (logs in $build/fuzz-logs, inputs in $build/fuzz-artifacts)" >&2
  exit 1
fi
