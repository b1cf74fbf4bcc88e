#!/usr/bin/env bash
# Builds Quorel on the simulated platform and runs every test: once plainly (with the Windows
# cross-build, its checks and the Wine tests), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests with several threads under ThreadSanitizer; then
# builds the benchmarks and runs each once, briefly (tools/bench.sh measures).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --wine

cmake --preset linux-sanitize >/dev/null
cmake --build --preset linux-sanitize -j2
ctest --preset linux-sanitize -j2

# The tests with several threads once more under ThreadSanitizer: a race is a failure.
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j2
for exe in vss_threads_traced vss_threads_standalone platform_winsim; do
    TSAN_OPTIONS=halt_on_error=1 "build/linux-tsan/tests/$exe" --gtest_filter='*Thread*'
done

cmake --preset linux >/dev/null
cmake --build --preset linux -j2
ctest --preset linux -j2

# The benchmarks in their Release preset: each binary runs once and must find what it measures.
cmake --preset bench >/dev/null
cmake --build --preset bench -j2
ctest --preset bench
