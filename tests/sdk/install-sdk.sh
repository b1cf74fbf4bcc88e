#!/usr/bin/env bash
# Installs the cross-built Windows binaries as a host's developer does (`cmake --install` into a
# fresh prefix) and packs them (`cpack -G ZIP`), then checks what they hold:
#  - the SDK has exactly the files of its layout, the public headers byte for byte as in the
#    source tree (and no internal one), the guides of docs/;
#  - the ZIP archive holds the same files under one top folder;
#  - the package config gives Quorel::Traced and Quorel::Standalone their import library (the
#    .dll.a for mingw-w64, the .lib for a compiler of the Visual C++ ABI), include folder,
#    QX_STANDALONE and run-time files, and a 64-bit project does not take the 32-bit SDK.
# Leaves the SDK in <out>/sdk for the tests that use it.
set -uo pipefail
src=${1:?usage: install-sdk.sh <source dir> <mingw build dir> <out dir>}
build=${2:?}
out=${3:?}
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

sdk=$out/sdk
rm -rf "$out"
mkdir -p "$out"
cmake --install "$build" --prefix "$sdk" >"$out/install.log" || { cat "$out/install.log"; exit 1; }
(cd "$build" && cpack -G ZIP -B "$out/package" >"$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }

# ---- Layout ----------------------------------------------------------------------------------
expected=$(
    cat <<'EOT'
LICENSE
README.md
bin/standalone/PALDRO.exe
bin/standalone/PALDRO.exe.debug
bin/standalone/Quorel.dll
bin/standalone/Quorel.dll.debug
bin/standalone/quorel-host.exe
bin/standalone/quorel-host.exe.debug
bin/traced/CQXError.dll
bin/traced/CQXError.dll.debug
bin/traced/QXString.dll
bin/traced/QXString.dll.debug
bin/traced/PALDRO.exe
bin/traced/PALDRO.exe.debug
bin/traced/QXSystems.dll
bin/traced/QXSystems.dll.debug
bin/traced/Quorel.dll
bin/traced/Quorel.dll.debug
bin/traced/quorel-host.exe
bin/traced/quorel-host.exe.debug
include/QXCodes.h
include/QXError.h
include/QXExport.h
include/QXOutcome.h
include/QXString.h
include/QXTypes.h
include/QXVss.h
lib/cmake/Quorel/QuorelConfig.cmake
lib/cmake/Quorel/QuorelConfigVersion.cmake
lib/cmake/Quorel/QuorelRuntimeFiles.cmake
lib/standalone/Quorel.dll.a
lib/standalone/Quorel.lib
lib/traced/Quorel.dll.a
lib/traced/Quorel.lib
testkit/example/CMakeLists.txt
testkit/example/ExampleHost.cpp
testkit/example/scenarios/two-writers.txt
testkit/example/scenarios/volume-refused.txt
testkit/example/toolchain-mingw-i686.cmake
testkit/quorel-wine-run
testkit/x64/vssapi.dll
testkit/x64/vssapi.dll.debug
testkit/x86/vssapi.dll
testkit/x86/vssapi.dll.debug
EOT
    (cd "$src/docs" && ls -- *.md) | sed 's#^#share/doc/quorel/#'
)
expected=$(sort <<<"$expected")
installed=$(cd "$sdk" && find . -type f | sed 's#^\./##' | sort)
if [[ $installed != "$expected" ]]; then
    fail "the SDK's files differ from its layout (< expected, > installed):"
    diff <(echo "$expected") <(echo "$installed") | grep '^[<>]' | sed 's/^/    /'
fi
for header in "$sdk"/include/*.h; do
    cmp -s "$header" "$src/include/$(basename "$header")" ||
        fail "include/$(basename "$header") is not the source tree's"
done
[[ -s $sdk/share/doc/quorel/host-guide.md ]] || fail "no host guide"
cmp -s "$sdk/LICENSE" "$src/LICENSE" || fail "the SDK's LICENSE is not the project's"
grep -q "MIT" "$sdk/README.md" || fail "the SDK's README names no licence"

# ---- Release binaries: stripped, their debug information beside them -------------------------
# Each binary has no debug sections and names <file>.debug, which holds them.
while IFS= read -r binary; do
    tools=i686-w64-mingw32
    [[ $binary == */PALDRO.exe || $binary == */x64/* ]] && tools=x86_64-w64-mingw32
    objdump=$tools-objdump
    name=${binary#"$sdk"/}
    sections=$("$objdump" -h "$binary" | awk '{ print $2 }')
    grep -q '^\.debug_info$' <<<"$sections" && fail "$name is not stripped"
    grep -q '^\.gnu_debuglink$' <<<"$sections" || { fail "$name names no debug file"; continue; }
    # The section holds the file's name, NUL-terminated, then its checksum.
    "$tools-objcopy" --dump-section .gnu_debuglink="$out/debuglink" "$binary" "$out/discard"
    link=$(tr '\0' '\n' <"$out/debuglink" | head -1)
    [[ $link == "$(basename "$binary").debug" ]] || fail "$name names [$link] as its debug file"
    # A debugger takes the file only when its CRC-32 is the one the link ends with (gzip's
    # trailer carries the same CRC, little-endian).
    [[ $(tail -c4 "$out/debuglink" | od -An -tx1) == "$(gzip -c "$binary.debug" | tail -c8 | head -c4 | od -An -tx1)" ]] ||
        fail "$name.debug is not the file $name names (its checksum differs)"
    "$objdump" -h "$binary.debug" 2>/dev/null | grep -q ' \.debug_info ' ||
        fail "$name.debug holds no debug information"
done < <(find "$sdk" -type f \( -name '*.dll' -o -name '*.exe' \) | sort)

# ---- The archive -----------------------------------------------------------------------------
zips=("$out"/package/*.zip)
if [[ ${#zips[@]} != 1 || ! -f ${zips[0]} ]]; then
    fail "cpack made no single ZIP archive: ${zips[*]}"
else
    echo "archive: $(basename "${zips[0]}")"
    listing=$(cmake -E tar tf "${zips[0]}" | grep -v '/$' | sort)
    top=$(cut -d/ -f1 <<<"$listing" | sort -u)
    [[ $(wc -l <<<"$top") == 1 ]] || fail "the archive has more than one top folder: $top"
    [[ $(sed "s#^$top/##" <<<"$listing") == "$installed" ]] ||
        fail "the archive holds other files than the installed SDK"
fi

# ---- The package config, as a project of each kind finds it -----------------------------------
# probe <pointer size> <simulated compiler>: what find_package(Quorel) gives such a project.
mkdir -p "$out/probe"
cat >"$out/probe/CMakeLists.txt" <<'EOT'
cmake_minimum_required(VERSION 3.25)
project(QuorelProbe NONE)
set(CMAKE_SIZEOF_VOID_P ${POINTER_SIZE})
set(CMAKE_CXX_SIMULATE_ID ${SIMULATE_ID})
find_package(Quorel 1.0 CONFIG)
if(NOT Quorel_FOUND)
    message(STATUS "probe: not found")
    return()
endif()
foreach(target Quorel::Traced Quorel::Standalone)
    foreach(property IMPORTED_IMPLIB IMPORTED_LOCATION INTERFACE_INCLUDE_DIRECTORIES
                     INTERFACE_COMPILE_DEFINITIONS QUOREL_RUNTIME_FILES)
        get_target_property(value ${target} ${property})
        message(STATUS "probe: ${target} ${property} ${value}")
    endforeach()
endforeach()
EOT
probe() {
    rm -rf "$out/probe/build"
    cmake -S "$out/probe" -B "$out/probe/build" -DCMAKE_PREFIX_PATH="$sdk" \
        -DPOINTER_SIZE="$1" -DSIMULATE_ID="$2" 2>&1 | sed -n 's/^-- probe: //p'
}
expect_probe() {  # <probe output> <line>
    grep -qxF -- "$2" <<<"$1" || fail "the package gives no [$2]"
}
for kind in GNU MSVC; do
    found=$(probe 4 "$kind")
    echo "$found" | sed "s/^/  $kind: /"
    if [[ $kind == MSVC ]]; then implib=Quorel.lib; else implib=Quorel.dll.a; fi
    for build in traced standalone; do
        if [[ $build == traced ]]; then
            target=Quorel::Traced standalone=0
            files="$sdk/bin/traced/Quorel.dll;$sdk/bin/traced/QXString.dll;$sdk/bin/traced/CQXError.dll;$sdk/bin/traced/QXSystems.dll;$sdk/bin/traced/PALDRO.exe"
        else
            target=Quorel::Standalone standalone=1
            files="$sdk/bin/standalone/Quorel.dll;$sdk/bin/standalone/PALDRO.exe"
        fi
        expect_probe "$found" "$target IMPORTED_IMPLIB $sdk/lib/$build/$implib"
        expect_probe "$found" "$target IMPORTED_LOCATION $sdk/bin/$build/Quorel.dll"
        expect_probe "$found" "$target INTERFACE_INCLUDE_DIRECTORIES $sdk/include"
        expect_probe "$found" "$target INTERFACE_COMPILE_DEFINITIONS QX_STANDALONE=$standalone"
        expect_probe "$found" "$target QUOREL_RUNTIME_FILES $files"
    done
done
[[ $(probe 8 GNU) == "not found" ]] || fail "a 64-bit project takes the 32-bit SDK"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "SDK installed and packed as expected in $sdk"
