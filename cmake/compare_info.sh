#!/bin/sh
# Fails unless the Windows gifplug, run under Wine, prints for `info FILE` the same output and
# exits with the same code as the native gifplug, for every GIF of a folder. Windows ends its
# lines with CR LF; the CR before each line end is dropped before comparing.
# Use: compare_info.sh NATIVE_GIFPLUG FOLDER RUNNER... GIFPLUG_EXE
native=$1
folder=$2
shift 2
failures=0
files=0
for file in "$folder"/*.gif; do
    [ -f "$file" ] || continue
    files=$((files + 1))
    expected=$("$native" info "$file" 2>/dev/null)
    expectedCode=$?
    actual=$("$@" info "$file" 2>/dev/null </dev/null)
    actualCode=$?
    actual=$(printf '%s\n' "$actual" | sed 's/\r$//')
    if [ "$actual" != "$expected" ] || [ "$actualCode" != "$expectedCode" ]; then
        failures=$((failures + 1))
        printf '%s:\n  native  (exit %s): %s\n  Windows (exit %s): %s\n' \
            "$file" "$expectedCode" "$expected" "$actualCode" "$actual"
    fi
done
if [ "$files" = 0 ]; then
    echo "no .gif files in $folder"
    exit 1
fi
echo "$files files, $failures differ"
[ "$failures" = 0 ]
