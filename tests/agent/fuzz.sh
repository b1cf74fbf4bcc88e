#!/usr/bin/env bash
# Builds the fuzz target on the agent's reading of the shared block with clang's libFuzzer and
# AddressSanitizer, and runs it for a bounded number of inputs.
# usage: fuzz.sh <quorel source dir> <out dir> <runs>
set -euo pipefail
src=${1:?usage: fuzz.sh <source dir> <out dir> <runs>}
out=${2:?out dir}
runs=${3:?runs}
# Without clang's fuzzing run-time (tools/install-deps.sh --wine installs it) the run is skipped.
runtime=$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-$(uname -m).a
[[ -f $runtime ]] || { echo "skipped: no $runtime"; exit 77; }
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$src/include" -I"$src/src/support" -I"$src/src" \
    -I"$src/winsim/include" "$src/tests/agent/BlockReaderFuzz.cpp" -o "$out/block-reader-fuzz"
# The corpus is kept between runs in the build folder; -seed makes a run repeatable.
"$out/block-reader-fuzz" -runs="$runs" -max_len=16380 -seed=1 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus"
