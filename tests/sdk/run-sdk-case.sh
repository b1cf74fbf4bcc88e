#!/usr/bin/env bash
# The installed SDK (made by install-sdk.sh) under Wine, in the win32 prefix, with the SDK's test
# kit (testkit/quorel-wine-run) for every run of a host. One case a run:
#   version_resources   each binary of the SDK carries a version resource with the project's
#                       version, its own file name and a description that names its build
#   consumer <build>    a host's project outside the tree finds the SDK with find_package, links
#                       the build's import library, copies its run-time files and runs a backup;
#                       a Visual C++-ABI host links the SDK's Quorel.lib; the SDK's quorel-host.exe
#                       runs a command with --exec while the shadow copy exists
#   sample_host <build> the SDK's quorel-host.exe: its help is the guide's, it refuses the other
#                       build's Quorel.dll, names a failing call's code, reports a command that
#                       cannot be found
#   folders             one build per folder, with the installed package: refused when
#                       configuring, or when building, and both hosts run when apart
#   in_tree             the same with Quorel's source tree added by add_subdirectory
#   testkit             the SDK's test kit alone, as host-testing.md uses it: the example host
#                       natively and under WOW64, a failing call, the kit's refusals
# usage: run-sdk-case.sh <source dir> <sdk work dir> <pieces dir> <wine work dir> <version>
#                        <case> [<build>]
set -uo pipefail
src=${1:?source dir} sdk=${2:?sdk work dir}/sdk pieces=${3:?pieces dir} work=${4:?wine work dir}
version=${5:?project version} name=${6:?case} build=${7:-}
dir=$work/cases/sdk.$name${build:+.$build}
prefix=$work/prefix32
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
DEVICE='\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy5'

# show <folder>: what the last run there printed; out.lf is its output with LF line ends.
show() {
    tr -d '\r' <"$1/out.txt" >"$1/out.lf"
    sed 's/^/  out: /' "$1/out.lf"
    [[ -s $1/err.txt ]] && sed 's/^/  err: /' "$1/err.txt"
}

# wine_run <folder> <program> <args...>: runs a Windows program that is no host in <folder> (its
# current directory), then waits for the prefix's processes; $status is its exit status.
wine_run() {
    local here=$1
    shift
    echo "+ $*"
    status=0
    # vssapi=n: the test kit's vssapi.dll is read as the file it is, not as Wine's own.
    (cd "$here" && env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="vssapi=n;mscoree,mshtml=" \
        timeout 90 wine "$@" >out.txt 2>err.txt) || status=$?
    timeout 60 env WINEPREFIX="$prefix" wineserver -w || env WINEPREFIX="$prefix" wineserver -k
    show "$here"
}

# kit_run <folder> <host> <args...>: runs a host in <folder> as a host's developer does, with the
# SDK's test kit and the case's scenario; the record of VSS calls goes to <folder>/vss.txt.
kit_run() {
    local here=$1
    shift
    echo "+ quorel-wine-run $*"
    status=0
    (cd "$here" && "$sdk/testkit/quorel-wine-run" --prefix "$prefix" --scenario "$dir/scenario.txt" \
        --record vss.txt --timeout 90 "$@" >out.txt 2>err.txt) || status=$?
    show "$here"
}
expect_line() { grep -qxF -- "$2" "$1" || fail "$1 has no line [$2]"; }
calls() { grep -cE "^$2("$'\t'"|\$)" "$1"; }  # the calls of that name in a record
log_lines() { iconv -f UTF-16LE -t UTF-8 "$1" | sed -e $'s/^\xef\xbb\xbf//; s/\r$//'; }

# The files a build needs at run time, as the package lists them.
runtime_files() {
    if [[ $1 == traced ]]; then echo Quorel.dll QXString.dll CQXError.dll QXSystems.dll; else echo Quorel.dll; fi
}

# block_of <reader output> <file>: the lines the reader printed for that file.
block_of() {
    want=$2 awk -F'\t' '$1 == "file" { on = ($2 == ENVIRON["want"]); next } on' "$1"
}

