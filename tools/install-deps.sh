#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Quorel (run as root).
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev g++-mingw-w64-i686
          binutils-mingw-w64-i686)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Wine and the x86_64 cross-compiler for the Wine tests (tests/wine): the 32-bit Wine runs the
# DLLs, the 64-bit one the test agent. wine32 needs the i386 architecture.
wine_packages=(wine wine32:i386 wine64 g++-mingw-w64-x86-64)
wine_missing=()
for p in "${wine_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || wine_missing+=("$p")
done
if ((${#wine_missing[@]})); then
    echo "Installing: ${wine_missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq
    # With recommends, as the tests were proved: Wine's recommended libraries are its usual set.
    apt-get install -y -qq "${wine_missing[@]}" >/dev/null
fi
