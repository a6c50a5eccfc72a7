#!/usr/bin/env bash
# CI, release part: makes the release twice, each from a clean clone of the commit in a folder of
# its own, and checks what a host developer takes from it: the same bytes both times; the plug-in
# zip holds the DLL, LICENSE and README.txt and nothing else; the DLL exports its three names,
# imports from KERNEL32.dll, msvcrt.dll and Ra10Der64A.dll only, carries the project's version as
# its FileVersion and no debug sections; every host-library function it imports is named in the
# host guide; the programs of both kits run from where their archive was unpacked; and the
# example host builds from each unpacked kit alone and runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
commit=$(git rev-parse HEAD)
version=$(sed -n 's/^project(gifplug VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
fail() { echo "release check: $* (the clones are kept in $work)" >&2; exit 1; }

for run in 1 2; do
  git clone -q --no-checkout "$source" "$work/clone$run"
  git -C "$work/clone$run" checkout -q "$commit"
  JOBS=${JOBS:-$(nproc)} bash "$work/clone$run/scripts/release.sh" >"$work/release$run.log" 2>&1 ||
    { tail -40 "$work/release$run.log"; fail "scripts/release.sh failed (run $run)"; }
done
dist=$work/clone1/dist
cmp "$dist/SHA256SUMS" "$work/clone2/dist/SHA256SUMS" ||
  fail "two builds of $commit differ: $(diff "$dist/SHA256SUMS" "$work/clone2/dist/SHA256SUMS")"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the archives"
for archive in "gifplugin-$version-win64.zip" "gifplugin-$version-win64-sdk.zip" \
               "gifplugin-$version-linux-x86_64.tar.gz"; do
  grep -q "  $archive\$" "$dist/SHA256SUMS" || fail "no SHA256SUMS line for $archive"
done

plugin=$dist/gifplugin-$version-win64.zip
members=$(unzip -Z1 "$plugin" | sort | tr '\n' ' ')
[ "$members" = "LICENSE README.txt gifplugin.dll " ] || fail "the plug-in zip holds: $members"
mkdir "$work/plugin" "$work/sdk-win" "$work/sdk-linux"
unzip -q "$plugin" -d "$work/plugin"
unzip -q "$dist/gifplugin-$version-win64-sdk.zip" -d "$work/sdk-win"
tar -xzf "$dist/gifplugin-$version-linux-x86_64.tar.gz" -C "$work/sdk-linux"
dll=$work/plugin/gifplugin.dll
cmp "$dll" "$work/sdk-win/bin/gifplugin.dll" || fail "the kit's gifplugin.dll is not the plug-in zip's"

cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DDLL="$dll" -P cmake/check_dll_interface.cmake
fileVersion=$(x86_64-w64-mingw32-windres -i "$dll" -O rc | sed -n 's/.*VALUE "FileVersion", "\(.*\)"/\1/p')
[ "$fileVersion" = "$version" ] || fail "FileVersion is '$fileVersion', the project's version is $version"
debugSections=$(x86_64-w64-mingw32-objdump -h "$dll" | awk '$2 ~ /^\.(z?debug|stab)/ {print $2}')
[ -z "$debugSections" ] || fail "gifplugin.dll has debug sections: $debugSections"
# The names under "DLL Name: Ra10Der64A.dll" in the import table, up to the next module.
hostImports=$(x86_64-w64-mingw32-objdump -p "$dll" |
  awk '/DLL Name:/ {inHost = ($3 == "Ra10Der64A.dll"); next}
       inHost && NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}
       inHost && NF == 0 {inHost = 0}')
[ -n "$hostImports" ] || fail "found no imports from Ra10Der64A.dll"
for name in $hostImports; do
  grep -q "\`$name[(\`]" docs/host-guide.md || fail "docs/host-guide.md does not name $name"
done

# The kits' programs load the stripped libraries beside them.
"$work/sdk-linux/bin/gifplug" --version | grep -qx "gifplug $version" || fail "the native kit's gifplug"
"$work/sdk-linux/bin/gifplug" info samples/rings.gif | grep -q '"imageCount":4' ||
  fail "the native kit's gifplug cannot read samples/rings.gif"
wineRun=$work/clone1/build-release-win/wine-run
if [ -x "$wineRun" ]; then
  "$wineRun" --start
  out=$("$wineRun" "$work/sdk-win/bin/gifplug.exe" info samples/rings.gif | tr -d '\r') || true
  "$wineRun" --stop
  echo "$out" | grep -q '"imageCount":4' || fail "the Windows kit's gifplug.exe printed: $out"
fi
# --- The example host, from the unpacked kits alone (.ci/check-kit-example.sh), and the SDK's
# module-definition files ---
exampleRun=()
if [ -x "$wineRun" ]; then
  "$wineRun" --start
  exampleRun=("$wineRun")
fi
kitCheck=0
bash .ci/check-kit-example.sh "$work/sdk-linux" "$work/sdk-win" "$work/kit-example" \
  "${exampleRun[@]}" || kitCheck=$?
if [ -x "$wineRun" ]; then "$wineRun" --stop; fi
[ "$kitCheck" = 0 ] || fail "the example host does not build or run from the kits"
# Each module-definition file of the SDK, from which an MSVC host makes an import library, names
# exactly the exports of its DLL.
for module in gifplugin Ra10Der64A; do
  exported=$(x86_64-w64-mingw32-objdump -p "$work/sdk-win/bin/$module.dll" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ {inTable = 1; next}
         inTable && NF == 0 {inTable = 0}
         inTable {print $NF}' | sort)
  listed=$(awk 'inExports && NF {print $1} /^EXPORTS/ {inExports = 1}' \
    "$work/sdk-win/lib/$module.def" | sort)
  [ -n "$exported" ] && [ "$exported" = "$listed" ] ||
    fail "lib/$module.def does not list the exports of $module.dll"
done
# --- end of the example host ---

# ---- Hardening, the plug-in DLL's own runtime, no time in the PE files ----------------------
# The native kit's libraries and program are hardened (relro, bind-now, stack protector, checked
# calls); the DLL's stack protector is its own, with no libssp: the guard and the failure defined
# in it (its debug file has the symbols) and its code calling the failure.
nativeBinaries=$(find "$work/sdk-linux" -type f \( -name '*.so' -o -path '*/bin/gifplug' \) | sort)
[ "$(echo "$nativeBinaries" | wc -l)" -ge 4 ] || fail "the native kit holds only: $nativeBinaries"
# shellcheck disable=SC2086
sh cmake/check_hardening.sh --fortified $nativeBinaries || fail "the native kit is not hardened"
cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DDLL="$dll" -DSYMBOLS="$work/sdk-win/bin/gifplugin.dll.debug" \
      -P cmake/check_dll_interface.cmake || fail "gifplugin.dll's imports or stack protector"
# No time in the PE files, as the README says: the COFF header's TimeDateStamp (4 bytes after
# the "PE\0\0" signature's, whose offset is at 0x3C) is 0.
for binary in "$dll" "$work/sdk-win/bin/Ra10Der64A.dll" "$work/sdk-win/bin/gifplug.exe"; do
  peOffset=$(od -An -tu4 -j60 -N4 "$binary" | tr -d ' ')
  stamp=$(od -An -tu4 -j$((peOffset + 8)) -N4 "$binary" | tr -d ' ')
  [ "$stamp" = 0 ] || fail "$(basename "$binary") carries the time $(date -u -d "@$stamp")"
done
# The Windows kit's programs take a path beyond ASCII from their wide command line.
if [ -x "$wineRun" ]; then
  name=$(printf '\303\274-\346\227\245\346\234\254-\360\237\216\236')  # ü-日本-🎞
  mkdir "$work/$name"
  cp samples/rings.gif "$work/$name/$name.gif"
  "$wineRun" --start
  out=$("$wineRun" "$work/sdk-win/bin/gifplug.exe" info "$work/$name/$name.gif" | tr -d '\r') ||
    true
  "$wineRun" --stop
  echo "$out" | grep -q '"imageCount":4' || fail "gifplug.exe on a path beyond ASCII printed: $out"
fi
# ---- end of hardening, the DLL's runtime and the PE time stamps ------------------------------

sums=$(cat "$dist/SHA256SUMS")
rm -rf "$work"
echo "release check: passed in ${SECONDS} s; the same bytes twice:"
echo "$sums"
