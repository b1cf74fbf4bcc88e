#!/usr/bin/env bash
# Cross-builds the Windows DLLs (warnings as errors) into the given folder.
set -euo pipefail
src=${1:?usage: cross-build.sh <source dir> <build dir>}
build=${2:?usage: cross-build.sh <source dir> <build dir>}
cmake -S "$src" -B "$build" -G Ninja \
    --toolchain "$src/cmake/toolchain-mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2
