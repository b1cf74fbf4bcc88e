#!/usr/bin/env bash
# The installed SDK (made by install-sdk.sh) under Wine, in the win32 prefix, with the SDK's test
# kit (testkit/quorel-wine-run) for every run of a host. One case a run:
#   version_resources   each binary of the SDK carries a version resource with the project's
#                       version, its own file name and a description that names its build
#   consumer <build>    a host's project outside the tree finds the SDK with find_package, links
#                       the build's import library, copies its run-time files and runs a backup;
#                       a Visual C++-ABI host links the SDK's Quorel.lib; the SDK's quorel-host.exe
#                       runs a command with --exec while the shadow copy exists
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
calls() { grep -c "^$2"$'\t' "$1"; }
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
