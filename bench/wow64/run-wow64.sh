#!/usr/bin/env bash
# Runs the WOW64 launch benchmark's driver under Wine, once per build: Start and Stop of the
# cross-built Quorel.dll under WOW64 (a win64 prefix) with our 64-bit PALDRO.exe and a 64-bit
# scripted vssapi.dll (no writers: it answers at once) in the prefix's system32, against a bare
# launch of the same agent (bench/wow64/Wow64Launch.cpp). Prints, per build, the driver's lines
# prefixed with the build's name ("traced ratio 1.0123").
#
# usage: run-wow64.sh <mingw build dir> <pieces dir> <work dir> <turns> [build...]
#   <pieces dir> holds i686/wow64launch_<build>.exe, i686/vssapi.dll and x86_64/vssapi.dll
#   (build-pieces.sh);
#   <work dir>/prefix64 is used as it is, or made when it is missing.
set -euo pipefail
mingw=${1:?mingw build dir} pieces=${2:?pieces dir} work=${3:?work dir} turns=${4:?turns}
shift 4
builds=("$@")
((${#builds[@]})) || builds=(traced standalone)

export WINEDEBUG=-all
# No Mono or Gecko, and our vssapi.dll before Wine's own.
export WINEDLLOVERRIDES="vssapi=n;mscoree,mshtml="
export WINEPREFIX=$work/prefix64
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$work"
    WINEARCH=win64 wineboot -i >/dev/null 2>&1
    wineserver -w
fi
system32=$WINEPREFIX/drive_c/windows/system32
[[ -d $system32 && -d $WINEPREFIX/drive_c/windows/syswow64 ]] || { echo "no win64 prefix"; exit 1; }
cp "$mingw/agent/PALDRO.exe" "$pieces/x86_64/vssapi.dll" "$system32/"

status=0
for build in "${builds[@]}"; do
    dir=$work/wow64.$build
    rm -rf "$dir"
    mkdir -p "$dir"
    # Quorel.dll imports vssapi.dll (its native path's): the 32-bit scripted one stands beside it.
    cp "$pieces/i686/wow64launch_$build.exe" "$pieces/i686/vssapi.dll" "$mingw/$build"/*.dll \
        "$dir/"
    # No QX_LOG.INI here: the traced build's log is off, as a host's usually is.
    library=$(echo "Z:$dir/Quorel.dll" | tr / '\\')
    if ! (cd "$dir" && timeout 600 wine ./"wow64launch_$build.exe" "$library" "$turns") \
        >"$dir/out.txt" 2>"$dir/err.txt"; then
        status=1
    fi
    timeout 60 wineserver -w || { wineserver -k; status=1; }
    sed "s/^/$build /" "$dir/out.txt"
done
exit $status
