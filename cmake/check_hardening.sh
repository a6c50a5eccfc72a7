#!/bin/sh
# Fails unless every ELF binary named was built hardened: relocations read-only after loading
# (a GNU_RELRO segment) and all of them made at loading (BIND_NOW), and the stack protector's
# failure called. With --fortified first, the binaries together must also call a checked
# string or memory function (__memcpy_chk and the like): a binary whose every buffer has a size
# the optimiser cannot see calls none, so one binary alone shows nothing either way.
# Usage: check_hardening.sh [--fortified] FILE...
set -eu
fortified=0
if [ "${1:-}" = "--fortified" ]; then
  fortified=1
  shift
fi
checked=0
failed=0
for file in "$@"; do
  if ! readelf -lW "$file" | grep -q 'GNU_RELRO'; then
    echo "$file: no GNU_RELRO segment (linked without -z relro)" >&2
    failed=1
  fi
  if ! readelf -dW "$file" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW|\(BIND_NOW\)'; then
    echo "$file: not BIND_NOW (linked without -z now)" >&2
    failed=1
  fi
  if ! readelf -sW --dyn-syms "$file" | grep -q ' __stack_chk_fail'; then
    echo "$file: calls no __stack_chk_fail (built without -fstack-protector-strong)" >&2
    failed=1
  fi
  if readelf -sW --dyn-syms "$file" | grep -Eq ' __[a-z0-9_]+_chk(@|$)'; then
    checked=$((checked + 1))
  fi
done
if [ "$fortified" = 1 ] && [ "$checked" = 0 ]; then
  echo "none of $* calls a checked function (built without -D_FORTIFY_SOURCE=2)" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "hardened: $*"
exit "$failed"
