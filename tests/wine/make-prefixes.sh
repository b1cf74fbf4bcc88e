#!/usr/bin/env bash
# Makes the Wine prefixes of the Wine tests, afresh: <dir>/prefix32 (WINEARCH=win32, where a
# 32-bit process is not under WOW64) and <dir>/prefix64 (WINEARCH=win64, where it is), and
# <dir>/prefix64squat, a copy of prefix64 for the case that waits a minute on its own.
set -euo pipefail
dir=${1:?usage: make-prefixes.sh <dir>}
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and asking for them would wait on a dialog.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$dir"
for arch in 32 64; do
    prefix=$dir/prefix$arch
    if [[ -d $prefix ]]; then
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
        rm -rf "$prefix"
    fi
    WINEARCH=win$arch WINEPREFIX=$prefix wineboot -i
    WINEPREFIX=$prefix wineserver -w
    [[ -f $prefix/system.reg ]] || { echo "prefix$arch was not made"; exit 1; }
done
[[ -d $dir/prefix64/drive_c/windows/syswow64 ]] || { echo "prefix64 has no WOW64 side"; exit 1; }
WINEPREFIX=$dir/prefix64squat wineserver -k 2>/dev/null || true
rm -rf "$dir/prefix64squat"
cp -a "$dir/prefix64" "$dir/prefix64squat"
echo "prefixes ready"
