#!/usr/bin/env bash
# Builds Quorel on the simulated platform and runs every test: once plainly (with the Windows
# cross-build, its checks and the Wine tests), once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --wine

cmake --preset linux-sanitize >/dev/null
cmake --build --preset linux-sanitize -j2
ctest --preset linux-sanitize -j2

cmake --preset linux >/dev/null
cmake --build --preset linux -j2
ctest --preset linux -j2
