#!/usr/bin/env bash
# What a host compiles: include/QXVss.h (and QXCodes.h, QXOutcome.h) on its own, for both builds, with g++
# (mingw-w64, 32- and 64-bit) and with clang in Visual C++ mode (no SDK), warnings as errors
# under -pedantic. The header must not define UNICODE, _UNICODE or _WIN32_WINNT, nor pull the
# SDK's or VSS's headers in, and must agree with <windows.h> whether that comes before or after
# it. Text parameters take UTF-16 only: passing 8-bit text must not compile.
set -euo pipefail
src=${1:?usage: check-header.sh <quorel source dir>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$work/use.h" <<'CPP'
BOOL Cycle(CQXVss* pVss, WCHAR* pszDevice) {
    BOOL bOk = pVss->Start(L"C:\\", 1) && pVss->GetShadowVolume(pszDevice, 260) &&
               pVss->Expose(L"X:\\") && pVss->Stop();
    pVss->Release();
    return bOk;
}
PFN_GETVSSVISTA g_pfnGet = &GetVSSVista;
CPP
cat >"$work/alone.cpp" <<'CPP'
#include "QXVss.h"
#if defined(UNICODE) || defined(_UNICODE) || defined(_WIN32_WINNT)
#error "the header changed the settings of the host"
#endif
#if defined(_WINDOWS_) || defined(_INC_WINDOWS) || defined(__vss_h__) || defined(__vsbackup_h__)
#error "the header pulled SDK headers in"
#endif
#include "use.h"
CPP
# <windows.h> before and after: the header's own declarations of the platform types must agree.
printf '#include <windows.h>\n#include "QXVss.h"\n#include "use.h"\n' >"$work/before.cpp"
printf '#include "QXVss.h"\n#include "use.h"\n#include <windows.h>\nLPCWSTR g_psz = L"";\n' \
    >"$work/after.cpp"
# The names of the modes and codes, on their own: usable as a host uses them.
cat >"$work/codes.cpp" <<'CPP'
#include "QXCodes.h"
int Mode(bool bFull) { return bFull ? QX_BACKUP_FULL : QX_BACKUP_INCREMENTAL; }
const char* Meaning(DWORD dwCode) {
    switch (dwCode) {
        case QX_OK: return "ok";
        case QX_NO_SHADOW_COPY: return "no shadow copy";
        case QX_BUFFER_NOT_WRITABLE: return "buffer";
        case QX_PATH_NOT_READABLE: return "path";
        case QX_NO_SHARED_MEMORY: return "shared memory";
        default: return "as recorded";
    }
}
CPP
printf '#include "QXVss.h"\nBOOL Narrow(CQXVss* pVss) { return pVss->Start("C:\\\\", 1); }\n' \
    >"$work/narrow.cpp"
# The traced build's outcome code is read in the header; nothing else of the framework's classes
# links in a host, so nothing else compiles, and the compiler says why.
cat >"$work/read-code.cpp" <<'CPP'
#include "QXVss.h"
DWORD Code(CQXVss* pVss) { return pVss->m_Error.GetError(); }
CPP
printf '#include "QXVss.h"\nDWORD Copy(CQXVss* pVss) { CQXError e = pVss->m_Error; return e.GetError(); }\n' \
    >"$work/copy-error.cpp"
printf '#include "QXVss.h"\nvoid Assign(CQXVss* pVss, const CQXError& e) { pVss->m_Error = e; }\n' \
    >"$work/assign-error.cpp"
printf '#include "QXVss.h"\nint Set(CQXVss* pVss) { return pVss->m_Error.SetError(5); }\n' \
    >"$work/set-error.cpp"
printf '#include "QXString.h"\nDWORD Make() { CQXString s(L"x"); return s.GetLength(); }\n' \
    >"$work/make-string.cpp"
refused_reason="which a host does not link: read the outcome code with m_Error.GetError()"
# The names of the outcome codes, on their own, as a host prints them.
cat >"$work/outcome.cpp" <<'CPP'
#include "QXOutcome.h"
const char* Name(DWORD dwCode) { return QXOutcomeText(dwCode); }
const char* Meaning(DWORD dwCode) { return QXOutcomeMeaning(dwCode); }
CPP
# Every value of QXOutcome.h that has a name in the Windows SDK (or in QXCodes.h) is that name's
# value there: one static_assert per name, made from the table's rows.
{
    echo '#include <windows.h>'
    echo '#include <vsserror.h>'
    echo '#include "QXCodes.h"'
    sed -n 's/^ *{\(0x[0-9A-F]*\)UL, "\([^"]*\)".*/\1 \2/p' "$src/include/QXOutcome.h" |
        while read -r value names; do
            IFS='/' read -ra alternatives <<<"$names"
            for name in "${alternatives[@]}"; do
                name=$(echo $name)
                case $name in
                    QX_AGENT_*) continue ;;  # the agent's own, in no public header
                    ERROR_ELEVATION_REQUIRED) continue ;;  # 740, which mingw-w64 does not name
                    HRESULT_FROM_WIN32\(*) name="0x80070000UL | ${name#HRESULT_FROM_WIN32}" ;;
                esac
                echo "static_assert(static_cast<DWORD>($name) == ${value}UL, \"$name\");"
            done
        done
} >"$work/outcome-values.cpp"