case_version_resources() {
    IFS=. read -r major minor patch _ <<<"$version"
    local fixed=${major:-0}.${minor:-0}.${patch:-0}.0
    mkdir -p "$dir"
    local files=() f
    while IFS= read -r f; do files+=("$f"); done < <(find "$sdk/bin" "$sdk/testkit" -type f \( -name '*.dll' -o -name '*.exe' \) | sort)
    ((${#files[@]} >= 11)) || fail "only ${#files[@]} binaries in the SDK"
    local args=()
    for f in "${files[@]}"; do args+=("$(winpath "$f")"); done
    # A binary without a resource shows that the reader tells one from none.
    local plain=$pieces/i686/versioninfo.exe
    args+=("$(winpath "$plain")")
    wine_run "$dir" "$(winpath "$pieces/i686/versioninfo.exe")" "${args[@]}"
    ((status == 0)) || fail "the reader exited with $status"
    local out=$dir/out.lf
    for f in "${files[@]}"; do
        local file=${f##*/} folder
        folder=$(basename "$(dirname "$f")")
        local type=dll
        [[ $file == *.exe ]] && type=app
        # This file's block: from its "file" line to the next one.
        block_of "$out" "$(winpath "$f")" >"$dir/$folder.$file.txt"
        local block=$dir/$folder.$file.txt
        echo "  $folder/$file: $(grep -F FileDescription "$block" | cut -f2)"
        grep -q '^error' "$block" && fail "$folder/$file: $(grep '^error' "$block" | cut -f2)"
        for line in "fixed-file-version"$'\t'"$fixed" "fixed-product-version"$'\t'"$fixed" \
            "fixed-type"$'\t'"$type" "FileVersion"$'\t'"$version" "ProductVersion"$'\t'"$version" \
            "OriginalFilename"$'\t'"$file" "ProductName"$'\t'"Quorel"; do
            grep -qxF -- "$line" "$block" || fail "$folder/$file has no [${line/$'\t'/ = }]"
        done
        # The one 64-bit agent serves both builds, the test kit's binaries are the kit's; every
        # other binary belongs to its folder's build.
        local built_for="$folder build"
        [[ $file == PALDRO.exe ]] && built_for="for both builds"
        [[ $f == "$sdk/testkit/"* ]] && built_for="test kit"
        grep -qx "FileDescription"$'\t'"Quorel .* ($built_for)" "$block" ||
            fail "$folder/$file: the description does not say it is $built_for"
    done
    block_of "$out" "$(winpath "$plain")" | grep -q '^error'$'\t''no version resource' ||
        fail "the reader found a resource in versioninfo.exe"
}

case_consumer() {
    local target=Traced
    [[ $build == standalone ]] && target=Standalone
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "device|$DEVICE" >"$dir/scenario.txt"

    # ---- A host's CMake project, outside the tree, on the installed SDK ----
    local bin=$dir/build
    if ! cmake -S "$src/tests/sdk/consumer" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        --toolchain "$src/cmake/toolchain-mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$sdk" \
        -DQUOREL_TARGET=$target >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        fail "find_package(Quorel) failed"
        return
    fi
    cmake --build "$bin" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fail "the consumer did not build"; return; }
    [[ $(i686-w64-mingw32-objdump -p "$bin/consumer.exe") == *"DLL Name: Quorel.dll"* ]] ||
        fail "consumer.exe does not import Quorel.dll"
    local f
    for f in $(runtime_files "$build"); do
        cmp -s "$bin/$f" "$sdk/bin/$build/$f" || fail "$f was not copied beside consumer.exe"
    done
    # The log's host name is the executable's OriginalFilename: consumer.exe has none, and the
    # resources of Quorel's own DLLs must not stand in for it.
    [[ $build == traced ]] && : >"$bin/QX_LOG.INI"
    kit_run "$bin" consumer.exe "$DEVICE" "$build"
    ((status == 0)) || fail "consumer.exe exited with $status"
    expect_line "$bin/out.lf" "consumer passed"
    grep -q "^=live"$'\t'"com=0"$'\t'"infos=0"$'\t'"properties=0" "$bin/vss.txt" ||
        fail "VSS objects still held at exit: $(grep '^=live' "$bin/vss.txt")"
    [[ $(calls "$bin/vss.txt" IVssBackupComponents::BackupComplete) == 1 ]] || fail "the backup was not completed once"
    if [[ $build == traced ]]; then
        log_lines "$bin/QXFramework.LOG" >"$bin/log.txt"
        expect_line "$bin/log.txt" "Quorel::BOOL CQXVssVista::Start : RETURNED 1"
    fi

    # ---- A Visual C++-ABI host linked with the SDK's Quorel.lib ----
    local vc=$dir/vc
    mkdir -p "$vc"
    if lld-link /nologo /subsystem:console /entry:HostMain /nodefaultlib "/out:$vc/vchost.exe" \
        "$pieces/vc/vchost_$build.obj" "$pieces/vc/vchost.res" "$pieces/vc/kernel32.lib" \
        "$sdk/lib/$build/Quorel.lib" >"$vc/link.log" 2>&1; then
        for f in $(runtime_files "$build"); do cp "$sdk/bin/$build/$f" "$vc/"; done
        kit_run "$vc" vchost.exe get 'start,C:\,1' shadow,260 stop release
        local ok=" result=1"
        [[ $build == traced ]] && ok=" result=1 error=00000000"
        [[ $(cat "$vc/out.lf") == "$(printf '%s\n' "get object" "start$ok" "shadow$ok device=$DEVICE" "stop$ok" release)" ]] ||
            fail "the Visual C++-ABI host did not run a backup through Quorel.lib"
    else
        cat "$vc/link.log"
        fail "Quorel.lib does not link a Visual C++-ABI host"
    fi

    # ---- The SDK's sample host: --exec while the shadow copy exists ----
    local host=$dir/host
    mkdir -p "$host"
    cp "$sdk/bin/$build/"* "$host/"
    [[ $build == traced ]] && : >"$host/QX_LOG.INI"
    kit_run "$host" quorel-host.exe --mode incremental \
        --exec 'echo %QUOREL_SHADOW_DEVICE%>seen.txt& copy /y vss.txt during.txt >nul& exit 5'
    ((status == 5)) || fail "quorel-host.exe exited with $status, not the command's 5"
    [[ $(tr -d '\r\n' <"$host/seen.txt" 2>/dev/null) == "$DEVICE" ]] || fail "the command did not see the device name"
    [[ -f $host/during.txt ]] && [[ $(calls "$host/during.txt" IVssBackupComponents::DoSnapshotSet) == 1 &&
        $(calls "$host/during.txt" IVssBackupComponents::BackupComplete) == 0 ]] ||
        fail "the command did not run while the shadow copy existed"
    [[ $(calls "$host/vss.txt" IVssBackupComponents::BackupComplete) == 1 ]] || fail "no BackupComplete after the command"
    expect_line "$host/vss.txt" "IVssBackupComponents::SetBackupState"$'\t'"true"$'\t'"true"$'\t'"2"$'\t'"false"
    if [[ $build == traced ]]; then
        # The sample host's resource names it in every record of the log.
        log_lines "$host/QXFramework.LOG" >"$host/log.txt"
        expect_line "$host/log.txt" "quorel-host.exe::Quorel::BOOL CQXVssVista::Start : RETURNED 1"
        expect_line "$host/log.txt" "quorel-host.exe::Quorel::CQXVssVista::Stop : RETURNED 1"
    fi
}

# configure_two_builds <build dir> <FOLDERS> [cmake options...]: the two-builds project
# configured for the mingw-w64 toolchain; its output in <build dir>.log; $status its result.
configure_two_builds() {
    local bin=$1 folders=$2
    shift 2
    status=0
    rm -rf "$bin"
    cmake -S "$src/tests/sdk/two-builds" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        --toolchain "$src/cmake/toolchain-mingw-i686.cmake" -DFOLDERS="$folders" "$@" \
        >"$bin.log" 2>&1 || status=$?
}
# The reason the one-build-per-folder rule gives, in the words of both its checks.
ONE_FOLDER_REASON="Both builds' libraries are called Quorel.dll, and a host that loads the other build's calls the wrong operations"
expect_refused() {  # <log> <what refused>
    if ((status == 0)); then
        fail "$2 did not refuse two builds in one folder"
    elif ! tr -s ' \n' ' ' <"$1" | grep -qF "$ONE_FOLDER_REASON"; then
        cat "$1"
        fail "$2 failed without saying why"
    fi
}
# run_consumers <bin dir>: each build's consumer, in its own folder, under Wine with the kit.
run_consumers() {
    local b here
    for b in traced standalone; do
        here=$1/bin/$b
        for f in $(runtime_files "$b") PALDRO.exe; do
            [[ -f $here/$f ]] || fail "$f was not copied beside consumer_$b.exe"
        done
        grep -qx "$b consumer_$b" "$here/.quorel-runtime-build" || fail "no note of the $b build in $here"
        kit_run "$here" "consumer_$b.exe" "$DEVICE" "$b"
        ((status == 0)) || fail "consumer_$b.exe exited with $status"
        expect_line "$here/out.lf" "consumer passed"
    done
}

# One build per folder, with the installed package: refused when configuring when the folders
# are plainly one, when building when only the files show it; both hosts run when apart.
case_folders() {
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "device|$DEVICE" >"$dir/scenario.txt"
    configure_two_builds "$dir/one" one -DCMAKE_PREFIX_PATH="$sdk"
    expect_refused "$dir/one.log" "configuring"
    configure_two_builds "$dir/hidden" hidden -DCMAKE_PREFIX_PATH="$sdk"
    if ((status != 0)); then
        cat "$dir/hidden.log"
        fail "the project with a hidden common folder did not configure"
    else
        status=0
        cmake --build "$dir/hidden" -j1 >"$dir/hidden-build.log" 2>&1 || status=$?
        expect_refused "$dir/hidden-build.log" "building"
        [[ $(ls "$dir/hidden/bin"/*.dll 2>/dev/null | wc -l) -le 4 ]] || fail "both builds' files in one folder"
    fi
    configure_two_builds "$dir/apart" apart -DCMAKE_PREFIX_PATH="$sdk"
    ((status == 0)) || { cat "$dir/apart.log"; fail "the project with two folders did not configure"; return; }
    cmake --build "$dir/apart" >"$dir/apart-build.log" 2>&1 ||
        { cat "$dir/apart-build.log"; fail "the project with two folders did not build"; return; }
    run_consumers "$dir/apart"
}

# A project that adds Quorel's source tree with add_subdirectory: the same two targets, the same
# rule, the files of the tree's own build copied and run.
case_in_tree() {
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "device|$DEVICE" >"$dir/scenario.txt"
    configure_two_builds "$dir/one" one -DQUOREL_SOURCE_DIR="$src"
    expect_refused "$dir/one.log" "configuring in the tree"
    local bin=$dir/apart
    configure_two_builds "$bin" apart -DQUOREL_SOURCE_DIR="$src"
    ((status == 0)) || { cat "$bin.log"; fail "the in-tree project did not configure"; return; }
    cmake --build "$bin" --target consumer_traced consumer_standalone >"$dir/build.log" 2>&1 ||
        { tail -40 "$dir/build.log"; fail "the in-tree project did not build"; return; }
    local b f
    for b in traced standalone; do
        for f in $(runtime_files "$b"); do
            cmp -s "$bin/bin/$b/$f" "$bin/$b/$f" || fail "$b/$f beside the host is not the tree's own"
        done
        cmp -s "$bin/bin/$b/PALDRO.exe" "$bin/agent/PALDRO.exe" || fail "$b: PALDRO.exe is not the tree's"
    done
    run_consumers "$bin"
}

# The test kit from the installed SDK alone, as its guide has a host's developer use it: the
# example host built outside the tree, run against scenarios natively and under WOW64.
case_testkit() {
    rm -rf "$dir"
    mkdir -p "$dir"
    local kit=$sdk/testkit/quorel-wine-run example=$sdk/testkit/example
    cp -r "$example" "$dir/example"
    cmake -S "$dir/example" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" \
        --toolchain "$example/toolchain-mingw-i686.cmake" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; fail "the example did not configure"; return; }
    cmake --build "$dir/build" >"$dir/build.log" 2>&1 ||
        { cat "$dir/build.log"; fail "the example did not build"; return; }
    local bin=$dir/build
    # run_example <32|64> <kit options...>: one run of the example host in its folder.
    run_example() {
        local arch=$1
        shift
        echo "+ quorel-wine-run $* example-host.exe"
        status=0
        (cd "$bin" && "$sdk/testkit/quorel-wine-run" --prefix "$work/prefix$arch" "$@" \
            example-host.exe >out.txt 2>err.txt) || status=$?
        show "$bin"
    }
    local arch bits wow64
    for arch in 32 64; do
        wow64=()
        bits=32
        if [[ $arch == 64 ]]; then wow64=(--wow64); bits=64; fi
        run_example $arch "${wow64[@]}" --scenario "$example/scenarios/two-writers.txt"
        ((status == 0)) || fail "prefix$arch: the example exited with $status"
        [[ $(cat "$bin/out.lf") == "$(printf '%s\n' 'shadow copy: \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy17' 'backup completed')" ]] ||
            fail "prefix$arch: the example printed other lines"
        local record=$bin/vss-record.txt
        [[ $(head -1 "$record") == "=record"$'\t'"version=1"$'\t'"bits=$bits" ]] ||
            fail "prefix$arch: the record does not begin with its version and the $bits-bit process"
        [[ $(calls "$record" IVssBackupComponents::AddComponent) == 3 &&
            $(calls "$record" IVssBackupComponents::SetBackupSucceeded) == 3 &&
            $(calls "$record" IVssBackupComponents::BackupComplete) == 1 ]] ||
            fail "prefix$arch: the record does not show every component backed up and the backup completed"
        expect_line "$record" "IVssBackupComponents::AddComponent"$'\t'"{8A3C1F20-0000-4000-8000-000000000002}"$'\t'"{8A3C1F20-0000-4000-8000-0000000000A2}"$'\t'"1"$'\t'"Databases\\Shop"$'\t'"Orders"
        grep -q "^=live"$'\t'"com=0"$'\t'"infos=0"$'\t'"properties=0"$'\t'"exposed=0"$'\t'"bits=$bits" "$record" ||
            fail "prefix$arch: VSS objects still held at the end: $(grep '^=live' "$record")"

        # A call that fails: the host shows its code, by number and by name.
        run_example $arch "${wow64[@]}" --scenario "$example/scenarios/volume-refused.txt"
        ((status == 1)) || fail "prefix$arch: the example exited with $status for a refused volume"
        expect_line "$bin/out.lf" "Start failed: code 0x8004230C VSS_E_VOLUME_NOT_SUPPORTED (shadow copies of this volume are not supported)"
        [[ $(calls "$bin/vss-record.txt" IVssBackupComponents::AbortBackup) == 1 ]] ||
            fail "prefix$arch: the refused backup was not aborted"
    done

    # The kit's help is its guide's.
    "$kit" --help >"$dir/kit-help.txt" || fail "quorel-wine-run --help exited with $?"
    awk '/^## 3\./ { on = 1; next } /^## / { on = 0 }
         on && /^```/ { if (inside) exit; inside = 1; next }
         on && inside' "$sdk/share/doc/quorel/host-testing.md" >"$dir/guide-kit-help.txt"
    diff -u "$dir/guide-kit-help.txt" "$dir/kit-help.txt" >"$dir/kit-help.diff" ||
        { fail "host-testing.md's help differs from quorel-wine-run's:"; sed 's/^/    /' "$dir/kit-help.diff"; }

    # The kit refuses what it cannot play, and says so.
    printf 'version|2\nwriter|x\n' >"$dir/newer.txt"
    run_example 32 --scenario "$dir/newer.txt"
    ((status == 125)) || fail "a scenario of a newer version: the kit exited with $status, not 125"
    grep -q "quorel-wine-run: the scripted VSS refused the scenario: scenario line 1: version 2 is newer" "$bin/err.txt" ||
        fail "the kit did not say why it refused the scenario"
    run_example 64 --scenario "$example/scenarios/two-writers.txt"
    ((status == 125)) || fail "a native run in a 64-bit prefix: the kit exited with $status, not 125"
}

# The sample host of the SDK: its help is the guide's, and it refuses the other build's library.
case_sample_host() {
    rm -rf "$dir"
    mkdir -p "$dir/help" "$dir/other" "$dir/fails"
    local other=standalone f
    [[ $build == standalone ]] && other=traced

    # The help, as section 12 of the installed guide shows the traced build's.
    cp "$sdk/bin/$build/quorel-host.exe" "$dir/help/"
    wine_run "$dir/help" quorel-host.exe --help
    ((status == 0)) || fail "--help exited with $status"
    # The first fenced block of section 12.
    awk '/^## 12\./ { on = 1; next } /^## / { on = 0 }
         on && /^```/ { if (inside) exit; inside = 1; next }
         on && inside' "$sdk/share/doc/quorel/host-guide.md" >"$dir/guide-help.txt"
    if [[ $build == standalone ]]; then
        sed -i -e 's/traced build/standalone build/g' \
            -e 's/^Each result shows the outcome code the library recorded, with its name\.$/The standalone build records no outcome codes: each result is TRUE or FALSE./' \
            "$dir/guide-help.txt"
    fi
    [[ -s $dir/guide-help.txt ]] || fail "no help text in section 12 of the guide"
    diff -u "$dir/guide-help.txt" "$dir/help/out.lf" >"$dir/help.diff" ||
        { fail "the guide's help differs from the program's:"; sed 's/^/    /' "$dir/help.diff"; }

    # The other build's library beside the host: refused, not called.
    : >"$dir/scenario.txt"
    cp "$sdk/bin/$build/quorel-host.exe" "$dir/other/"
    for f in $(runtime_files "$other"); do cp "$sdk/bin/$other/$f" "$dir/other/"; done
    kit_run "$dir/other" quorel-host.exe
    ((status == 5)) || fail "with the $other build's Quorel.dll the $build host exited with $status, not 5"
    grep -q "quorel-host: refused .*Quorel.dll: this host is compiled for the $build build, and it is the $other build" "$dir/other/err.txt" ||
        fail "the host did not say why it refused the library"
    [[ $(tr -d '\r' <"$dir/other/err.txt" | tail -1) == "quorel-host: exit 5: the library is not the build this host was compiled for" ]] ||
        fail "the host's last line does not say whose exit code 5 is"
    ! grep -q '^[A-Z]' "$dir/other/vss.txt" 2>/dev/null || fail "VSS was called through the other build's library"

    # A call that fails, and a command that cannot be found.
    echo "force|IVssBackupComponents::AddToSnapshotSet|0x8004230C" >"$dir/scenario.txt"
    cp "$sdk/bin/$build/"* "$dir/fails/"
    kit_run "$dir/fails" quorel-host.exe
    ((status == 1)) || fail "a refused volume: the host exited with $status"
    if [[ $build == traced ]]; then
        expect_line "$dir/fails/out.lf" "Start: FALSE (code 2147754764, 0x8004230C, VSS_E_VOLUME_NOT_SUPPORTED) - shadow copies of this volume are not supported"
    else
        expect_line "$dir/fails/out.lf" "Start: FALSE"
    fi
    echo "device|$DEVICE" >"$dir/scenario.txt"
    kit_run "$dir/fails" quorel-host.exe --exec no-such-command-of-quorel
    # Linux keeps 8 bits of an exit code: 9009 arrives as 49. The host's own line has it whole.
    ((status == 9009 % 256)) || fail "a command cmd.exe cannot find: the host exited with $status, not 9009"
    expect_line "$dir/fails/out.lf" "Command exit code: 9009 (the command interpreter's code for a command it cannot find)"
    [[ $(tr -d '\r' <"$dir/fails/err.txt" | tail -1) == "quorel-host: exit 9009: the command's own exit code" ]] ||
        fail "the host's last line does not say that 9009 is the command's"
}

if ! declare -F "case_$name" >/dev/null; then
    echo "unknown case $name"
    exit 2
fi
for f in "$sdk/include/QXVss.h" "$sdk/testkit/quorel-wine-run" "$prefix/system.reg"; do
    [[ -f $f ]] || { echo "missing $f (did the fixtures run?)"; exit 1; }
done
"case_$name"
if ((failures)); then
    echo "sdk.$name${build:+.$build}: $failures check(s) failed (files in $dir)"
    exit 1
fi
echo "sdk.$name${build:+.$build}: passed"
