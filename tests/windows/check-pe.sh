#!/usr/bin/env bash
# Checks the export and import tables of the cross-built Windows DLLs:
#  - each Quorel.dll exports GetVSSVista, undecorated, and nothing else;
#  - the standalone Quorel.dll imports system DLLs only;
#  - the traced Quorel.dll imports the three framework DLLs and, besides them, system DLLs only;
#  - each framework DLL exports exactly the members of its class;
#  - the agent PALDRO.exe is an x86_64 console program that exports nothing and imports system
#    DLLs only.
set -euo pipefail
dir=${1:?usage: check-pe.sh <mingw build dir>}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
objdump64=${OBJDUMP64:-x86_64-w64-mingw32-objdump}
cxxfilt=${CXXFILT:-i686-w64-mingw32-c++filt}
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

exports() {  # the export names of a DLL, one a line
    "${2:-$objdump}" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' | sort -u
}
imports() {  # the imported DLL names, lower case
    "${2:-$objdump}" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u
}
system_dlls='kernel32.dll advapi32.dll ole32.dll oleaut32.dll vssapi.dll shlwapi.dll user32.dll version.dll msvcrt.dll'

check_quorel() {  # dll, extra imports it must have (nothing else but system DLLs)
    local dll=$1 extra=$2
    [[ -f $dll ]] || { fail "$dll is missing"; return; }
    local names
    names=$(exports "$dll" | tr '\n' ' ')
    [[ $names == "GetVSSVista " ]] || fail "$dll exports [$names], expected [GetVSSVista]"
    local imp all
    all=" $(imports "$dll" | tr '\n' ' ') "
    for imp in $all; do
        [[ " $system_dlls $extra " == *" $imp "* ]] || fail "$dll imports $imp"
    done
    for imp in $extra; do
        [[ $all == *" $imp "* ]] || fail "$dll does not import $imp"
    done
}

check_members() {  # dll, expected demangled members (newline separated)
    local dll=$1 expected=$2
    [[ -f $dll ]] || { fail "$dll is missing"; return; }
    local actual
    actual=$(exports "$dll" | "$cxxfilt" -n | sort -u)  # export names carry no extra underscore
    expected=$(printf '%s\n' "$expected" | sed '/^$/d' | sort -u)
    if [[ "$actual" != "$expected" ]]; then
        fail "$dll exports differ from its class's members:"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' || true
    fi
}

check_quorel "$dir/standalone/Quorel.dll" ""
check_quorel "$dir/traced/Quorel.dll" "qxstring.dll cqxerror.dll qxsystems.dll"

check_members "$dir/traced/QXString.dll" "
CQXString::CQXString()
CQXString::CQXString(wchar_t const*)
CQXString::CQXString(CQXString const&)
CQXString::~CQXString()
CQXString::operator=(CQXString const&)
CQXString::operator=(wchar_t const*)
CQXString::operator=(wchar_t)
CQXString::operator+=(wchar_t const*)
CQXString::operator+(wchar_t const*) const
CQXString::operator==(wchar_t const*) const
CQXString::operator!=(wchar_t const*) const
CQXString::Find(wchar_t, unsigned long*, unsigned long) const
CQXString::Find(wchar_t const*, unsigned long*, unsigned long) const
CQXString::Left(unsigned long) const
CQXString::Right(unsigned long) const
CQXString::Format(wchar_t const*, ...)
CQXString::GetLength() const
CQXString::IsEmpty() const
CQXString::operator wchar_t const*() const"

check_members "$dir/traced/CQXError.dll" "
CQXError::CQXError()
CQXError::~CQXError()
CQXError::SetError(unsigned long)"

check_members "$dir/traced/QXSystems.dll" "
CQXWin64OS::CQXWin64OS()
CQXWin64OS::~CQXWin64OS()
CQXWin64OS::IsWOW64Process()
CQXWin64OS::Activate64BitProcess()
CQXWin64OS::Deactivate64BitProcess()"

check_agent() {  # exe
    local exe=$1
    [[ -f $exe ]] || { fail "$exe is missing"; return; }
    local header
    header=$("$objdump64" -f -p "$exe")
    grep -q 'file format pei-x86-64' <<<"$header" || fail "$exe is not an x86_64 program"
    grep -Eq '^Subsystem[[:space:]]+00000003' <<<"$header" ||
        fail "$exe is not a console program: $(grep '^Subsystem' <<<"$header")"
    local names
    names=$(exports "$exe" "$objdump64" | tr '\n' ' ')
    [[ -z $names ]] || fail "$exe exports [$names]"
    local imp
    for imp in $(imports "$exe" "$objdump64"); do
        [[ " $system_dlls " == *" $imp "* ]] || fail "$exe imports $imp"
    done
}
check_agent "$dir/agent/PALDRO.exe"

for dll in "$dir"/traced/*.dll "$dir"/standalone/*.dll "$dir/agent/PALDRO.exe"; do
    tool=$objdump
    [[ $dll == *.exe ]] && tool=$objdump64
    for imp in $(imports "$dll" "$tool"); do
        case $imp in libstdc++*|libgcc*|libwinpthread*)
            fail "$dll needs the C++ runtime DLL $imp" ;;
        esac
    done
done

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "PE tables as expected"
