#!/usr/bin/env bash
# The WOW64 launch benchmark's driver run once, as a test, with the SDK's scripted vssapi.dll:
# lays the pieces out as bench/wow64/run-wow64.sh takes them (its drivers from the Wine tests'
# pieces, the vssapi.dll of each processor from the SDK's test kit) and runs one turn.
# usage: run-bench.sh <source dir> <mingw build dir> <SDK dir> <pieces dir> <work dir>
set -euo pipefail
src=${1:?source dir} mingw=${2:?mingw dir} sdk=${3:?SDK dir} pieces=${4:?pieces dir} work=${5:?work dir}
laid=$work/bench-pieces
rm -rf "$laid"
mkdir -p "$laid/i686" "$laid/x86_64"
cp "$pieces"/i686/wow64launch_*.exe "$sdk/testkit/x86/vssapi.dll" "$laid/i686/"
cp "$sdk/testkit/x64/vssapi.dll" "$laid/x86_64/"
exec "$src/bench/wow64/run-wow64.sh" "$mingw" "$laid" "$work" 1
