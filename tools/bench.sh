#!/usr/bin/env bash
# Measures what Quorel adds to a shadow copy, each figure a ratio measured side by side in one run
# (absolute times on a shared machine are noise), and prints one line per figure: the figure,
# its value, its target and whether it is met. Keeps the benchmarks' JSON in
# build/bench/results.json. What each figure measures, and why: bench/README.md.
#   1  one trace record against a bare lock + append write + unlock of the same bytes <= 1.2x
#   2  Start + Stop at 1,000 against 100 components, and at 10,000 against 1,000       <= 10.5x
#   3  the heap at its peak during Start (10,000 components) against its texts' bytes  <= 1.5x
#   4  Start + Stop under WOW64 (Wine) against a bare launch of the same agent          <= 1.1x
#   5  Start + Stop against a bare requester making the same VSS calls, at 100, 1,000
#      and 10,000 components (the traced build with its log off)                        <= 1.2x
# Installs what it needs (as root), builds the bench preset (Release, on winsim) and, for figure
# 4, the Windows cross-build and the Wine pieces it uses.
#   tools/bench.sh            every figure
#   tools/bench.sh --no-wine  every figure but 4
set -euo pipefail
cd "$(dirname "$0")/.."
wine=1
[[ ${1:-} == --no-wine ]] && wine=0

if ((wine)); then tools/install-deps.sh --wine --bench; else tools/install-deps.sh --bench; fi

out=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j2
mkdir -p "$out/json"

# Repetitions' medians; each benchmark interleaves its own sides (see bench/README.md).
run() {  # <binary> <json name> <arguments...>
    local exe=$1 name=$2
    shift 2
    echo "== $exe"
    "$out/bench/$exe" --benchmark_out="$PWD/$out/json/$name.json" --benchmark_out_format=json "$@"
}
run bench_trace trace --benchmark_repetitions=5 --benchmark_min_time=0.5
for build in traced standalone; do
    run "bench_cycle_$build" "cycle_$build" --benchmark_repetitions=3 --benchmark_min_time=2
done

