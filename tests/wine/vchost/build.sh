#!/usr/bin/env bash
# Builds the Visual C++-ABI test host, once per build: clang in Visual C++ mode against
# include/QXVss.h alone, linked by lld-link with import libraries that llvm-dlltool makes from
# kernel32.def here and the library's own src/Quorel.def (no Windows SDK, no C or C++ run-time).
#   build.sh <quorel source dir> <out dir>   ->  <out>/vchost_traced.exe, vchost_standalone.exe
set -euo pipefail
src=${1:?usage: build.sh <quorel source dir> <out dir>}
out=${2:?usage: build.sh <quorel source dir> <out dir>}
here=$src/tests/wine/vchost
mkdir -p "$out"
# -k: the DLLs export the undecorated names of these __stdcall functions.
llvm-dlltool -m i386 -k -d "$here/kernel32.def" -l "$out/kernel32.lib"
llvm-dlltool -m i386 -d "$src/src/Quorel.def" -l "$out/quorel.lib"
# "--": an absolute path such as /c... would otherwise read as one of llvm-rc's /-options.
llvm-rc -no-preprocess /FO "$out/vchost.res" -- "$here/VcHost.rc"
for build in traced standalone; do
    standalone=0
    [[ $build == standalone ]] && standalone=1
    clang++ --target=i686-pc-windows-msvc -std=c++17 -O2 -fno-exceptions -fno-rtti \
        -Wall -Wextra -pedantic -Werror -I"$src/include" -DQX_STANDALONE=$standalone \
        -c "$here/VcHost.cpp" -o "$out/vchost_$build.obj"
    lld-link /nologo /subsystem:console /entry:HostMain /nodefaultlib \
        "/out:$out/vchost_$build.exe" "$out/vchost_$build.obj" "$out/vchost.res" \
        "$out/kernel32.lib" "$out/quorel.lib"
done
