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
