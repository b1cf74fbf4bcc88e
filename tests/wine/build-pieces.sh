#!/usr/bin/env bash
# Cross-builds the Wine tests' pieces: <out>/i686 (host_traced.exe, host_standalone.exe,
# versioninfo.exe, the WOW64 launch benchmark's drivers), <out>/x86_64 (the stand-in PALDRO.exe)
# and <out>/vc (the Visual C++-ABI hosts vchost_traced.exe and vchost_standalone.exe). The
# scripted vssapi.dll is the SDK's (its test kit).
set -euo pipefail
src=${1:?usage: build-pieces.sh <quorel source dir> <out dir>}
out=${2:?usage: build-pieces.sh <quorel source dir> <out dir>}
pieces=$src/tests/wine/pieces
cmake -S "$pieces" -B "$out/i686" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$src/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake -S "$pieces" -B "$out/x86_64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$src/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$out/i686" -j2
cmake --build "$out/x86_64" -j2
"$src/tests/wine/vchost/build.sh" "$src" "$out/vc"
