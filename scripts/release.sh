#!/usr/bin/env bash
# Makes the release archives of the committed tree into dist/: the plug-in zip and the developer's
# kit of the Windows build, the kit of the native build, and SHA256SUMS. Both builds are Release
# builds made by CPack from a tree with no uncommitted change; run from a clean clone, two runs of
# one commit give the same bytes. Installs what a fresh Debian machine lacks when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v objcopy >/dev/null || need+=(binutils)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-windres >/dev/null || need+=(binutils-mingw-w64-x86-64)
command -v git >/dev/null || need+=(git)
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
command -v gzip >/dev/null || need+=(gzip)
source scripts/install-missing.sh

if [ -n "$(git status --porcelain)" ]; then
  echo "release: the tree has uncommitted changes; a release is made from a commit" >&2
  exit 1
fi
# Every time stamp the archives carry is the commit's.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
jobs=${JOBS:-4}

rm -rf dist build-release build-release-win
mkdir dist
# One build: configure in Release without the tests, build, and let CPack write its archives.
package() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DGIFPLUG_TESTS=OFF -DGIFPLUG_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && cpack -B "$PWD/cpack")
}
package build-release
package build-release-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

# CPack takes members in the order the folder lists them and owners from whoever builds: each
# archive is written again with its members in name order, owned by 0 and dated by the commit.
repack() {
  local archive=$1 staged
  staged=$(mktemp -d)
  case "$archive" in
    *.zip) unzip -q "$archive" -d "$staged" ;;
    *.tar.gz) tar -xzf "$archive" -C "$staged" ;;
  esac
  find "$staged" -mindepth 1 -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  local out="$PWD/dist/$(basename "$archive")"
  case "$archive" in
    *.zip) (cd "$staged" && find . -mindepth 1 | sed 's|^\./||' | sort | zip -q -X -9 "$out" -@) ;;
    *.tar.gz)
      (cd "$staged" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort |
         tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
             --format=gnu -cf - -T - | gzip -9 -n >"$out") ;;
  esac
  rm -rf "$staged"
}
for archive in build-release/cpack/*.tar.gz build-release-win/cpack/*.zip; do
  repack "$archive"
done
(cd dist && sha256sum -- *.zip *.tar.gz >SHA256SUMS)
echo "release: dist/ holds"
(cd dist && ls -l -- *.zip *.tar.gz && cat SHA256SUMS)
