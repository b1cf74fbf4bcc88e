#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Quorel (run as root).
#   install-deps.sh          the build: cmake, g++, GoogleTest, Google Benchmark, the mingw-w64
#                            i686 cross-compiler
#   install-deps.sh --wine   also what the Windows build and the SDK need besides (the x86_64
#                            cross-compiler for the 64-bit agent PALDRO.exe and the test kit's
#                            64-bit vssapi.dll, llvm's llvm-dlltool for the Visual C++ import
#                            libraries), Wine (32- and 64-bit) for the Wine tests and the test
#                            kit, clang with lld for their Visual C++-ABI test host, and clang's
#                            run-time libraries for the fuzzing run on the agent's reading of
#                            the block
#   install-deps.sh --bench  also what tools/bench.sh uses besides: jq to read the benchmarks'
#                            results, valgrind to count instructions
# The options may be combined.
set -euo pipefail

updated=0
install_missing() {  # [--no-recommends] package...
    local options=()
    if [[ $1 == --no-recommends ]]; then
        options+=(--no-install-recommends)
        shift
    fi
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ((!updated)); then
        apt-get update -qq
        updated=1
    fi
    apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
}

install_missing --no-recommends cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev \
    g++-mingw-w64-i686 binutils-mingw-w64-i686

wine=0
for option in "$@"; do
    case $option in
        --wine) wine=1 ;;
        --bench) install_missing --no-recommends jq valgrind ;;
        *) echo "unknown option $option" >&2; exit 2 ;;
    esac
done

if ((wine)); then
    # wine32 needs the i386 architecture; Wine is installed with its recommended libraries.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
        updated=0
    fi
    install_missing wine wine32:i386 wine64 g++-mingw-w64-x86-64
    install_missing --no-recommends clang lld llvm libclang-rt-dev
fi