wow64_note=""
if ((wine)); then
    echo "== Windows cross-build, Wine pieces, WOW64 launch under Wine"
    cmake --preset mingw >/dev/null
    cmake --build --preset mingw -j2
    pieces=$out/wine/pieces
    src=$PWD/tests/wine/pieces
    cmake -S "$src" -B "$pieces/i686" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        --toolchain "$PWD/cmake/toolchain-mingw-i686.cmake" >/dev/null
    cmake -S "$src" -B "$pieces/x86_64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        --toolchain "$PWD/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
    cmake --build "$pieces/i686" -j2 --target wow64launch_traced wow64launch_standalone vssapi
    cmake --build "$pieces/x86_64" -j2 --target vssapi
    bench/wow64/run-wow64.sh "$PWD/build/mingw" "$pieces" "$PWD/$out/wine" 21 | tee "$out/wow64.txt"
    # The driver's lines as JSON: {"traced": {"library_ms": ..., "bare_ms": ..., "ratio": ...}}
    jq -R -n '[inputs | split(" ") | select(length == 3)]
              | reduce .[] as $r ({}; .[$r[0]][$r[1]] = ($r[2] | tonumber? // $r[2]))' \
        <"$out/wow64.txt" >"$out/json/wow64.json"
else
    echo '{}' >"$out/json/wow64.json"
    wow64_note="(not run: --no-wine)"
fi

# Instructions of one Start + Stop at each size, counted by callgrind: free of caches and of the
# machine's load, they show whether the work itself grows linearly (figure 2's cause, not its
# measure).
echo "== instructions of one Start + Stop (callgrind)"
for build in traced standalone; do
    for n in 100 1000 10000; do
        valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*CountedCycle*' \
            "$out/bench/bench_cycle_$build" --count-cycle=$n 2>&1 |
            sed -n "s/^==[0-9]*== Collected : \([0-9]*\)$/{\"$build\": {\"$n\": \1}}/p"
    done
done | jq -s 'reduce .[] as $r ({}; . * $r)' >"$out/json/instructions.json"
# And of the library (the traced build with its log off) against the bare requester: how much of
# figure 5 is work, not caches (10,000 components are left out: they take a minute under
# callgrind and add nothing the smaller sizes do not show).
for build in traced standalone; do
    for n in 100 1000; do
        for side in "cycle=$n --log-off:library" "bare=$n:bare"; do
            valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*Counted*' \
                "$out/bench/bench_cycle_$build" --count-${side%%:*} 2>&1 |
                sed -n "s/^==[0-9]*== Collected : \([0-9]*\)$/{\"$build\": {\"$n\": {\"${side#*:}\": \1}}}/p"
        done
    done
done | jq -s 'reduce .[] as $r ({}; . * $r)' >"$out/json/instructions_bare.json"

jq -n --slurpfile trace "$out/json/trace.json" \
    --slurpfile traced "$out/json/cycle_traced.json" \
    --slurpfile standalone "$out/json/cycle_standalone.json" \
    --slurpfile wow64 "$out/json/wow64.json" \
    --slurpfile instructions "$out/json/instructions.json" \
    --slurpfile instructions_bare "$out/json/instructions_bare.json" \
    '{trace: $trace[0], cycle_traced: $traced[0], cycle_standalone: $standalone[0],
      wow64: $wow64[0], cycle_instructions: $instructions[0],
      cycle_instructions_bare: $instructions_bare[0]}' >"$out/results.json"

# ---- The figures ----------------------------------------------------------------------------
results=$out/results.json
# counter <section> <benchmark name> <counter>: the counter of that benchmark's median row.
counter() {
    jq -r --arg n "$2" --arg c "$3" \
        "[.$1.benchmarks[] | select(.name == \$n)][0][\$c] // empty" "$results"
}
# worst <section> <name prefix> <counter>: the largest value of that counter over the rows.
worst() {
    jq -r --arg p "$2" --arg c "$3" \
        "[.$1.benchmarks[] | select(.name | startswith(\$p)) | .[\$c]] | max // empty" "$results"
}
all_met=1
line() {  # <figure> <value> <target>
    local met=no
    if [[ -n $2 ]] && awk -v v="$2" -v t="$3" 'BEGIN { exit !(v <= t) }'; then
        met=yes
    else
        all_met=0
    fi
    printf '%-68s %8s  <= %-5s %s\n' "$1" "${2:+$(printf '%.2fx' "$2")}" "${3}x" "$met"
}

echo
printf '%-68s %8s  %-8s %s\n' "figure" "value" "target" "met"
line "1 trace record / bare lock + append (winsim, record of calls off)" \
    "$(counter trace 'RecordAgainstFloor/call_record:0_median' record_to_floor)" 1.2
for build in traced standalone; do
    label=$build
    [[ $build == traced ]] && label="traced, log on"
    line "2 Start+Stop, 1,000 / 100 components ($label)" \
        "$(counter "cycle_$build" StartStopScaling_median ratio_1000_to_100)" 10.5
    line "2 Start+Stop, 10,000 / 1,000 components ($label)" \
        "$(counter "cycle_$build" StartStopScaling_median ratio_10000_to_1000)" 10.5
done
for build in traced standalone; do
    line "3 peak heap in Start / its texts, 10,000 components ($build)" \
        "$(worst "cycle_$build" StartHeap/ peak_to_texts)" 1.5
done
for build in traced standalone; do
    line "4 WOW64 Start+Stop / bare agent launch, Wine ($build) $wow64_note" \
        "$(jq -r ".wow64.$build.ratio // empty" "$results")" 1.1
done
for build in traced standalone; do
    label=$build
    [[ $build == traced ]] && label="traced, log off"
    for size in 100:100 1000:1,000 10000:10,000; do
        line "5 Start+Stop / bare requester, ${size#*:} components ($label)" \
            "$(counter "cycle_$build" StartStopAgainstBare_median "ratio_${size%%:*}")" 1.2
    done
done
echo
printf 'info: trace record / floor with winsim'"'"'s record of calls on: %.2fx\n' \
    "$(counter trace 'RecordAgainstFloor/call_record:1_median' record_to_floor)"
printf 'info: trace record / a bare append write without the lock: %.2fx (%.0f ns against %.0f ns)\n' \
    "$(counter trace 'RecordAgainstFloor/call_record:0_median' record_to_append)" \
    "$(counter trace 'RecordAgainstFloor/call_record:0_median' record_ns)" \
    "$(counter trace 'RecordAgainstFloor/call_record:0_median' append_ns)"
for build in traced standalone; do
    printf 'info: Start+Stop ms at 100, 1,000, 10,000 components (%s): %.3f %.3f %.3f\n' "$build" \
        "$(counter "cycle_$build" StartStopScaling_median ms_100)" \
        "$(counter "cycle_$build" StartStopScaling_median ms_1000)" \
        "$(counter "cycle_$build" StartStopScaling_median ms_10000)"
    printf 'info: Start+Stop ms, library / bare requester, at 100, 1,000, 10,000 components (%s): %.3f / %.3f, %.3f / %.3f, %.3f / %.3f\n' \
        "$build" \
        "$(counter "cycle_$build" StartStopAgainstBare_median ms_library_100)" \
        "$(counter "cycle_$build" StartStopAgainstBare_median ms_bare_100)" \
        "$(counter "cycle_$build" StartStopAgainstBare_median ms_library_1000)" \
        "$(counter "cycle_$build" StartStopAgainstBare_median ms_bare_1000)" \
        "$(counter "cycle_$build" StartStopAgainstBare_median ms_library_10000)" \
        "$(counter "cycle_$build" StartStopAgainstBare_median ms_bare_10000)"
    jq -r --arg b "$build" '.cycle_instructions_bare[$b] |
        "info: Start+Stop instructions, library / bare requester (\($b)\(if $b == "traced" then ", log off" else "" end)): " +
        "100 \(.["100"].library / .["100"].bare * 100 | round / 100)x, " +
        "1,000 \(.["1000"].library / .["1000"].bare * 100 | round / 100)x"' "$results"
    jq -r --arg b "$build" '.cycle_instructions[$b] |
        "info: Start+Stop instructions (\($b)): 1,000 / 100 \(.["1000"] / .["100"] * 100 | round / 100)x, " +
        "10,000 / 1,000 \(.["10000"] / .["1000"] * 100 | round / 100)x"' "$results"
done
echo "results: $results"
((all_met)) || echo "some targets are not met: bench/README.md says why"