compile() {  # compiler and options...; the last argument is the file
    "$@" -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$src/include" 2>&1
}
clang_msvc=(clang++ --target=i686-pc-windows-msvc -fno-exceptions)
for standalone in 0 1; do
    for compiler in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ clang; do
        if [[ $compiler == clang ]]; then cc=("${clang_msvc[@]}"); else cc=("$compiler"); fi
        command -v "${cc[0]}" >/dev/null || { fail "$compiler is not installed"; continue; }
        what="$compiler, QX_STANDALONE=$standalone"
        out=$(compile "${cc[@]}" -DQX_STANDALONE=$standalone "$work/alone.cpp") ||
            fail "$what: the header alone does not compile:"$'\n'"$out"
        if ((standalone == 0)); then
            out=$(compile "${cc[@]}" "$work/codes.cpp") ||
                fail "$compiler: QXCodes.h alone does not compile:"$'\n'"$out"
            out=$(compile "${cc[@]}" "$work/outcome.cpp") ||
                fail "$compiler: QXOutcome.h alone does not compile:"$'\n'"$out"
            out=$(compile "${cc[@]}" "$work/read-code.cpp") ||
                fail "$compiler: reading m_Error.GetError() does not compile:"$'\n'"$out"
            for use in copy-error assign-error set-error make-string; do
                if out=$(compile "${cc[@]}" "$work/$use.cpp"); then
                    fail "$compiler: $use compiles in a host, where it cannot link"
                elif [[ $out != *"$refused_reason"* ]]; then
                    fail "$compiler: $use is refused without the reason:"$'\n'"$out"
                fi
            done
        fi
        compile "${cc[@]}" -DQX_STANDALONE=$standalone "$work/narrow.cpp" >/dev/null &&
            fail "$what: Start takes 8-bit text"
        [[ $compiler == clang ]] && continue  # no SDK in Visual C++ mode
        for order in before after; do
            out=$(compile "${cc[@]}" -DQX_STANDALONE=$standalone "$work/$order.cpp") ||
                fail "$what: <windows.h> $order the header:"$'\n'"$out"
        done
    done
done
rows=$(grep -c '^static_assert' "$work/outcome-values.cpp")
((rows > 50)) || fail "only $rows names of QXOutcome.h read"
out=$(compile i686-w64-mingw32-g++ "$work/outcome-values.cpp") ||
    fail "QXOutcome.h gives names other values than the Windows SDK does:"$'\n'"$out"
if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the header compiles on its own for every compiler"
